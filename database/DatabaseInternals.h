#pragma once

// Pieces shared by the query files of the database set; not part of its interface.

#include <string>
#include <string_view>

#include "Connection.h"
#include "Database.h"

namespace ovix {

// The write pattern of every writing query: a transaction on the file's write connection that
// is committed only through Commit() and rolled back on every other way out, an exception
// included.
class TWriteTransaction {
 public:
  explicit TWriteTransaction(TDBConnection& ADB) : FDB(ADB) {}
  ~TWriteTransaction() {
    if (FOpen) FDB.RollbackTransaction();
  }
  TWriteTransaction(const TWriteTransaction&) = delete;
  TWriteTransaction& operator=(const TWriteTransaction&) = delete;

  [[nodiscard]] bool Begin(TDBResult& AResult) {
    FOpen = FDB.BeginTransaction(AResult);
    return FOpen;
  }
  // ABeforeCommit as TOvixDatabase::TBeforeCommit: false rolls back and returns dbError; an
  // exception it throws rolls back too.
  [[nodiscard]] TDBResult Commit(const TOvixDatabase::TBeforeCommit& ABeforeCommit = {}) {
    if (ABeforeCommit && !ABeforeCommit()) {
      FOpen = false;
      FDB.RollbackTransaction();
      return dbError;
    }
    FOpen = false;
    TDBResult result = dbError;
    (void)FDB.CommitTransaction(result);
    return result;
  }

 private:
  TDBConnection& FDB;
  bool FOpen = false;
};

// One Par/Val row of a write: step and reset, both checked, so that a row that fails makes the
// whole write fail instead of being silently dropped.
bool InsertParRow(TSQLStatement& AStatement, TDBResult& AResult);

// A list query ends with dbNoData after its last row; it has found something when it collected
// at least one element.
inline TDBResult ListResult(TDBResult AStepResult, bool AAny) {
  return (AStepResult == dbNoData && AAny) ? dbOK : AStepResult;
}

// A stored "first last" name: trimmed, then split at its last space.
void SplitName(std::string_view AName, std::string& AFirstName, std::string& ALastName);

}  // namespace ovix
