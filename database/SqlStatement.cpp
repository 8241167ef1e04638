#include "SqlStatement.h"

#include <sqlite3.h>

#include <utility>

namespace ovix {

TSQLStatement::TSQLStatement(std::string ASQL) : FSQL(std::move(ASQL)) {}

TSQLStatement::~TSQLStatement() { sqlite3_finalize(FHandle); }

void TSQLStatement::SetHandle(sqlite3_stmt* AHandle) {
  if (FHandle != AHandle) sqlite3_finalize(FHandle);
  FHandle = AHandle;
}

int TSQLStatement::BindText(int APosition, std::string_view AText) {
  // data() of an empty view may be null, which SQLite would bind as NULL.
  static const char kEmpty[] = "";
  const char* text = AText.empty() ? kEmpty : AText.data();
  return sqlite3_bind_text64(FHandle, APosition, text, AText.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int TSQLStatement::BindInt(int APosition, std::int32_t AValue) {
  return sqlite3_bind_int(FHandle, APosition, AValue);
}

int TSQLStatement::BindInt64(int APosition, std::int64_t AValue) {
  return sqlite3_bind_int64(FHandle, APosition, AValue);
}

int TSQLStatement::BindDouble(int APosition, double AValue) {
  return sqlite3_bind_double(FHandle, APosition, AValue);
}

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

std::shared_ptr<TMemoryStream> TSQLStatement::ColumnBlob(int AColumn) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(FHandle, AColumn));
  const int count = sqlite3_column_bytes(FHandle, AColumn);
  if (bytes == nullptr || count <= 0) return nullptr;
  return std::make_shared<TMemoryStream>(bytes, bytes + count);
}

int TSQLStatement::Reset() { return sqlite3_reset(FHandle); }

}  // namespace ovix
