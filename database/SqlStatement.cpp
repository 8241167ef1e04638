#include "SqlStatement.h"

#include <sqlite3.h>

#include "Connection.h"
#include "DatabaseLog.h"

namespace ovix {

namespace {

std::string ErrorMessage(sqlite3* ADB) {
  const char* message = ADB != nullptr ? sqlite3_errmsg(ADB) : nullptr;
  return message != nullptr ? message : "";
}

}  // namespace

TSQLStatement::TSQLStatement(TDBConnection* AConnection, TCacheSlot* ASlot, sqlite3_stmt* AHandle,
                             std::string_view AName, TDBResult AResult, bool AQuiet)
    : FConnection(AConnection),
      FSlot(ASlot),
      FHandle(AHandle),
      FName(AName),
      FResult(AResult),
      FQuiet(AQuiet) {}

TSQLStatement::TSQLStatement(TSQLStatement&& AOther) noexcept
    : FConnection(AOther.FConnection),
      FSlot(AOther.FSlot),
      FHandle(AOther.FHandle),
      FName(AOther.FName),
      FResult(AOther.FResult),
      FQuiet(AOther.FQuiet),
      FBindFailed(AOther.FBindFailed),
      FResults(AOther.FResults),
      FKey(std::move(AOther.FKey)),
      FStarted(AOther.FStarted),
      FServed(AOther.FServed),
      FNext(AOther.FNext),
      FRecorded(std::move(AOther.FRecorded)),
      FRow(AOther.FRow),
      FLastRow(std::move(AOther.FLastRow)),
      FColumns(AOther.FColumns) {
  AOther.FSlot = nullptr;
  AOther.FHandle = nullptr;
  AOther.FResults = nullptr;
  AOther.FRow = nullptr;
}

TSQLStatement::~TSQLStatement() {
  if (FHandle == nullptr) return;
  // The first rows of a run that its reader stopped early serve the next use as far as they go.
  if (FRecorded) StoreRecorded();
  if (FSlot == nullptr) {
    sqlite3_finalize(FHandle);
    return;
  }
  // Back into the cache, ready for the next use: no row pending (which would keep the read
  // transaction and its snapshot open) and no binding of this use left behind.
  sqlite3_reset(FHandle);
  sqlite3_clear_bindings(FHandle);
  FSlot->InUse = false;
}

std::string_view TSQLStatement::SQL() const {
  const char* sql = FHandle != nullptr ? sqlite3_sql(FHandle) : nullptr;
  return sql != nullptr ? std::string_view(sql) : std::string_view();
}

// ---- Binding ----

bool TSQLStatement::CheckBind(int APosition, int ACode) {
  if (ACode == SQLITE_OK) return true;
  // Nothing to bind to after a failed prepare, which has said so already.
  if (FHandle == nullptr) return false;
  if (!FBindFailed && !FQuiet) {
    DBLogError("SQLBind: " + std::string(FName) + " parameter " + std::to_string(APosition) +
               ". SQL Error: " + std::to_string(ACode) + " - " + sqlite3_errstr(ACode));
  }
  FBindFailed = true;
  FResult = dbError;
  return false;
}

bool TSQLStatement::BindText(int APosition, std::string_view AText) {
  // data() of an empty view may be null, which SQLite would bind as NULL.
  static const char kEmpty[] = "";
  const char* text = AText.empty() ? kEmpty : AText.data();
  NoteBinding('t', APosition, AText);
  return CheckBind(APosition, sqlite3_bind_text64(FHandle, APosition, text, AText.size(),
                                                  SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool TSQLStatement::BindInt(int APosition, std::int32_t AValue) {
  NoteBinding('i', APosition, {reinterpret_cast<const char*>(&AValue), sizeof AValue});
  return CheckBind(APosition, sqlite3_bind_int(FHandle, APosition, AValue));
}

bool TSQLStatement::BindInt64(int APosition, std::int64_t AValue) {
  NoteBinding('l', APosition, {reinterpret_cast<const char*>(&AValue), sizeof AValue});
  return CheckBind(APosition, sqlite3_bind_int64(FHandle, APosition, AValue));
}

bool TSQLStatement::BindDouble(int APosition, double AValue) {
  NoteBinding('d', APosition, {reinterpret_cast<const char*>(&AValue), sizeof AValue});
  return CheckBind(APosition, sqlite3_bind_double(FHandle, APosition, AValue));
}

// ---- Stepping ----

int TSQLStatement::StepFile() {
  int code = sqlite3_step(FHandle);
  if (IsBusyCode(code)) code = sqlite3_step(FHandle);
  if (code != SQLITE_ROW && code != SQLITE_DONE && !FQuiet) {
    DBLogError("SQLStep: " + std::string(FName) + ". SQL Error: " + std::to_string(code) + " - " +
               ErrorMessage(FConnection->Handle()));
  }
  return code;
}

int TSQLStatement::Step(TDBResult AWhenDone) {
  if (FHandle == nullptr || FBindFailed) {
    // Nothing to run: the prepare or a bind failed and said so already.
    if (FBindFailed || FResult == dbOK) FResult = dbError;
    return SQLITE_MISUSE;
  }
  if (FResults != nullptr) return StepCached(AWhenDone);
  FRow = nullptr;
  const int code = StepFile();
  FResult = TranslateCode(code, AWhenDone);
  return code;
}

bool TSQLStatement::StepRow() { return Step(dbNoData) == SQLITE_ROW; }

bool TSQLStatement::StepDone() { return Step(dbOK) == SQLITE_DONE; }

int TSQLStatement::Reset() {
  if (FHandle == nullptr) return SQLITE_MISUSE;
  if (FRecorded) StoreRecorded();
  FStarted = false;
  FServed = nullptr;
  FNext = 0;
  FRow = nullptr;
  return sqlite3_reset(FHandle);
}

// ---- Answers from memory ----

void TSQLStatement::UseResults(TResultCache::TLocal& AResults) {
  if (FHandle == nullptr) return;
  FColumns = sqlite3_column_count(FHandle);
  if (FColumns <= 0) return;
  FResults = &AResults;
  FKey = SQL();
  FKey.push_back('\0');
}

void TSQLStatement::NoteBinding(char AKind, int APosition, std::string_view ABytes) {
  if (FResults == nullptr) return;
  // Kind, position and length first: no two different sequences of bindings make one key.
  const std::uint64_t size = ABytes.size();
  FKey.push_back(AKind);
  FKey.append(reinterpret_cast<const char*>(&APosition), sizeof APosition);
  FKey.append(reinterpret_cast<const char*>(&size), sizeof size);
  FKey.append(ABytes);
}

int TSQLStatement::StepCached(TDBResult AWhenDone) {
  FRow = nullptr;
  if (!FStarted) {
    FStarted = true;
    FServed = FResults->Find(FKey);
    if (!FServed) {
      FRecorded = std::make_unique<TResultCache::TRows>();
      FRecorded->Columns = FColumns;
    }
  }
  if (FServed) {
    if (FNext < FServed->RowCount()) {
      FRow = FServed->Cells.data() + FNext * static_cast<std::size_t>(FColumns);
      ++FNext;
      FResults->CountServedStep();
      FResult = dbOK;
      return SQLITE_ROW;
    }
    if (FServed->Complete) {
      FResults->CountServedStep();
      FNext = 0;  // a step after the end starts the run over, as SQLite's does
      FResult = TranslateCode(SQLITE_DONE, AWhenDone);
      return SQLITE_DONE;
    }
    // Only the first rows were kept: the file gives the rest, after the rows already served.
    FRecorded = std::make_unique<TResultCache::TRows>(*FServed);
    FServed = nullptr;
    for (std::size_t skipped = 0; skipped < FNext; ++skipped) {
      const int code = StepFile();
      if (code != SQLITE_ROW) {
        FRecorded.reset();
        FResult = TranslateCode(code, AWhenDone);
        return code;
      }
    }
  }
  const int code = StepFile();
  FResult = TranslateCode(code, AWhenDone);
  if (FRecorded) {
    if (code == SQLITE_ROW) {
      RecordRow();
    } else if (code == SQLITE_DONE) {
      FRecorded->Complete = true;
      StoreRecorded();
    } else {
      FRecorded.reset();  // a failed run keeps nothing
    }
  }
  return code;
}

void TSQLStatement::RecordRow() {
  TResultCache::TRows& rows = *FRecorded;
  const std::size_t first = rows.Cells.size();
  for (int column = 0; column < FColumns; ++column) {
    TResultCache::TCell cell;
    // The type before any reader converts the value; the readers below convert nothing that
    // another of them would read differently afterwards.
    cell.Type = sqlite3_column_type(FHandle, column);
    if (cell.Type != SQLITE_NULL) {
      cell.Int = sqlite3_column_int64(FHandle, column);
      cell.Real = sqlite3_column_double(FHandle, column);
      const void* bytes = cell.Type == SQLITE_BLOB ? sqlite3_column_blob(FHandle, column)
                                                   : sqlite3_column_text(FHandle, column);
      const int count = sqlite3_column_bytes(FHandle, column);
      if (bytes != nullptr && count > 0)
        cell.Bytes.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(count));
    }
    rows.Bytes += sizeof(TResultCache::TCell) + cell.Bytes.size();
    rows.Cells.push_back(std::move(cell));
  }
  if (rows.Bytes <= TResultCache::kMaxEntryBytes) {
    FRow = rows.Cells.data() + first;
    return;
  }
  // Too large to keep: this row is served as recorded, the rest straight from the file.
  FLastRow.assign(std::make_move_iterator(rows.Cells.begin() + static_cast<std::ptrdiff_t>(first)),
                  std::make_move_iterator(rows.Cells.end()));
  FRow = FLastRow.data();
  FRecorded.reset();
  FResults = nullptr;
}

void TSQLStatement::StoreRecorded() {
  std::unique_ptr<TResultCache::TRows> rows = std::move(FRecorded);
  if (!rows->Complete && rows->RowCount() == 0) return;
  FResults->Store(FKey, std::move(rows));
}

const TResultCache::TCell* TSQLStatement::Cell(int AColumn) const {
  static const TResultCache::TCell kNull{SQLITE_NULL, 0, 0, {}};
  return AColumn >= 0 && AColumn < FColumns ? FRow + AColumn : &kNull;
}

// ---- Columns ----

std::string TSQLStatement::ColumnText(int AColumn) const {
  if (FRow != nullptr) return Cell(AColumn)->Bytes;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FHandle, AColumn));
  if (text == nullptr) return {};
  // Length after the text call: the conversion to text may change it.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(FHandle, AColumn)));
}

std::int32_t TSQLStatement::ColumnInt(int AColumn) const {
  if (FRow != nullptr) return static_cast<std::int32_t>(Cell(AColumn)->Int);
  return sqlite3_column_int(FHandle, AColumn);
}

std::int64_t TSQLStatement::ColumnInt64(int AColumn) const {
  if (FRow != nullptr) return Cell(AColumn)->Int;
  return sqlite3_column_int64(FHandle, AColumn);
}

double TSQLStatement::ColumnDouble(int AColumn) const {
  if (FRow != nullptr) return Cell(AColumn)->Real;
  return sqlite3_column_double(FHandle, AColumn);
}

int TSQLStatement::ColumnType(int AColumn) const {
  if (FRow != nullptr) return Cell(AColumn)->Type;
  return sqlite3_column_type(FHandle, AColumn);
}

std::shared_ptr<TMemoryStream> TSQLStatement::ColumnBlob(int AColumn) const {
  if (FRow != nullptr) {
    const std::string& bytes = Cell(AColumn)->Bytes;
    if (bytes.empty()) return nullptr;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return std::make_shared<TMemoryStream>(data, data + bytes.size());
  }
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(FHandle, AColumn));
  const int count = sqlite3_column_bytes(FHandle, AColumn);
  if (bytes == nullptr || count <= 0) return nullptr;
  return std::make_shared<TMemoryStream>(bytes, bytes + count);
}

}  // namespace ovix
