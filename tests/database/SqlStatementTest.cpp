// The statement layer: results of prepare, step and execute, the one immediate retry on a busy
// database, the log lines of failures, the column and bind conversions, and the statement cache
// of a connection.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Connection.h"
#include "DatabaseTesting.h"

namespace ovix {

using namespace dbtest;

namespace {

// Connections of the test's own, in rollback-journal mode, where a writer's exclusive lock also
// keeps readers out: that is how a busy database is made on purpose.
class StatementTest : public ::testing::Test {
 protected:
  // The database file is built before FDB opens it, because Connect passes no SQLITE_OPEN_CREATE
  // and so cannot open a file that is not there. The log starts empty, since several tests check
  // its total number of lines.
  void SetUp() override {
    TLogCapture::Install();
    TLogCapture::Clear();
    FFile = FDir.File("test.db");
    // The three rows give a blob with bytes, a blob of length zero and a NULL. Later tests count
    // on the ids 1 to 3 and on the total of three.
    ExecSQL(FFile,
            "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BLOB);"
            "INSERT INTO t VALUES (1, 'one', x'010203'), (2, 'two', x''), (3, 'three', NULL);");
    FDB = std::make_unique<TDBConnection>(Connect());
  }
  // sqlite3_close does nothing on a null pointer, so tests that never opened a second connection
  // need no special case. Closing a connection with a transaction still open rolls it back.
  void TearDown() override {
    FDB.reset();
    sqlite3_close(FOther);
  }
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value. A
  // failed open therefore marks the test as failed and still returns the handle.
  sqlite3* Connect() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(FFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    return db;
  }
  // A second connection that holds the exclusive lock until released.
  void LockExclusively() {
    // This overwrites FOther, so a handle already stored there has to be closed first, as the
    // schema test does in its loop.
    FOther = Connect();
    ASSERT_EQ(sqlite3_exec(FOther, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }

  TTempDir FDir;
  std::string FFile;
  std::unique_ptr<TDBConnection> FDB;
  sqlite3* FOther = nullptr;
};

// Gives up at once (so SQLite reports busy) and, when asked, lets the other connection go first,
// so that the immediate retry finds the database free.
struct TBusyProbe {
  sqlite3* Holder = nullptr;
  bool ReleaseOnFirstCall = false;
  int Calls = 0;
  // Returning 0 tells SQLite to stop waiting and to report SQLITE_BUSY. The COMMIT on the first
  // call therefore cannot rescue the attempt in progress; only a second attempt by the statement
  // layer finds the database free.
  static int Handler(void* AProbe, int) {
    auto* probe = static_cast<TBusyProbe*>(AProbe);
    if (++probe->Calls == 1 && probe->ReleaseOnFirstCall) {
      sqlite3_exec(probe->Holder, "COMMIT", nullptr, nullptr, nullptr);
    }
    return 0;
  }
};

// Row and Result are both listed because StepRow returns false for an empty result as well as for
// an error, and only Result tells the two apart.
struct TStepRowCase {
  const char* Label;
  const char* SQL;
  bool Row;
  TDBResult Result;
  const char* Logged;  // nullptr: nothing logged
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// shown as the raw bytes of the struct.
void PrintTo(const TStepRowCase& ACase, std::ostream* AOut) { *AOut << ACase.Label; }

class StepRowResults : public StatementTest, public ::testing::WithParamInterface<TStepRowCase> {};

TEST_P(StepRowResults, ResultAndLog) {
  const auto& c = GetParam();
  TSQLStatement statement = FDB->GetCachedStatement("Step Case", c.SQL);
  ASSERT_TRUE(statement.IsValid());
  // A good result before the step shows that a dbNoData or dbError seen below comes from StepRow
  // and not from the prepare.
  EXPECT_EQ(statement.Result(), dbOK);
  EXPECT_EQ(statement.StepRow(), c.Row);
  EXPECT_EQ(statement.Result(), c.Result);
  if (c.Logged) {
    EXPECT_TRUE(TLogCapture::Contains(c.Logged)) << c.Logged;
  } else {
    EXPECT_TRUE(TLogCapture::Lines().empty());
  }
}

// RuntimeError takes abs of -2^63, whose positive value is one above the largest 64-bit integer,
// so the statement prepares well and fails only when stepped. The labels become parts of test
// names, so they must hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Statement, StepRowResults,
    ::testing::Values(
        TStepRowCase{"Row", "SELECT name FROM t WHERE id=1", true, dbOK, nullptr},
        TStepRowCase{"NoRow", "SELECT name FROM t WHERE id=99", false, dbNoData, nullptr},
        TStepRowCase{"RuntimeError", "SELECT abs(-9223372036854775807 - 1)", false, dbError,
                     "ERROR   : 101 : SQLStep: Step Case. SQL Error: 1 - integer overflow"}),
    [](const auto& AInfo) { return AInfo.param.Label; });

// An UPDATE that matches no row still counts as completed. The SELECT gives false with dbOK, so
// false alone does not mean an error. The last INSERT fails because id 1 is already in the table.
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
    TSQLStatement statement = FDB->GetCachedStatement("Write Case", c.SQL);
    ASSERT_TRUE(statement.IsValid()) << c.SQL;
    EXPECT_EQ(statement.StepDone(), c.Done) << c.SQL;
    EXPECT_EQ(statement.Result(), c.Result) << c.SQL;
  }
  EXPECT_EQ(TLogCapture::Count("SQLStep: Write Case. SQL Error: 19 - UNIQUE constraint failed"), 1);
  // A total of one shows that the SELECT case logged nothing, although StepDone returned false for
  // it.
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
  // A failed prepare is logged with its SQL text and not with the name "Bad", whereas a failed
  // step is logged with the statement's name.
  for (const auto& c : cases) {
    TSQLStatement statement = FDB->GetCachedStatement("Bad", c.SQL);
    EXPECT_FALSE(statement.IsValid());
    EXPECT_EQ(statement.Result(), dbError);
    EXPECT_EQ(statement.Handle(), nullptr);
    // Nothing runs, and the failure is not logged a second time.
    EXPECT_FALSE(statement.StepRow());
    EXPECT_EQ(statement.Result(), dbError);
    EXPECT_TRUE(TLogCapture::Contains(c.Logged)) << c.Logged;
  }
  EXPECT_EQ(TLogCapture::Lines().size(), 2u);
  EXPECT_EQ(FDB->CachedStatementCount(), 0u);
}

// The statement is prepared before the lock is taken, so only the step meets it. The first attempt
// calls the handler, which commits the other connection and gives up; the retry then reads row 2.
// One handler call in all shows that the retry met no lock.
TEST_F(StatementTest, BusyOnceThenFreeDeliversTheRowSilently) {
  TSQLStatement statement = FDB->GetCachedStatement("Busy Read", "SELECT name FROM t WHERE id=2");
  ASSERT_TRUE(statement.IsValid());
  LockExclusively();
  TBusyProbe probe{FOther, true};
  sqlite3_busy_handler(FDB->Handle(), &TBusyProbe::Handler, &probe);
  EXPECT_TRUE(statement.StepRow());
  EXPECT_EQ(statement.Result(), dbOK);
  EXPECT_EQ(statement.ColumnText(0), "two");
  EXPECT_EQ(probe.Calls, 1);
  EXPECT_TRUE(TLogCapture::Lines().empty());
}

TEST_F(StatementTest, BusyTwiceIsReportedAsBusy) {
  TSQLStatement statement = FDB->GetCachedStatement("Busy Read", "SELECT name FROM t WHERE id=2");
  ASSERT_TRUE(statement.IsValid());
  LockExclusively();
  TBusyProbe probe{FOther, false};
  sqlite3_busy_handler(FDB->Handle(), &TBusyProbe::Handler, &probe);
  EXPECT_FALSE(statement.StepRow());
  EXPECT_EQ(statement.Result(), dbBusy);
  EXPECT_EQ(probe.Calls, 2);  // the first step and its one retry
  // Two failed attempts make one log line: the first busy result is kept quiet and only the final
  // one is reported.
  EXPECT_EQ(
      TLogCapture::Count("ERROR   : 101 : SQLStep: Busy Read. SQL Error: 5 - database is locked"),
      1);
}

TEST_F(StatementTest, PrepareRetriesOnceWhenTheSchemaIsLocked) {
  // The flag is also the expected outcome: with true the probe frees the lock and the retried
  // prepare succeeds, with false both attempts fail and the result is dbBusy.
  for (bool release : {true, false}) {
    TLogCapture::Clear();
    // Both connections of the previous turn go before new ones are made. In the first turn FOther
    // is still null, which sqlite3_close accepts.
    FDB.reset();
    sqlite3_close(FOther);
    // A fresh connection must read the schema, which the lock keeps from it.
    FDB = std::make_unique<TDBConnection>(Connect());
    LockExclusively();
    TBusyProbe probe{FOther, release};
    sqlite3_busy_handler(FDB->Handle(), &TBusyProbe::Handler, &probe);
    TSQLStatement statement = FDB->GetCachedStatement("Schema", "SELECT name FROM t");
    EXPECT_EQ(statement.IsValid(), release);
    EXPECT_EQ(statement.Result(), release ? dbOK : dbBusy);
    EXPECT_EQ(TLogCapture::Count("Prepare: SELECT name FROM t. SQL Error: 5 - database is locked"),
              release ? 0 : 1);
    // When the probe released the lock, the holder has already committed and has no transaction
    // left to end.
    if (!release) sqlite3_exec(FOther, "COMMIT", nullptr, nullptr, nullptr);
  }
}

// SQLite hands out a null pointer for a zero-length blob as well as for NULL, so a caller of
// ColumnBlob cannot tell rows 2 and 3 apart and must check for null before using the stream.
TEST_F(StatementTest, BlobsOfNoBytesGiveNoStream) {
  TSQLStatement statement = FDB->GetCachedStatement("Blob", "SELECT data FROM t ORDER BY id");
  ASSERT_TRUE(statement.IsValid());
  ASSERT_TRUE(statement.StepRow());
  auto bytes = statement.ColumnBlob(0);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(*bytes, (TMemoryStream{1, 2, 3}));
  ASSERT_TRUE(statement.StepRow());
  EXPECT_EQ(statement.ColumnBlob(0), nullptr);  // x''
  ASSERT_TRUE(statement.StepRow());
  EXPECT_EQ(statement.ColumnBlob(0), nullptr);  // NULL
}

TEST_F(StatementTest, BindingAndNullColumns) {
  // Binding positions count from 1 and columns from 0. The typeof column shows that an empty
  // string is bound as text and not as NULL, while the parameter never bound reads as NULL.
  TSQLStatement statement = FDB->GetCachedStatement(
      "Binding",
      "SELECT :Unbound IS NULL, typeof(:Empty), :Empty = '', :Int + 1, :Real * 2, NULL, NULL, "
      "NULL, :Text");
  ASSERT_TRUE(statement.IsValid());
  // :Empty occurs twice and is one position: positions are 1 :Unbound, 2 :Empty, 3 :Int, ...
  statement.BindText(2, "");
  statement.BindInt(3, 41);
  statement.BindDouble(4, 1.25);
  statement.BindText(5, "Zoë");
  ASSERT_TRUE(statement.StepRow());
  EXPECT_EQ(statement.ColumnInt(0), 1);
  EXPECT_EQ(statement.ColumnText(1), "text");
  EXPECT_EQ(statement.ColumnInt(2), 1);
  EXPECT_EQ(statement.ColumnInt(3), 42);
  // 1.25 and 2.5 have exact binary forms, so comparing for equality is sound here.
  EXPECT_EQ(statement.ColumnDouble(4), 2.5);
  // The three NULL columns come back as each type's empty value: "", 0 and 0.0.
  EXPECT_EQ(statement.ColumnText(5), "");
  EXPECT_EQ(statement.ColumnInt(6), 0);
  EXPECT_EQ(statement.ColumnDouble(7), 0.0);
  EXPECT_EQ(statement.ColumnText(8), "Zoë");
}

TEST_F(StatementTest, ExecuteRetriesAndLogsItsCommandName) {
  // Starting from dbError shows that a successful BeginTransaction sets the result itself.
  TDBResult result = dbError;
  ASSERT_TRUE(FDB->BeginTransaction(result));
  EXPECT_EQ(result, dbOK);
  EXPECT_FALSE(FDB->BeginTransaction(result));
  EXPECT_EQ(result, dbError);
  EXPECT_EQ(TLogCapture::Count("ERROR   : 101 : SQLExecute: Begin Transaction. SQL Error: 1 - "
                               "cannot start a transaction within a transaction"),
            1);
  FDB->RollbackTransaction();
  // SQLite's autocommit flag is nonzero exactly when no transaction is open, so this shows that
  // the refused second begin left just one transaction to roll back.
  EXPECT_NE(sqlite3_get_autocommit(FDB->Handle()), 0);
  // Rolling back with no transaction open does nothing, and logs nothing.
  TLogCapture::Clear();
  FDB->RollbackTransaction();
  EXPECT_TRUE(TLogCapture::Lines().empty());
}

TEST_F(StatementTest, CommitThatFailsDoesNotKeepTheTransactionOpen) {
  // A timeout of 0 removes any busy handler, so the blocked commit fails without waiting.
  sqlite3_busy_timeout(FDB->Handle(), 0);
  TDBResult result = dbError;
  ASSERT_TRUE(FDB->BeginTransaction(result));
  ASSERT_EQ(FDB->Execute("INSERT INTO t VALUES (9, 'nine', NULL)", "Insert"), SQLITE_OK);
  // A reader in a transaction of its own keeps the writer from committing.
  FOther = Connect();
  // The SELECT inside BEGIN leaves the reader holding a shared lock after it has finished. In
  // rollback-journal mode a commit needs the exclusive lock, which that shared lock prevents.
  ASSERT_EQ(sqlite3_exec(FOther, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(FDB->CommitTransaction(result));
  EXPECT_EQ(result, dbBusy);
  EXPECT_TRUE(TLogCapture::Contains("SQLExecute: Commit Transaction. SQL Error: 5"));
  // SQLite itself leaves a transaction open when its COMMIT is busy. CommitTransaction has to roll
  // it back, which is why row 9 is gone afterwards and a new transaction can begin.
  EXPECT_NE(sqlite3_get_autocommit(FDB->Handle()), 0) << "the write lock is still held";
  sqlite3_exec(FOther, "COMMIT", nullptr, nullptr, nullptr);
  EXPECT_EQ(QueryInt(FFile, "SELECT count(*) FROM t WHERE id=9"), 0);
  // The connection can write again at once.
  ASSERT_TRUE(FDB->BeginTransaction(result));
  ASSERT_TRUE(FDB->CommitTransaction(result));
}

// ---- The statement cache ----

TEST_F(StatementTest, CachedStatementIsReusedWithItsBindingsCleared) {
  const char* sql = "SELECT name, :Maybe IS NULL FROM t WHERE id=:Id";
  sqlite3_stmt* first = nullptr;
  {
    TSQLStatement statement = FDB->GetCachedStatement("Cached", sql);
    first = statement.Handle();
    statement.BindText(1, "set");  // :Maybe comes first in the text
    statement.BindInt(2, 1);
    ASSERT_TRUE(statement.StepRow());
    EXPECT_EQ(statement.ColumnText(0), "one");
    EXPECT_EQ(statement.ColumnInt(1), 0);
    // Left with a row pending: handing it back must end its read.
  }
  // Nonzero would mean that the statement was stepped and not reset. The raw handle can still be
  // asked after the scope because the cache keeps the statement prepared.
  EXPECT_EQ(sqlite3_stmt_busy(first), 0);
  TSQLStatement again = FDB->GetCachedStatement("Cached", sql);
  EXPECT_EQ(again.Handle(), first);  // prepared once
  again.BindInt(2, 3);               // :Maybe left unbound this time
  ASSERT_TRUE(again.StepRow());
  EXPECT_EQ(again.ColumnText(0), "three");
  // Resetting a statement in SQLite keeps its bindings, so they have to be cleared separately.
  // Otherwise "set" from the first use would still be bound here and the column would give 0.
  EXPECT_EQ(again.ColumnInt(1), 1) << "the first use's binding was left behind";
  EXPECT_EQ(FDB->CachedStatementCount(), 1u);
}

TEST_F(StatementTest, NestedUseOfTheSameSQLGetsAStatementOfItsOwn) {
  const char* sql = "SELECT id FROM t ORDER BY id";
  TSQLStatement outer = FDB->GetCachedStatement("Outer", sql);
  ASSERT_TRUE(outer.StepRow());
  EXPECT_EQ(outer.ColumnInt(0), 1);
  {
    TSQLStatement inner = FDB->GetCachedStatement("Inner", sql);
    ASSERT_TRUE(inner.IsValid());
    // With a shared handle the inner loop would move the outer read along and run it to its end.
    EXPECT_NE(inner.Handle(), outer.Handle());
    int rows = 0;
    while (inner.StepRow()) ++rows;
    EXPECT_EQ(rows, 3);
  }
  // The outer use goes on where it was.
  ASSERT_TRUE(outer.StepRow());
  EXPECT_EQ(outer.ColumnInt(0), 2);
  // The extra statement made for the nested use is not added to the cache, which holds one entry
  // for this text.
  EXPECT_EQ(FDB->CachedStatementCount(), 1u);
}

TEST_F(StatementTest, FailedPrepareIsTriedAgainOnTheNextUse) {
  const char* sql = "SELECT x FROM Later";
  EXPECT_FALSE(FDB->GetCachedStatement("Later", sql).IsValid());
  // Another connection creates the table, so the second prepare has to compile the text again and
  // see the changed schema; a remembered failure would keep it invalid.
  ExecSQL(FFile, "CREATE TABLE Later (x); INSERT INTO Later VALUES (7);");
  TSQLStatement statement = FDB->GetCachedStatement("Later", sql);
  ASSERT_TRUE(statement.IsValid());
  ASSERT_TRUE(statement.StepRow());
  EXPECT_EQ(statement.ColumnInt(0), 7);
}

TEST_F(StatementTest, FailedBindIsLoggedAndFailsTheStep) {
  TSQLStatement statement = FDB->GetCachedStatement("Bind Case", "SELECT name FROM t WHERE id=?1");
  EXPECT_FALSE(statement.BindInt(2, 1));  // no such parameter
  EXPECT_EQ(statement.Result(), dbError);
  // Without the failed bind this step would run with ?1 as NULL, match no row and give dbNoData.
  // The error must stay, so that a wrong bind is not mistaken for an empty result.
  EXPECT_FALSE(statement.StepRow());
  EXPECT_EQ(statement.Result(), dbError);
  EXPECT_TRUE(TLogCapture::Contains(
      "ERROR   : 101 : SQLBind: Bind Case parameter 2. SQL Error: 25 - column index out of range"));
  EXPECT_EQ(TLogCapture::Lines().size(), 1u);
}

TEST_F(StatementTest, QuietStatementsLogNothing) {
  // A quiet statement still reports its failures through IsValid and Result; only the log lines
  // are left out, for prepare and step alike.
  EXPECT_FALSE(FDB->GetQuietStatement("SELECT x FROM Missing").IsValid());
  TSQLStatement failing = FDB->GetQuietStatement("SELECT abs(-9223372036854775807 - 1)");
  EXPECT_FALSE(failing.StepRow());
  EXPECT_EQ(failing.Result(), dbError);
  EXPECT_TRUE(TLogCapture::Lines().empty());
}

TEST_F(StatementTest, ReadTransactionKeepsOneSnapshot) {
  sqlite3* writer = Connect();
  // WAL lets the writer commit while a read transaction is open. In rollback-journal mode the open
  // read would block the insert.
  ASSERT_EQ(sqlite3_exec(FDB->Handle(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The statement goes back to the cache at the end of each call, so the snapshot between calls is
  // held by the transaction and not by a pending read. A failed step gives -1, which no count can
  // equal.
  auto count = [this] {
    TSQLStatement statement = FDB->GetCachedStatement("Count", "SELECT count(*) FROM t");
    return statement.StepRow() ? statement.ColumnInt(0) : -1;
  };
  {
    const TReadTransaction snapshot(*FDB);
    // Counting before the insert makes sure that the snapshot is in place when the writer commits.
    EXPECT_EQ(count(), 3);
    ASSERT_EQ(
        sqlite3_exec(writer, "INSERT INTO t VALUES (8, 'eight', NULL)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(count(), 3);
    EXPECT_TRUE(FDB->InTransaction());
  }
  EXPECT_FALSE(FDB->InTransaction());
  EXPECT_EQ(count(), 4);
  sqlite3_close(writer);
}

}  // namespace

}  // namespace ovix
