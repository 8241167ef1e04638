#pragma once

// TDBConnection owns one SQLite connection and the prepared statements cached on it. It is the
// statement layer of the database set: it prepares (retrying once at once when the file is busy
// or locked), hands the statement out as a TSQLStatement, runs plain commands and transactions,
// and writes every failure to the general log in fixed wording (errors with code 101).
//
// Thread safety: none of its own. A connection is used by one thread at a time; the database
// file (TDatabaseFile) that owns it hands it to one reader or one writer at a time, and that is
// what keeps connections opened without SQLite's per-connection mutex safe.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "DbResult.h"
#include "FileCache.h"
#include "SqlStatement.h"

struct sqlite3;

namespace ovix {

class TDBConnection {
 public:
  // Takes over an open handle; the destructor finalizes the cached statements and closes it.
  explicit TDBConnection(sqlite3* AHandle);
  ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  sqlite3* Handle() const { return FHandle; }

  // ---- Statements ----
  // The statement for ASQL, prepared on its first use and kept; the next use only rebinds it.
  // AName is used in the log line of a failed step and must outlive the statement (the query
  // names are literals). A prepare that fails is logged and not cached, so the next use tries
  // again. Asked for while already borrowed (a nested use of the same SQL), the statement is
  // prepared once more for that use alone.
  [[nodiscard]] TSQLStatement GetCachedStatement(std::string_view AName, std::string_view ASQL);
  // The same for a statement of a cache of the server's own: its failures are not logged, since
  // the caller then answers with the installation's own statement, which logs as it always has.
  [[nodiscard]] TSQLStatement GetQuietStatement(std::string_view ASQL);

  // ---- Commands and transactions ----
  // Runs a command, once more at once on any failure; logs a failure that stays (code 101).
  // Returns SQLite's code (0 on success).
  int Execute(const std::string& ASQL, std::string_view AName);
  [[nodiscard]] bool BeginTransaction(TDBResult& AResult);
  // A commit that fails while the transaction is still open rolls it back, so the write lock is
  // never kept; the result is the commit's.
  [[nodiscard]] bool CommitTransaction(TDBResult& AResult);
  void RollbackTransaction();
  bool InTransaction() const;

  // ---- Freshness of the caches over this connection's file ----
  // The value of "PRAGMA data_version" this connection saw last; -1 before its first look. The
  // value only means something to the connection that read it.
  std::int64_t SeenDataVersion() const { return FSeenDataVersion; }
  void SetSeenDataVersion(std::int64_t AValue) { FSeenDataVersion = AValue; }

  // ---- A checked snapshot ----
  // While a checked snapshot is on, the connection is inside one read transaction whose first
  // step checked its freshness (AFreshness): every freshness check made inside the transaction
  // is that one, since a later look could not tell what the snapshot lacks. With AResults, the
  // SELECT statements the connection hands out meanwhile answer from there where they can and
  // record there what they read (ResultCache.h). It must end (EndSnapshot) before the
  // transaction does.
  void BeginSnapshot(const TFreshness& AFreshness, TResultCache* AResults);
  void EndSnapshot();
  // The freshness of the checked snapshot; null when none is on.
  const TFreshness* SnapshotFreshness() const { return FInSnapshot ? &FSnapshot : nullptr; }
  // Steps of this connection's statements answered from memory so far (tests).
  std::uint64_t StepsFromMemory() const { return FResults.StepsServed(); }

  // Number of statements in the cache (tests).
  std::size_t CachedStatementCount() const { return FCache.size(); }

 private:
  friend class TSQLStatement;
  using TCacheSlot = TSQLStatement::TCacheSlot;

  TSQLStatement Get(std::string_view AName, std::string_view ASQL, bool AQuiet);
  TSQLStatement Borrow(std::string_view AName, std::string_view ASQL, bool AQuiet);
  // Prepares with the one retry; logs a failure unless quiet.
  sqlite3_stmt* Prepare(std::string_view ASQL, bool AQuiet, TDBResult& AResult);

  sqlite3* FHandle;
  std::map<std::string, TCacheSlot, std::less<>> FCache;
  std::int64_t FSeenDataVersion = -1;
  bool FInSnapshot = false;
  bool FResultsOn = false;
  TFreshness FSnapshot;
  TResultCache::TLocal FResults;
};

// A read transaction, so that several statements see one snapshot of the file: BEGIN on
// construction, ended on every way out. Inside a transaction already it does nothing. A BEGIN
// that fails leaves the statements to run each in its own snapshot, as without it.
class TReadTransaction {
 public:
  explicit TReadTransaction(TDBConnection& AConnection);
  ~TReadTransaction();
  TReadTransaction(const TReadTransaction&) = delete;
  TReadTransaction& operator=(const TReadTransaction&) = delete;

 private:
  TDBConnection& FConnection;
  bool FOpen = false;
};

// ---- Opening and closing files ----
// SQLite counts every allocation of every connection under one process-wide mutex unless told
// otherwise; with readers on many threads that counter is where they queue, and nothing here
// reads the counts. SQLite takes the setting only before its first use: the program calls this
// first thing, and every open below calls it too (when something used SQLite earlier, it keeps
// counting: slower, not wrong).
void PrepareSQLite();
// Opens an existing file read-write (never creates one), in WAL mode with the busy time-out. On
// failure the handle is null and the reason logged (code 101).
bool OpenConnection(sqlite3*& ADB, const std::string& AFileName, int ABusyTimeout_ms);
// Opens an existing file for reading only, with the busy time-out: SQLite writes nothing to the
// file through it and never checkpoints from it. Nothing is logged; null on failure.
bool OpenReadConnection(sqlite3*& ADB, const std::string& AFileName, int ABusyTimeout_ms);
// Closes the handle; a failing close is logged as a warning (code 203). The handle is null after.
void CloseConnection(sqlite3*& ADB);

// Busy or locked: worth one more try.
bool IsBusyCode(int ACode);
// A SQLite return code as a TDBResult; ADoneValue is the result of SQLITE_DONE.
TDBResult TranslateCode(int ACode, TDBResult ADoneValue);

}  // namespace ovix
