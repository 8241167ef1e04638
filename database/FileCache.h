#pragma once

// TFileCache holds something the server derived from one database file (an index of a slide's
// pictures, the slides of each patient), kept in memory and brought up to date whenever another
// connection has committed to the file since it was read.
//
// Freshness. "PRAGMA data_version" tells a connection whether anyone else committed to the file
// since that same connection last asked; its values mean nothing to other connections. So each
// file keeps a change epoch: a connection that sees its data version move raises the epoch, and a
// cache is current for a reader when it was built at the epoch the reader sees after its own
// check (TFreshness::Current). A cache built from a snapshot carries the epoch read before that
// snapshot began (TFreshness::BuildTag), so any commit the snapshot missed raises the epoch above
// it: every connection raises it the first time it sees that commit, and a connection's first
// look always raises it.
//
// Thread safety: any number of threads look things up at once (a shared lock); one refresh runs
// at a time, reads the file with the refreshing thread's own connection without holding the
// lookup lock, and only applies its result under the exclusive lock. Only a refresh changes the
// data, so the refreshing thread may read the data without the lookup lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace ovix {

struct TFreshness {
  std::uint64_t BuildTag = 0;  // what a cache built in this snapshot may carry
  std::uint64_t Current = 0;   // what a cache must carry to serve this snapshot
};

template <class TData>
class TFileCache {
 public:
  // Runs ALookup(const TData&) -> bool on data current for AFreshness, refreshing it first when
  // needed: ARead(const TData* AOld) -> std::optional<TChange> reads what changed (AOld is null
  // before the first build), AApply(TData&, TChange&&) applies it. False when the data cannot
  // serve this reader (the read failed, or the data is already newer than the reader's
  // snapshot); the caller then answers with its statement.
  template <class FRead, class FApply, class FLookup>
  bool Use(const TFreshness& AFreshness, FRead&& ARead, FApply&& AApply, FLookup&& ALookup) {
    {
      std::shared_lock lock(FLock);
      if (FBuilt && FTag == AFreshness.Current) return ALookup(std::as_const(FData));
    }
    std::lock_guard refresh(FRefreshLock);
    {
      std::shared_lock lock(FLock);
      if (FBuilt && FTag == AFreshness.Current) return ALookup(std::as_const(FData));
      if (FBuilt && FTag > AFreshness.Current) return false;
    }
    auto change = ARead(FBuilt ? &std::as_const(FData) : nullptr);
    if (!change) return false;
    std::unique_lock lock(FLock);
    AApply(FData, std::move(*change));
    FTag = AFreshness.BuildTag;
    FBuilt = true;
    return ALookup(std::as_const(FData));
  }

  // The next use builds the data afresh.
  void Invalidate() {
    std::lock_guard refresh(FRefreshLock);
    std::unique_lock lock(FLock);
    FBuilt = false;
    FData = TData();
  }

 private:
  std::shared_mutex FLock;
  std::mutex FRefreshLock;
  TData FData;
  std::uint64_t FTag = 0;
  bool FBuilt = false;
};

}  // namespace ovix
