#pragma once

// TSQLStatement is one use of a prepared SQLite statement. A connection (TDBConnection) hands it
// out with GetCachedStatement; the statement stays prepared in the connection's cache, and this
// object only borrows it: its destructor resets the statement and clears its bindings instead of
// finalizing it, so the next use of the same SQL skips the prepare.
//
// Each statement carries its name (used in the log line of a failed step) and the result of its
// last operation, so a query reads top down:
//
//   TSQLStatement statement = connection.GetCachedStatement("Lookup Embryo Fate", kSQL);
//   if (!statement.IsValid()) return statement.Result();
//   statement.BindText(1, slideID);
//   if (statement.StepRow()) fate = statement.ColumnInt(0);
//   return statement.Result();
//
// Thread safety: none of its own. A statement belongs to its connection and is used only by the
// thread that holds that connection; it must be destroyed before the connection is handed on.
//
// Parameters are bound by 1-based position. SQLite numbers named parameters (":SlideID", ...) in
// the order each name first occurs, so a name used twice is one position. A position never bound
// stays NULL, which some queries rely on (bindings are cleared between uses).
//
// Inside a request's read snapshot (TSharedReads), a SELECT may be answered from the file's
// result cache (ResultCache.h) instead of the file: it then delivers the very rows and values
// the step would, and records what it reads from the file for the next use. Nothing of that
// shows to the query; only ColumnType gives the type each value had as it came out of the step,
// even after another reader converted it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DbResult.h"
#include "ResultCache.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ovix {

class TDBConnection;

// The bytes of one blob column, owned by whoever holds the pointer.
using TMemoryStream = std::vector<std::uint8_t>;

class TSQLStatement {
 public:
  TSQLStatement(TSQLStatement&& AOther) noexcept;
  TSQLStatement& operator=(TSQLStatement&&) = delete;
  TSQLStatement(const TSQLStatement&) = delete;
  TSQLStatement& operator=(const TSQLStatement&) = delete;
  ~TSQLStatement();

  // False when the prepare failed; Result() then says how (dbBusy or dbError, already logged)
  // and nothing may be bound or stepped.
  bool IsValid() const { return FHandle != nullptr; }
  // The result of the last prepare, bind or step: dbOK, dbNoData (a row query ran out of rows),
  // dbBusy or dbError.
  TDBResult Result() const { return FResult; }
  std::string_view Name() const { return FName; }
  std::string_view SQL() const;
  sqlite3_stmt* Handle() const { return FHandle; }

  // ---- Binding (positions are 1-based) ----
  // A bind that fails is logged (code 101) and fails the next step with dbError, so a statement
  // never runs with a parameter silently left NULL. An empty text binds an empty string, never
  // NULL; SQLite copies the text.
  bool BindText(int APosition, std::string_view AText);
  bool BindInt(int APosition, std::int32_t AValue);
  bool BindInt64(int APosition, std::int64_t AValue);
  bool BindDouble(int APosition, double AValue);

  // ---- Stepping ----
  // Each step is retried once at once when the file is busy or locked; a failure is logged with
  // the statement's name (code 101).
  // True when a row is available; after the last row Result() is dbNoData.
  bool StepRow();
  // True when the statement ran to completion (Result() dbOK).
  [[nodiscard]] bool StepDone();
  // Rewinds for another run; the bindings stay. Returns SQLite's code (that of the last step).
  int Reset();

  // ---- Columns (0-based) of the current row ----
  std::string ColumnText(int AColumn) const;  // NULL reads as ""
  std::int32_t ColumnInt(int AColumn) const;  // NULL reads as 0
  std::int64_t ColumnInt64(int AColumn) const;
  double ColumnDouble(int AColumn) const;  // NULL reads as 0
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int ColumnType(int AColumn) const;
  // A copy of the blob's bytes; null when the blob is NULL or holds no bytes.
  std::shared_ptr<TMemoryStream> ColumnBlob(int AColumn) const;

 private:
  friend class TDBConnection;
  struct TCacheSlot;

  // AQuiet: the statement of a cache of the server's own, whose failures the caller handles
  // without a log line.
  TSQLStatement(TDBConnection* AConnection, TCacheSlot* ASlot, sqlite3_stmt* AHandle,
                std::string_view AName, TDBResult AResult, bool AQuiet);
  int Step(TDBResult AWhenDone);
  int StepFile();
  bool CheckBind(int APosition, int ACode);
  // Answers from memory (see above).
  void UseResults(TResultCache::TLocal& AResults);
  void NoteBinding(char AKind, int APosition, std::string_view ABytes);
  int StepCached(TDBResult AWhenDone);
  void RecordRow();
  void StoreRecorded();
  const TResultCache::TCell* Cell(int AColumn) const;

  TDBConnection* FConnection;
  TCacheSlot* FSlot;  // null: not from the cache, finalized at the end
  sqlite3_stmt* FHandle;
  std::string_view FName;
  TDBResult FResult;
  bool FQuiet;
  bool FBindFailed = false;

  TResultCache::TLocal* FResults = nullptr;  // null: this use reads the file only
  std::string FKey;                          // the SQL, then every binding in the order it was made
  bool FStarted = false;
  const TResultCache::TRows* FServed = nullptr;    // rows served from memory
  std::size_t FNext = 0;                           // rows delivered so far
  std::unique_ptr<TResultCache::TRows> FRecorded;  // rows read from the file, to be kept
  const TResultCache::TCell* FRow = nullptr;       // the current row, when served or recorded
  std::vector<TResultCache::TCell> FLastRow;       // the row on which the recording stopped
  int FColumns = 0;
};

// One cached statement of a connection: its handle and whether a TSQLStatement borrows it now.
struct TSQLStatement::TCacheSlot {
  sqlite3_stmt* Handle = nullptr;
  bool InUse = false;
};

}  // namespace ovix
