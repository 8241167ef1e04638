// One open database file: read connections that are read-only, kept and not shared, the write
// connection, and the freshness check that the server's caches rely on.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "DatabaseFile.h"
#include "DatabaseTesting.h"

namespace ovix {

using namespace dbtest;

namespace {

class DatabaseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLogCapture::Install();
    TLogCapture::Clear();
    FFileName = FDir.File("file.db");
    ExecSQL(FFileName, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    FFile = TDatabaseFile::Open(FFileName, 1000);
    ASSERT_NE(FFile, nullptr);
  }
  static bool ReadOnly(const TDBConnection& AConnection) {
    return sqlite3_db_readonly(AConnection.Handle(), "main") == 1;
  }
  // The freshness one read transaction of the connection sees.
  TFreshness Look(TDBConnection& AConnection) {
    const TReadTransaction snapshot(AConnection);
    TFreshness freshness;
    TDBResult result = dbError;
    EXPECT_TRUE(FFile->CheckFreshness(AConnection, "Look", freshness, result));
    EXPECT_EQ(result, dbOK);
    return freshness;
  }

  TTempDir FDir;
  std::string FFileName;
  std::shared_ptr<TDatabaseFile> FFile;
};

TEST_F(DatabaseFileTest, ReadersGetReadOnlyConnectionsOfTheirOwnThatAreKept) {
  {
    const auto first = FFile->Read();
    const auto second = FFile->Read();
    EXPECT_NE(&first.Connection(), &second.Connection());
    EXPECT_TRUE(ReadOnly(first.Connection()));
    EXPECT_TRUE(ReadOnly(second.Connection()));
    // SQLite refuses to write through them.
    EXPECT_EQ(sqlite3_exec(first.Connection().Handle(), "INSERT INTO t VALUES (2)", nullptr,
                           nullptr, nullptr),
              SQLITE_READONLY);
  }
  EXPECT_EQ(FFile->ReadConnectionsOpened(), 2);
  for (int i = 0; i < 5; ++i) {
    const auto lease = FFile->Read();
    TSQLStatement statement = lease.Connection().GetCachedStatement("Read", "SELECT x FROM t");
    ASSERT_TRUE(statement.StepRow());
  }
  EXPECT_EQ(FFile->ReadConnectionsOpened(), 2);  // handed back and used again
  const auto writer = FFile->Write();
  EXPECT_FALSE(ReadOnly(writer.Connection()));
  EXPECT_EQ(QueryText(FFileName, "PRAGMA journal_mode"), "wal");
}

TEST_F(DatabaseFileTest, ALeaseEndsATransactionLeftOpen) {
  TDBConnection* connection = nullptr;
  {
    const auto lease = FFile->Read();
    connection = &lease.Connection();
    ASSERT_EQ(
        sqlite3_exec(connection->Handle(), "BEGIN; SELECT x FROM t;", nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_TRUE(connection->InTransaction());
  }
  const auto again = FFile->Read();
  ASSERT_EQ(&again.Connection(), connection);
  EXPECT_FALSE(again.Connection().InTransaction());
}

TEST_F(DatabaseFileTest, SharedReadsSeeOneSnapshotAndEndWithTheirScope) {
  const auto count = [](const TDatabaseFile::TReadLease& ALease) {
    TSQLStatement statement =
        ALease.Connection().GetCachedStatement("Count", "SELECT count(*) FROM t");
    EXPECT_TRUE(statement.StepRow());
    return statement.ColumnInt(0);
  };
  TDBConnection* shared = nullptr;
  {
    const TSharedReads reads;
    const TSharedReads inner;  // nested: changes nothing
    {
      const auto first = FFile->Read();
      shared = &first.Connection();
      EXPECT_EQ(count(first), 1);
    }
    ExecSQL(FFileName, "INSERT INTO t VALUES (2)");  // another program writes meanwhile
    const auto second = FFile->Read();
    EXPECT_EQ(&second.Connection(), shared);
    EXPECT_TRUE(second.Connection().InTransaction());
    EXPECT_EQ(count(second), 1);  // still the snapshot of the first read
    // Another thread has no part in this thread's snapshot.
    std::thread([&] {
      const auto other = FFile->Read();
      EXPECT_NE(&other.Connection(), shared);
      EXPECT_EQ(count(other), 2);
    }).join();
  }
  // The scope ended: the connection is back in the pool without its transaction.
  const auto after = FFile->Read();
  EXPECT_EQ(&after.Connection(), shared);
  EXPECT_FALSE(after.Connection().InTransaction());
  EXPECT_EQ(count(after), 2);
  EXPECT_EQ(FFile->ReadConnectionsOpened(), 2);
}

TEST_F(DatabaseFileTest, SharedReadsKeepAFileOpenUntilTheyEnd) {
  {
    const TSharedReads reads;
    {
      const auto lease = FFile->Read();
      EXPECT_TRUE(lease.Connection().GetCachedStatement("Read", "SELECT x FROM t").StepRow());
    }
    FFile.reset();  // the server closes the file (idle closing) while the request still reads
  }
  // The scope gave the connection back and closed the file last: nothing is left open on it.
  EXPECT_NO_THROW(std::filesystem::remove(FFileName));
  EXPECT_FALSE(std::filesystem::exists(FFileName + "-wal"));
}

TEST_F(DatabaseFileTest, WithoutANewReadConnectionTheWriteConnectionServes) {
  TDBConnection* writer = nullptr;
  {
    const auto lease = FFile->Write();
    writer = &lease.Connection();
    // In use before, as the file of a slide that is being looked at.
    TSQLStatement statement = writer->GetCachedStatement("Read", "SELECT x FROM t");
    ASSERT_TRUE(statement.StepRow());
  }
  // The file is gone from its folder: the open write connection still reads it.
  std::error_code ec;
  std::filesystem::remove(FFileName, ec);
  if (ec) GTEST_SKIP() << "this system keeps a file that is open: " << ec.message();
  const auto lease = FFile->Read();
  EXPECT_EQ(&lease.Connection(), writer);
  TSQLStatement statement = lease.Connection().GetCachedStatement("Read", "SELECT x FROM t");
  ASSERT_TRUE(statement.StepRow());
  EXPECT_EQ(statement.ColumnInt(0), 1);
  EXPECT_TRUE(TLogCapture::Lines().empty());
}

TEST_F(DatabaseFileTest, FreshnessMovesOnlyWithCommitsOfOthers) {
  auto firstLease = FFile->Read();
  auto secondLease = FFile->Read();
  TDBConnection& first = firstLease.Connection();
  TDBConnection& second = secondLease.Connection();

  // A connection's first look always counts as a change.
  const TFreshness a = Look(first);
  EXPECT_EQ(a.BuildTag, a.Current);
  const TFreshness b = Look(second);
  EXPECT_GT(b.Current, a.Current);
  // Nothing committed: both stay where they are.
  EXPECT_EQ(Look(first).Current, b.Current);
  EXPECT_EQ(Look(second).Current, b.Current);

  // A commit through the file's own write connection is one of the others' as well.
  {
    const auto writer = FFile->Write();
    ASSERT_EQ(writer.Connection().Execute("INSERT INTO t VALUES (3)", "Insert"), SQLITE_OK);
  }
  const TFreshness c = Look(first);
  EXPECT_GT(c.Current, b.Current);
  EXPECT_EQ(c.BuildTag, c.Current);  // nobody else moved it meanwhile
  // The second connection sees the same commit and moves it once more; a cache built at c is
  // no longer current for it, since it cannot know the commit is the same.
  const TFreshness d = Look(second);
  EXPECT_GT(d.Current, c.Current);
  EXPECT_EQ(Look(first).Current, d.Current);

  // Another process's commit (here another connection of the test).
  ExecSQL(FFileName, "INSERT INTO t VALUES (4)");
  EXPECT_GT(Look(first).Current, d.Current);

  // The write connection does not see its own commits in its data version; the end of its
  // lease tells the caches instead.
  TFreshness duringWrite;
  {
    const auto writer = FFile->Write();
    Look(writer.Connection());
    ASSERT_EQ(writer.Connection().Execute("INSERT INTO t VALUES (5)", "Insert"), SQLITE_OK);
    duringWrite = Look(writer.Connection());
  }
  const auto writer = FFile->Write();
  EXPECT_GT(Look(writer.Connection()).Current, duringWrite.Current);
}

TEST_F(DatabaseFileTest, FreshnessOfABusyFileFailsAsTheQuerysStep) {
  // A file left in rollback-journal mode, held exclusively by another connection: the check is
  // the query's first step and reports as that step would.
  const std::string name = FDir.File("locked.db");
  ExecSQL(name, "CREATE TABLE t (x);");
  sqlite3* handle = nullptr;
  ASSERT_TRUE(OpenReadConnection(handle, name, 0));
  TDBConnection reader(handle);
  TFreshness freshness;
  TDBResult result = dbError;
  ASSERT_TRUE(FFile->CheckFreshness(reader, "Lookup Something", freshness, result));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(name.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(FFile->CheckFreshness(reader, "Lookup Something", freshness, result));
  EXPECT_EQ(result, dbBusy);
  EXPECT_EQ(TLogCapture::Count(
                "ERROR   : 101 : SQLStep: Lookup Something. SQL Error: 5 - database is locked"),
            1);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

}  // namespace

}  // namespace ovix
