#pragma once

// TSQLStatement owns one prepared SQLite statement for the length of one query method. It is
// created on that method's stack with its SQL text, prepared by TOvixDatabase::Prepare on the
// connection it will run on, and finalized by its destructor on every way out of the method.
//
// Thread safety: none of its own. A statement belongs to the connection it was prepared on and is
// used only while the database object's lock is held, which is what keeps a connection opened
// without SQLite's own mutex safe.
//
// Parameters are bound by 1-based position. SQLite numbers named parameters (":SlideID", ...) in
// the order each name first occurs, so a name used twice is one position. A position never bound
// stays NULL, which some queries rely on.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ovix {

// The bytes of one blob column, owned by whoever holds the pointer.
using TMemoryStream = std::vector<std::uint8_t>;

class TSQLStatement {
 public:
  explicit TSQLStatement(std::string ASQL);
  ~TSQLStatement();
  TSQLStatement(const TSQLStatement&) = delete;
  TSQLStatement& operator=(const TSQLStatement&) = delete;

  const std::string& SQL() const { return FSQL; }
  sqlite3_stmt* Handle() const { return FHandle; }
  // Takes over a handle made by prepare; the previous one, if any, is finalized.
  void SetHandle(sqlite3_stmt* AHandle);

  // ---- Binding (positions are 1-based) ----
  // An empty text binds an empty string, never NULL. SQLite copies the text.
  int BindText(int APosition, std::string_view AText);
  int BindInt(int APosition, std::int32_t AValue);
  int BindInt64(int APosition, std::int64_t AValue);
  int BindDouble(int APosition, double AValue);

  // ---- Columns (0-based) of the current row ----
  std::string ColumnText(int AColumn) const;    // NULL reads as ""
  std::int32_t ColumnInt(int AColumn) const;    // NULL reads as 0
  std::int64_t ColumnInt64(int AColumn) const;  // NULL reads as 0
  double ColumnDouble(int AColumn) const;       // NULL reads as 0
  // A copy of the blob's bytes; null when the blob is NULL or holds no bytes.
  std::shared_ptr<TMemoryStream> ColumnBlob(int AColumn) const;

  // Makes the statement ready to run again with new bindings; returns SQLite's code.
  int Reset();

 private:
  std::string FSQL;
  sqlite3_stmt* FHandle = nullptr;
};

}  // namespace ovix
