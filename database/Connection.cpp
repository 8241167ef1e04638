#include "Connection.h"

#include <sqlite3.h>

#include <cassert>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "DatabaseLog.h"
#include "Text.h"

namespace ovix {

namespace {

// sqlite3_open_v2 leaves a null handle when it cannot allocate one, and a failed open is logged
// through here.
std::string ErrorMessage(sqlite3* ADB) {
  const char* message = ADB != nullptr ? sqlite3_errmsg(ADB) : nullptr;
  return message != nullptr ? message : "";
}

// Only a query may be answered from memory: "PRAGMA data_version", a BEGIN or a write must reach
// the file.
bool IsSelect(std::string_view ASQL) {
  constexpr std::string_view kSelect = "SELECT";
  std::size_t start = 0;
  while (start < ASQL.size() && std::isspace(static_cast<unsigned char>(ASQL[start]))) ++start;
  if (ASQL.size() - start <= kSelect.size()) return false;
  if (!SameText(ASQL.substr(start, kSelect.size()), kSelect)) return false;
  const unsigned char next = static_cast<unsigned char>(ASQL[start + kSelect.size()]);
  return !std::isalnum(next) && next != '_';
}

bool FileExists(const std::string& AFileName) {
  std::error_code error;
  return std::filesystem::is_regular_file(AFileName, error);
}

}  // namespace

void PrepareSQLite() {
  // A local static is initialized once, even when several threads open files at the same time.
  static const bool prepared = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)prepared;
}

// These are primary codes. With extended result codes switched on for a connection, variants such
// as SQLITE_BUSY_SNAPSHOT would not match.
bool IsBusyCode(int ACode) { return ACode == SQLITE_BUSY || ACode == SQLITE_LOCKED; }

TDBResult TranslateCode(int ACode, TDBResult ADoneValue) {
  if (ACode == SQLITE_OK || ACode == SQLITE_ROW) return dbOK;
  if (ACode == SQLITE_DONE) return ADoneValue;
  if (IsBusyCode(ACode)) return dbBusy;
  return dbError;
}

// ---- Opening and closing ----

bool OpenConnection(sqlite3*& ADB, const std::string& AFileName, int ABusyTimeout_ms) {
  ADB = nullptr;
  PrepareSQLite();
  if (!FileExists(AFileName)) {
    DBLogError("Database file does not exist: " + AFileName);
    return false;
  }
  // No SQLITE_OPEN_CREATE: a file that vanished since the test above must not come back empty
  // inside the installation's data folder.
  int code = sqlite3_open_v2(AFileName.c_str(), &ADB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
  if (code != SQLITE_OK) {
    DBLogError("Could not open " + AFileName + ". SQL Error: " + std::to_string(code) + " - " +
               ErrorMessage(ADB));
    CloseConnection(ADB);
    return false;
  }
  // The busy time-out first: the switch to WAL reads the file, and another program that opens
  // or writes it at that moment (the incubator software recovering its WAL, say) would otherwise
  // fail the open at once with "database is locked".
  code = sqlite3_busy_timeout(ADB, ABusyTimeout_ms);
  if (code != SQLITE_OK) {
    DBLogError("Could not set busy timeout for " + AFileName +
               ". SQL Error: " + std::to_string(code) + " - " + ErrorMessage(ADB));
    CloseConnection(ADB);
    return false;
  }
  char* message = nullptr;
  code = sqlite3_exec(ADB, "PRAGMA journal_mode=WAL", nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    DBLogError("Could not set WAL mode for " + AFileName + ". SQL Error: " + std::to_string(code) +
               " - " + (message != nullptr ? message : ErrorMessage(ADB)));
    sqlite3_free(message);
    CloseConnection(ADB);
    return false;
  }
  sqlite3_free(message);
  return true;
}

bool OpenReadConnection(sqlite3*& ADB, const std::string& AFileName, int ABusyTimeout_ms) {
  ADB = nullptr;
  PrepareSQLite();
  const int code =
      sqlite3_open_v2(AFileName.c_str(), &ADB, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // The busy time-out is set only on an opened handle; closing a null one does nothing.
  if (code != SQLITE_OK || sqlite3_busy_timeout(ADB, ABusyTimeout_ms) != SQLITE_OK) {
    sqlite3_close_v2(ADB);
    ADB = nullptr;
    return false;
  }
  return true;
}

void CloseConnection(sqlite3*& ADB) {
  if (ADB != nullptr) {
    const int code = sqlite3_close(ADB);
    if (code != SQLITE_OK) {
      DBLogWarning("Problem while closing DB: " + std::to_string(code));
      // The connection stays open while a statement lives; let SQLite close it when the last one
      // is finalized instead of leaking it.
      sqlite3_close_v2(ADB);
    }
  }
  ADB = nullptr;
}

// ---- Connection ----

TDBConnection::TDBConnection(sqlite3* AHandle) : FHandle(AHandle) {}

TDBConnection::~TDBConnection() {
  // Finalizing comes before closing, because sqlite3_close refuses while a prepared statement is
  // left. The assert works only in builds without NDEBUG.
  for (auto& [sql, slot] : FCache) {
    assert(!slot.InUse && "a statement outlives its connection");
    sqlite3_finalize(slot.Handle);
  }
  FCache.clear();
  CloseConnection(FHandle);
}

sqlite3_stmt* TDBConnection::Prepare(std::string_view ASQL, bool AQuiet, TDBResult& AResult) {
  sqlite3_stmt* handle = nullptr;
  const int length = static_cast<int>(ASQL.size());
  // The length is passed because a string_view need not end in a null byte.
  int code = sqlite3_prepare_v2(FHandle, ASQL.data(), length, &handle, nullptr);
  if (IsBusyCode(code)) {
    sqlite3_finalize(handle);
    handle = nullptr;
    code = sqlite3_prepare_v2(FHandle, ASQL.data(), length, &handle, nullptr);
  }
  AResult = TranslateCode(code, dbOK);
  if (code != SQLITE_OK) {
    if (!AQuiet) {
      DBLogError("Prepare: " + std::string(ASQL) + ". SQL Error: " + std::to_string(code) + " - " +
                 ErrorMessage(FHandle));
    }
    sqlite3_finalize(handle);
    return nullptr;
  }
  return handle;
}

TSQLStatement TDBConnection::Get(std::string_view AName, std::string_view ASQL, bool AQuiet) {
  TSQLStatement statement = Borrow(AName, ASQL, AQuiet);
  if (FResultsOn && statement.IsValid() && IsSelect(ASQL)) statement.UseResults(FResults);
  return statement;
}

TSQLStatement TDBConnection::Borrow(std::string_view AName, std::string_view ASQL, bool AQuiet) {
  TDBResult result = dbError;
  auto found = FCache.find(ASQL);
  if (found != FCache.end() && !found->second.InUse) {
    found->second.InUse = true;
    return TSQLStatement(this, &found->second, found->second.Handle, AName, dbOK, AQuiet);
  }
  sqlite3_stmt* handle = Prepare(ASQL, AQuiet, result);
  if (handle == nullptr) return TSQLStatement(this, nullptr, nullptr, AName, result, AQuiet);
  if (found != FCache.end()) {
    // Borrowed by an outer use: this one is prepared for this use alone.
    return TSQLStatement(this, nullptr, handle, AName, result, AQuiet);
  }
  auto [slot, inserted] = FCache.emplace(std::string(ASQL), TCacheSlot{handle, true});
  return TSQLStatement(this, &slot->second, handle, AName, result, AQuiet);
}

void TDBConnection::BeginSnapshot(const TFreshness& AFreshness, TResultCache* AResults) {
  FInSnapshot = true;
  FSnapshot = AFreshness;
  FResultsOn = AResults != nullptr;
  if (FResultsOn) FResults.Begin(*AResults, AFreshness.Tag);
}

void TDBConnection::EndSnapshot() {
  FInSnapshot = false;
  FSnapshot = TFreshness();
  FResultsOn = false;
}

TSQLStatement TDBConnection::GetCachedStatement(std::string_view AName, std::string_view ASQL) {
  return Get(AName, ASQL, false);
}

TSQLStatement TDBConnection::GetQuietStatement(std::string_view ASQL) {
  return Get({}, ASQL, true);
}

int TDBConnection::Execute(const std::string& ASQL, std::string_view AName) {
  char* message = nullptr;
  int code = sqlite3_exec(FHandle, ASQL.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    // The first message must be freed before the second attempt overwrites the pointer. The retry
    // runs the whole text again, so a text of several commands would repeat those that had
    // succeeded.
    sqlite3_free(message);
    message = nullptr;
    code = sqlite3_exec(FHandle, ASQL.c_str(), nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
      DBLogError("SQLExecute: " + std::string(AName) + ". SQL Error: " + std::to_string(code) +
                 " - " + (message != nullptr ? message : ""));
    }
  }
  sqlite3_free(message);
  return code;
}

bool TDBConnection::BeginTransaction(TDBResult& AResult) {
  // A plain BEGIN is deferred and takes no lock yet, so a busy file tends to show up at a later
  // statement rather than here.
  const int code = Execute("BEGIN TRANSACTION;", "Begin Transaction");
  AResult = TranslateCode(code, dbOK);
  return code == SQLITE_OK;
}

bool TDBConnection::CommitTransaction(TDBResult& AResult) {
  const int code = Execute("COMMIT TRANSACTION;", "Commit Transaction");
  // Translated before the rollback, so that AResult tells how the commit itself went.
  AResult = TranslateCode(code, dbOK);
  // A commit refused as busy leaves the transaction open: the connection would keep its write
  // lock against the incubator software and refuse every later BEGIN.
  if (code != SQLITE_OK) RollbackTransaction();
  return code == SQLITE_OK;
}

void TDBConnection::RollbackTransaction() {
  // SQLite may already have rolled back on its own after some failures; a second ROLLBACK would
  // only add a misleading error line.
  if (!InTransaction()) return;
  Execute("ROLLBACK TRANSACTION;", "Rollback Transaction");
}

// SQLite switches autocommit off from BEGIN to COMMIT or ROLLBACK, so this also sees a transaction
// begun through a statement, as TReadTransaction does.
bool TDBConnection::InTransaction() const { return sqlite3_get_autocommit(FHandle) == 0; }

// ---- Read transaction ----

TReadTransaction::TReadTransaction(TDBConnection& AConnection) : FConnection(AConnection) {
  // FOpen stays false here, so the destructor leaves the outer transaction to its owner.
  if (FConnection.InTransaction()) return;
  TSQLStatement begin = FConnection.GetQuietStatement("BEGIN");
  // The snapshot is taken by the first read after BEGIN, not by BEGIN itself.
  FOpen = begin.IsValid() && begin.StepDone();
}

TReadTransaction::~TReadTransaction() {
  if (!FOpen) return;
  {
    // The inner scope ends the statement's life before the fallback ROLLBACK runs.
    TSQLStatement commit = FConnection.GetQuietStatement("COMMIT");
    if (commit.IsValid() && commit.StepDone()) return;
  }
  // A read transaction has nothing to keep; what matters is that the snapshot is let go.
  if (FConnection.InTransaction())
    sqlite3_exec(FConnection.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace ovix
