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
  FHits.fetch_add(1, std::memory_order_relaxed);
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

}  // namespace ovix
