// The statement layer: results of prepare, step and execute, the one immediate retry on a busy
// database, the log lines of failures, and the column and bind conversions.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Database.h"
#include "DatabaseTesting.h"

namespace ovix {

using namespace dbtest;

namespace {

// Connections of the test's own, in rollback-journal mode, where a writer's exclusive lock also
// keeps readers out: that is how a busy database is made on purpose.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLogCapture::Install();
    TLogCapture::Clear();
    FFile = FDir.File("test.db");
    ExecSQL(FFile,
            "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BLOB);"
            "INSERT INTO t VALUES (1, 'one', x'010203'), (2, 'two', x''), (3, 'three', NULL);");
    FDB = Connect();
  }
  void TearDown() override {
    sqlite3_close(FDB);
    sqlite3_close(FOther);
  }
  sqlite3* Connect() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(FFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    return db;
  }
  // A second connection that holds the exclusive lock until released.
  void LockExclusively() {
    FOther = Connect();
    ASSERT_EQ(sqlite3_exec(FOther, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }

  TTempDir FDir;
  std::string FFile;
  sqlite3* FDB = nullptr;
  sqlite3* FOther = nullptr;
  TOvixDatabase FDatabase;
};

// Gives up at once (so SQLite reports busy) and, when asked, lets the other connection go first,
// so that the immediate retry finds the database free.
struct TBusyProbe {
  sqlite3* Holder = nullptr;
  bool ReleaseOnFirstCall = false;
  int Calls = 0;
  static int Handler(void* AProbe, int) {
    auto* probe = static_cast<TBusyProbe*>(AProbe);
    if (++probe->Calls == 1 && probe->ReleaseOnFirstCall) {
      sqlite3_exec(probe->Holder, "COMMIT", nullptr, nullptr, nullptr);
    }
    return 0;
  }
};

struct TStepRowCase {
  const char* Label;
  const char* SQL;
  bool Row;
  TDBResult Result;
  const char* Logged;  // nullptr: nothing logged
};

void PrintTo(const TStepRowCase& ACase, std::ostream* AOut) { *AOut << ACase.Label; }

class StepRowResults : public StatementTest, public ::testing::WithParamInterface<TStepRowCase> {};

TEST_P(StepRowResults, ResultAndLog) {
  const auto& c = GetParam();
  TSQLStatement statement(c.SQL);
  TDBResult result = dbError;
  ASSERT_TRUE(FDatabase.Prepare(FDB, statement, result));
  EXPECT_EQ(result, dbOK);
  EXPECT_EQ(FDatabase.StepRow(FDB, statement, "Step Case", result), c.Row);
  EXPECT_EQ(result, c.Result);
  if (c.Logged) {
    EXPECT_TRUE(TLogCapture::Contains(c.Logged)) << c.Logged;
  } else {
    EXPECT_TRUE(TLogCapture::Lines().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statement, StepRowResults,
    ::testing::Values(
        TStepRowCase{"Row", "SELECT name FROM t WHERE id=1", true, dbOK, nullptr},
        TStepRowCase{"NoRow", "SELECT name FROM t WHERE id=99", false, dbNoData, nullptr},
        TStepRowCase{"RuntimeError", "SELECT abs(-9223372036854775807 - 1)", false, dbError,
                     "ERROR   : 101 : SQLStep: Step Case. SQL Error: 1 - integer overflow"}),
    [](const auto& AInfo) { return AInfo.param.Label; });

TEST_F(StatementTest, StepDoneResults) {
  struct {
    const char* SQL;
    bool Done;
    TDBResult Result;
  } cases[] = {
      {"INSERT INTO t VALUES (4, 'four', NULL)", true, dbOK},
      {"UPDATE t SET name='none' WHERE id=99", true, dbOK},
      // A statement that delivers a row has not run to completion.
      {"SELECT 1", false, dbOK},
      {"INSERT INTO t VALUES (1, 'again', NULL)", false, dbError},
  };
  for (const auto& c : cases) {
    TSQLStatement statement(c.SQL);
    TDBResult result = dbError;
    ASSERT_TRUE(FDatabase.Prepare(FDB, statement, result)) << c.SQL;
    EXPECT_EQ(FDatabase.StepDone(FDB, statement, "Write Case", result), c.Done) << c.SQL;
    EXPECT_EQ(result, c.Result) << c.SQL;
  }
  EXPECT_EQ(TLogCapture::Count("SQLStep: Write Case. SQL Error: 19 - UNIQUE constraint failed"), 1);
  EXPECT_EQ(TLogCapture::Lines().size(), 1u);
}

TEST_F(StatementTest, PrepareErrorsAreLoggedWithTheStatement) {
  struct {
    const char* SQL;
    const char* Logged;
  } cases[] = {
      {"SELEC name FROM t",
       "ERROR   : 101 : Prepare: SELEC name FROM t. SQL Error: 1 - near \"SELEC\": syntax error"},
      {"SELECT x FROM Missing",
       "ERROR   : 101 : Prepare: SELECT x FROM Missing. SQL Error: 1 - no such table: Missing"},
  };
  for (const auto& c : cases) {
    TSQLStatement statement(c.SQL);
    TDBResult result = dbOK;
    EXPECT_FALSE(FDatabase.Prepare(FDB, statement, result));
    EXPECT_EQ(result, dbError);
    EXPECT_EQ(statement.Handle(), nullptr);
    EXPECT_TRUE(TLogCapture::Contains(c.Logged)) << c.Logged;
  }
}

TEST_F(StatementTest, NullConnectionIsNoData) {
  TSQLStatement statement("SELECT 1");
  TDBResult result = dbOK;
  EXPECT_FALSE(FDatabase.Prepare(nullptr, statement, result));
  EXPECT_EQ(result, dbNoData);
  EXPECT_TRUE(TLogCapture::Lines().empty());
}

TEST_F(StatementTest, BusyOnceThenFreeDeliversTheRowSilently) {
  TSQLStatement statement("SELECT name FROM t WHERE id=2");
  TDBResult result = dbError;
  ASSERT_TRUE(FDatabase.Prepare(FDB, statement, result));
  LockExclusively();
  TBusyProbe probe{FOther, true};
  sqlite3_busy_handler(FDB, &TBusyProbe::Handler, &probe);
  EXPECT_TRUE(FDatabase.StepRow(FDB, statement, "Busy Read", result));
  EXPECT_EQ(result, dbOK);
  EXPECT_EQ(statement.ColumnText(0), "two");
  EXPECT_EQ(probe.Calls, 1);
  EXPECT_TRUE(TLogCapture::Lines().empty());
}

TEST_F(StatementTest, BusyTwiceIsReportedAsBusy) {
  TSQLStatement statement("SELECT name FROM t WHERE id=2");
  TDBResult result = dbError;
  ASSERT_TRUE(FDatabase.Prepare(FDB, statement, result));
  LockExclusively();
  TBusyProbe probe{FOther, false};
  sqlite3_busy_handler(FDB, &TBusyProbe::Handler, &probe);
  EXPECT_FALSE(FDatabase.StepRow(FDB, statement, "Busy Read", result));
  EXPECT_EQ(result, dbBusy);
  EXPECT_EQ(probe.Calls, 2);  // the first step and its one retry
  EXPECT_EQ(
      TLogCapture::Count("ERROR   : 101 : SQLStep: Busy Read. SQL Error: 5 - database is locked"),
      1);
}

TEST_F(StatementTest, PrepareRetriesOnceWhenTheSchemaIsLocked) {
  for (bool release : {true, false}) {
    TLogCapture::Clear();
    sqlite3_close(FDB);
    sqlite3_close(FOther);
    FDB = Connect();  // a fresh connection must read the schema, which the lock keeps from it
    LockExclusively();
    TBusyProbe probe{FOther, release};
    sqlite3_busy_handler(FDB, &TBusyProbe::Handler, &probe);
    TSQLStatement statement("SELECT name FROM t");
    TDBResult result = dbError;
    EXPECT_EQ(FDatabase.Prepare(FDB, statement, result), release);
    EXPECT_EQ(result, release ? dbOK : dbBusy);
    EXPECT_EQ(TLogCapture::Count("Prepare: SELECT name FROM t. SQL Error: 5 - database is locked"),
              release ? 0 : 1);
    if (!release) sqlite3_exec(FOther, "COMMIT", nullptr, nullptr, nullptr);
  }
}

TEST_F(StatementTest, BlobsOfNoBytesGiveNoStream) {
  TSQLStatement statement("SELECT data FROM t ORDER BY id");
  TDBResult result = dbError;
  ASSERT_TRUE(FDatabase.Prepare(FDB, statement, result));
  ASSERT_TRUE(FDatabase.StepRow(FDB, statement, "Blob", result));
  auto bytes = statement.ColumnBlob(0);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(*bytes, (TMemoryStream{1, 2, 3}));
  ASSERT_TRUE(FDatabase.StepRow(FDB, statement, "Blob", result));
  EXPECT_EQ(statement.ColumnBlob(0), nullptr);  // x''
  ASSERT_TRUE(FDatabase.StepRow(FDB, statement, "Blob", result));
  EXPECT_EQ(statement.ColumnBlob(0), nullptr);  // NULL
}

TEST_F(StatementTest, BindingAndNullColumns) {
  TSQLStatement statement(
      "SELECT :Unbound IS NULL, typeof(:Empty), :Empty = '', :Int + 1, :Real * 2, NULL, NULL, "
      "NULL, :Text");
  TDBResult result = dbError;
  ASSERT_TRUE(FDatabase.Prepare(FDB, statement, result));
  // :Empty occurs twice and is one position: positions are 1 :Unbound, 2 :Empty, 3 :Int, ...
  statement.BindText(2, "");
  statement.BindInt(3, 41);
  statement.BindDouble(4, 1.25);
  statement.BindText(5, "Zoë");
  ASSERT_TRUE(FDatabase.StepRow(FDB, statement, "Binding", result));
  EXPECT_EQ(statement.ColumnInt(0), 1);
  EXPECT_EQ(statement.ColumnText(1), "text");
  EXPECT_EQ(statement.ColumnInt(2), 1);
  EXPECT_EQ(statement.ColumnInt(3), 42);
  EXPECT_EQ(statement.ColumnDouble(4), 2.5);
  EXPECT_EQ(statement.ColumnText(5), "");
  EXPECT_EQ(statement.ColumnInt(6), 0);
  EXPECT_EQ(statement.ColumnDouble(7), 0.0);
  EXPECT_EQ(statement.ColumnText(8), "Zoë");
}

TEST_F(StatementTest, ExecuteRetriesAndLogsItsCommandName) {
  TDBResult result = dbError;
  ASSERT_TRUE(FDatabase.BeginTransaction(FDB, result));
  EXPECT_EQ(result, dbOK);
  EXPECT_FALSE(FDatabase.BeginTransaction(FDB, result));
  EXPECT_EQ(result, dbError);
  EXPECT_EQ(TLogCapture::Count("ERROR   : 101 : SQLExecute: Begin Transaction. SQL Error: 1 - "
                               "cannot start a transaction within a transaction"),
            1);
  FDatabase.RollbackTransaction(FDB);
  EXPECT_NE(sqlite3_get_autocommit(FDB), 0);
  // Rolling back with no transaction open does nothing, and logs nothing.
  TLogCapture::Clear();
  FDatabase.RollbackTransaction(FDB);
  EXPECT_TRUE(TLogCapture::Lines().empty());
}

TEST_F(StatementTest, CommitThatFailsDoesNotKeepTheTransactionOpen) {
  sqlite3_busy_timeout(FDB, 0);
  TDBResult result = dbError;
  ASSERT_TRUE(FDatabase.BeginTransaction(FDB, result));
  ASSERT_EQ(FDatabase.Execute(FDB, "INSERT INTO t VALUES (9, 'nine', NULL)", "Insert"), SQLITE_OK);
  // A reader in a transaction of its own keeps the writer from committing.
  FOther = Connect();
  ASSERT_EQ(sqlite3_exec(FOther, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(FDatabase.CommitTransaction(FDB, result));
  EXPECT_EQ(result, dbBusy);
  EXPECT_TRUE(TLogCapture::Contains("SQLExecute: Commit Transaction. SQL Error: 5"));
  EXPECT_NE(sqlite3_get_autocommit(FDB), 0) << "the write lock is still held";
  sqlite3_exec(FOther, "COMMIT", nullptr, nullptr, nullptr);
  EXPECT_EQ(QueryInt(FFile, "SELECT count(*) FROM t WHERE id=9"), 0);
  // The connection can write again at once.
  ASSERT_TRUE(FDatabase.BeginTransaction(FDB, result));
  ASSERT_TRUE(FDatabase.CommitTransaction(FDB, result));
}

}  // namespace

}  // namespace ovix
