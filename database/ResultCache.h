#pragma once

// TResultCache keeps the rows that SELECT statements gave on one database file, so that a
// reading request that runs the same statement with the same bindings again is answered from
// memory for as long as nobody has committed to the file since.
//
// What is kept is the statement's own output, row by row in the order SQLite delivered it, with
// each value as it came out of the step (its type, and what the integer, real and text readers
// make of it). So an answer from memory is the one the statement would give, whatever the
// file's indexes, collations or column types are, and the queries need not know about it: the
// statement layer (TSQLStatement) looks up, records and serves.
//
// A SELECT run on such a file must therefore depend on the file alone: one that reads the clock
// (date('now')) or random() would be answered with what it gave the first time.
//
// A statement whose reader stopped early leaves the rows it took (a partial entry); a later use
// that wants more goes on with the live statement after the rows already seen.
//
// Freshness: an entry carries the tag of the snapshot it was read in (TFreshness, FileCache.h)
// and serves only readers whose snapshot has the same tag. Each shard holds the entries of one
// tag: the first entry of a newer tag drops the older ones, which no reader can use any longer.
//
// Size: an entry over kMaxEntryBytes is not kept, and a shard that would pass kMaxShardBytes is
// emptied first; large lists (thousands of patients) are read from the file as before.
//
// Each connection looks up through its own view (TLocal), which asks the shared shards only for
// what it has not used yet in the current snapshot's tag.
//
// Thread safety: any thread may Find and Store at any time; entries are immutable once stored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovix {

class TResultCache {
 public:
  static constexpr std::size_t kMaxEntryBytes = 256 * 1024;
  static constexpr std::size_t kMaxShardBytes = 1024 * 1024;

  // One value of a row as the step gave it.
  struct TCell {
    int Type = 0;          // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    std::int64_t Int = 0;  // what sqlite3_column_int64 read
    double Real = 0;       // what sqlite3_column_double read
    std::string Bytes;     // the text (or the blob's bytes); empty for NULL
  };

  // The rows of one run of a statement.
  struct TRows {
    int Columns = 0;
    std::vector<TCell> Cells;  // row after row, Columns cells each
    bool Complete = false;     // the statement ran to its end (else: only the first rows)
    std::size_t Bytes = 0;     // what the entry costs, roughly

    std::size_t RowCount() const {
      return Columns > 0 ? Cells.size() / static_cast<std::size_t>(Columns) : 0;
    }
  };

  TResultCache() = default;
  TResultCache(const TResultCache&) = delete;
  TResultCache& operator=(const TResultCache&) = delete;

  // The entry for AKey (the statement's SQL and its bindings) read at ATag; null when none.
  std::shared_ptr<const TRows> Find(const std::string& AKey, std::uint64_t ATag) const;
  // Keeps ARows for AKey unless it is too large, older than the shard's entries, or no longer
  // than the entry already there (a whole run is longer than its first rows).
  void Store(const std::string& AKey, std::uint64_t ATag, std::shared_ptr<const TRows> ARows);

  // One connection's view of the cache for the snapshot it is in: the entries it found or made
  // in the current tag, so that a statement it runs again finds its rows without the shared
  // shards, whose locks and reference counts every request thread would otherwise share.
  // Nothing is dropped during a snapshot (an entry that a longer one replaces is kept aside), so
  // the rows a statement serves stay alive until the next snapshot begins, when no statement of
  // the connection is alive.
  // Thread safety: none; it belongs to its connection.
  class TLocal {
   public:
    static constexpr std::size_t kMaxBytes = 256 * 1024;
    static constexpr std::size_t kMaxEntries = 1024;

    // At the start of a snapshot with this tag.
    void Begin(TResultCache& AShared, std::uint64_t ATag);
    // The rows for AKey, or null.
    const TRows* Find(const std::string& AKey);
    void Store(const std::string& AKey, std::unique_ptr<TRows> ARows);
    // Steps this connection answered from memory so far, rows and ends of runs (tests).
    void CountServedStep() { ++FStepsServed; }
    std::uint64_t StepsServed() const { return FStepsServed; }

   private:
    TResultCache* FShared = nullptr;
    std::uint64_t FTag = 0;
    std::size_t FBytes = 0;
    std::uint64_t FStepsServed = 0;
    std::unordered_map<std::string, std::shared_ptr<const TRows>> FEntries;
    std::vector<std::shared_ptr<const TRows>> FReplaced;  // alive until the snapshot ends
  };

 private:
  static constexpr std::size_t kShards = 16;
  struct TShard {
    mutable std::shared_mutex Lock;
    std::uint64_t Tag = 0;
    std::size_t Bytes = 0;
    std::unordered_map<std::string, std::shared_ptr<const TRows>> Entries;
  };
  TShard& ShardOf(const std::string& AKey) const;

  mutable TShard FShards[kShards];
};

}  // namespace ovix
