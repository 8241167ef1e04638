/*
 * Answers repeated statements from memory on two levels: a connection's TLocal looks among its own
 * entries first and then in the shared shards, keeping a pointer to what it finds there. Rows to
 * be stored go to the shard and to the local view, which may keep them even when the shard turns
 * them down. TLocal::Begin has to come first, as it sets the cache and tag that the other two use.
 */
#include "ResultCache.h"

#include <functional>
#include <mutex>

namespace ovix {

namespace {

// Whether A holds more of the run than B.
bool Longer(const TResultCache::TRows& A, const TResultCache::TRows& B) {
  // Nothing beats a complete run, and equal lengths count as not longer, so the entry already
  // there stays.
  if (B.Complete) return false;
  return A.Complete || A.RowCount() > B.RowCount();
}

}  // namespace

TResultCache::TShard& TResultCache::ShardOf(const std::string& AKey) const {
  return FShards[std::hash<std::string>{}(AKey) % kShards];
}

std::shared_ptr<const TResultCache::TRows> TResultCache::Find(const std::string& AKey,
                                                              std::uint64_t ATag) const {
  TShard& shard = ShardOf(AKey);
  std::shared_lock lock(shard.Lock);
  if (shard.Tag != ATag) return nullptr;
  const auto found = shard.Entries.find(AKey);
  if (found == shard.Entries.end()) return nullptr;
  return found->second;
}

void TResultCache::Store(const std::string& AKey, std::uint64_t ATag,
                         std::shared_ptr<const TRows> ARows) {
  const std::size_t bytes = ARows->Bytes + AKey.size();
  if (bytes > kMaxEntryBytes) return;
  TShard& shard = ShardOf(AKey);
  std::unique_lock lock(shard.Lock);
  if (ATag < shard.Tag) return;  // read in a snapshot that newer entries have overtaken
  if (ATag > shard.Tag) {
    shard.Entries.clear();
    shard.Bytes = 0;
    shard.Tag = ATag;
  }
  auto found = shard.Entries.find(AKey);
  if (found != shard.Entries.end()) {
    if (!Longer(*ARows, *found->second)) return;
    const TRows& old = *found->second;
    // Must precede the erase, which may free the rows that old refers to.
    shard.Bytes -= old.Bytes + AKey.size();
    shard.Entries.erase(found);
  }
  // With 900 KB held, a 200 KB entry would pass the 1024 KB limit, so the shard is emptied and
  // then holds 200 KB.
  if (shard.Bytes + bytes > kMaxShardBytes) {
    shard.Entries.clear();
    shard.Bytes = 0;
  }
  shard.Entries.emplace(AKey, std::move(ARows));
  shard.Bytes += bytes;
}

// ---- A connection's view ----

void TResultCache::TLocal::Begin(TResultCache& AShared, std::uint64_t ATag) {
  FReplaced.clear();
  // An unchanged tag keeps the entries across snapshots. The limits are checked only here, so a
  // running snapshot may exceed them without losing rows in use.
  if (FShared != &AShared || FTag != ATag || FBytes > kMaxBytes || FEntries.size() > kMaxEntries) {
    FEntries.clear();
    FBytes = 0;
  }
  FShared = &AShared;
  FTag = ATag;
}

const TResultCache::TRows* TResultCache::TLocal::Find(const std::string& AKey) {
  auto found = FEntries.find(AKey);
  if (found == FEntries.end()) {
    std::shared_ptr<const TRows> shared = FShared->Find(AKey, FTag);
    if (!shared) return nullptr;
    FBytes += shared->Bytes;
    found = FEntries.emplace(AKey, std::move(shared)).first;
  }
  return found->second.get();
}

void TResultCache::TLocal::Store(const std::string& AKey, std::unique_ptr<TRows> ARows) {
  std::shared_ptr<const TRows> rows = std::move(ARows);
  FShared->Store(AKey, FTag, rows);
  auto [found, added] = FEntries.try_emplace(AKey, rows);
  if (added) {
    FBytes += rows->Bytes;
    return;
  }
  if (!Longer(*rows, *found->second)) return;
  // The shorter entry may still serve a statement of this snapshot: it is kept aside until the
  // next one begins.
  FBytes += rows->Bytes - found->second->Bytes;
  FReplaced.push_back(std::move(found->second));
  found->second = std::move(rows);
}

}  // namespace ovix
