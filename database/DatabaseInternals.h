#pragma once

// Pieces shared by the query files of the database set; not part of its interface.

#include <string>
#include <string_view>

#include "Database.h"

namespace ovix {

// The write pattern of every writing query: a transaction that is committed only through
// Commit() and rolled back on every other way out, an exception included.
class TWriteTransaction {
 public:
  TWriteTransaction(TOvixDatabase& ADatabase, sqlite3* ADB) : FDatabase(ADatabase), FDB(ADB) {}
  ~TWriteTransaction() {
    if (FOpen) FDatabase.RollbackTransaction(FDB);
  }
  TWriteTransaction(const TWriteTransaction&) = delete;
  TWriteTransaction& operator=(const TWriteTransaction&) = delete;

  bool Begin(TDBResult& AResult) {
    FOpen = FDatabase.BeginTransaction(FDB, AResult);
    return FOpen;
  }
  TDBResult Commit() {
    FOpen = false;
    TDBResult result = dbError;
    FDatabase.CommitTransaction(FDB, result);
    return result;
  }

 private:
  TOvixDatabase& FDatabase;
  sqlite3* FDB;
  bool FOpen = false;
};

// A stored "first last" name: trimmed, then split at its last space.
void SplitName(std::string_view AName, std::string& AFirstName, std::string& ALastName);

}  // namespace ovix
