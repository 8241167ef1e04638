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
      FBindFailed(AOther.FBindFailed) {
  AOther.FSlot = nullptr;
  AOther.FHandle = nullptr;
}

TSQLStatement::~TSQLStatement() {
  if (FHandle == nullptr) return;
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
  return CheckBind(APosition, sqlite3_bind_text64(FHandle, APosition, text, AText.size(),
                                                  SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool TSQLStatement::BindInt(int APosition, std::int32_t AValue) {
  return CheckBind(APosition, sqlite3_bind_int(FHandle, APosition, AValue));
}

bool TSQLStatement::BindInt64(int APosition, std::int64_t AValue) {
  return CheckBind(APosition, sqlite3_bind_int64(FHandle, APosition, AValue));
}

bool TSQLStatement::BindDouble(int APosition, double AValue) {
  return CheckBind(APosition, sqlite3_bind_double(FHandle, APosition, AValue));
}

// ---- Stepping ----

int TSQLStatement::Step(TDBResult AWhenDone) {
  if (FHandle == nullptr || FBindFailed) {
    // Nothing to run: the prepare or a bind failed and said so already.
    if (FBindFailed || FResult == dbOK) FResult = dbError;
    return SQLITE_MISUSE;
  }
  int code = sqlite3_step(FHandle);
  if (IsBusyCode(code)) code = sqlite3_step(FHandle);
  if (code != SQLITE_ROW && code != SQLITE_DONE && !FQuiet) {
    DBLogError("SQLStep: " + std::string(FName) + ". SQL Error: " + std::to_string(code) + " - " +
               ErrorMessage(FConnection->Handle()));
  }
  FResult = TranslateCode(code, AWhenDone);
  return code;
}

bool TSQLStatement::StepRow() { return Step(dbNoData) == SQLITE_ROW; }

bool TSQLStatement::StepDone() { return Step(dbOK) == SQLITE_DONE; }

int TSQLStatement::Reset() { return FHandle != nullptr ? sqlite3_reset(FHandle) : SQLITE_MISUSE; }

// ---- Columns ----

std::string TSQLStatement::ColumnText(int AColumn) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FHandle, AColumn));
  if (text == nullptr) return {};
  // Length after the text call: the conversion to text may change it.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(FHandle, AColumn)));
}

std::int32_t TSQLStatement::ColumnInt(int AColumn) const {
  return sqlite3_column_int(FHandle, AColumn);
}

std::int64_t TSQLStatement::ColumnInt64(int AColumn) const {
  return sqlite3_column_int64(FHandle, AColumn);
}

double TSQLStatement::ColumnDouble(int AColumn) const {
  return sqlite3_column_double(FHandle, AColumn);
}

int TSQLStatement::ColumnType(int AColumn) const { return sqlite3_column_type(FHandle, AColumn); }

std::shared_ptr<TMemoryStream> TSQLStatement::ColumnBlob(int AColumn) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(FHandle, AColumn));
  const int count = sqlite3_column_bytes(FHandle, AColumn);
  if (bytes == nullptr || count <= 0) return nullptr;
  return std::make_shared<TMemoryStream>(bytes, bytes + count);
}

}  // namespace ovix
