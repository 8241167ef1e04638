#include "ResultCache.h"

#include <functional>
#include <mutex>

namespace ovix {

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
    const TRows& old = *found->second;
    if (old.Complete || old.RowCount() >= ARows->RowCount()) return;
    shard.Bytes -= old.Bytes + AKey.size();
    shard.Entries.erase(found);
  }
  if (shard.Bytes + bytes > kMaxShardBytes) {
    shard.Entries.clear();
    shard.Bytes = 0;
  }
  shard.Entries.emplace(AKey, std::move(ARows));
  shard.Bytes += bytes;
}

// ---- A connection's view ----

void TResultCache::TLocal::Begin(TResultCache& AShared, std::uint64_t ATag) {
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
  ++FHits;
  return found->second.get();
}

void TResultCache::TLocal::Store(const std::string& AKey, std::unique_ptr<TRows> ARows) {
  std::shared_ptr<const TRows> rows = std::move(ARows);
  FShared->Store(AKey, FTag, rows);
  // An entry already here may be serving a statement still: it stays until the next snapshot.
  if (FEntries.try_emplace(AKey, rows).second) FBytes += rows->Bytes;
}

}  // namespace ovix
