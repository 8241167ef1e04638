#pragma once

// TFileCache holds something the server derived from one database file (an index of a slide's
// pictures, the slides of each patient), kept in memory and brought up to date whenever another
// connection has committed to the file since it was read.
//
// Freshness. "PRAGMA data_version" tells a connection whether anyone else committed to the file
// since that same connection last asked; its values mean nothing to other connections. So each
// file keeps a change epoch, which a connection raises whenever it sees its data version move (a
// connection's first look always counts as a move, and the end of a write lease raises it too).
// A snapshot gets the epoch as its tag when its check shows that it holds exactly the commits
// that every snapshot of that tag holds:
//   - its data version did not move, and the epoch was the same before the snapshot began and
//     after the check: then no commit that anyone has seen is missing from it, and it has none
//     that nobody has seen yet (that would have moved its data version);
//   - its data version moved and its own raise took the epoch from the value read before the
//     snapshot began: it is the first to see the new state, and that state has the new tag.
// Otherwise (the epoch moved by another connection's hand meanwhile) the snapshot gets no tag
// and no cache serves it or is built from it: its queries run their statements. Caches and
// readers meet only on equal tags.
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
  // What a cache must carry to serve this snapshot, and what one built from it carries.
  std::uint64_t Tag = 0;
  // False: the snapshot has no tag; no cache serves it or is built from it.
  bool Usable = false;
};

template <class TData>
class TFileCache {
 public:
  // Runs ALookup(const TData&) -> bool on data current for AFreshness, refreshing it first when
  // needed: ARead(const TData* AOld) -> std::optional<TChange> reads what changed (AOld is null
  // before the first build), AApply(TData&, TChange&&) applies it. False when the data cannot
  // serve this reader (the read failed, or the data is already newer than the reader's
  // snapshot, or the snapshot has no tag); the caller then answers with its statement.
  template <class FRead, class FApply, class FLookup>
  bool Use(const TFreshness& AFreshness, FRead&& ARead, FApply&& AApply, FLookup&& ALookup) {
    if (!AFreshness.Usable) return false;
    {
      std::shared_lock lock(FLock);
      if (FBuilt && FTag == AFreshness.Tag) return ALookup(std::as_const(FData));
    }
    std::lock_guard refresh(FRefreshLock);
    {
      std::shared_lock lock(FLock);
      if (FBuilt && FTag == AFreshness.Tag) return ALookup(std::as_const(FData));
      if (FBuilt && FTag > AFreshness.Tag) return false;
    }
    auto change = ARead(FBuilt ? &std::as_const(FData) : nullptr);
    if (!change) return false;
    std::unique_lock lock(FLock);
    AApply(FData, std::move(*change));
    FTag = AFreshness.Tag;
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
