// One open database file: read connections that are read-only, kept and not shared, the write
// connection, and the freshness check that the server's caches rely on.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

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
    EXPECT_TRUE(freshness.Usable);  // one thread: nobody moves the epoch during a check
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
  const TFreshness b = Look(second);
  EXPECT_GT(b.Tag, a.Tag);
  // Nothing committed: both stay where they are.
  EXPECT_EQ(Look(first).Tag, b.Tag);
  EXPECT_EQ(Look(second).Tag, b.Tag);

  // A commit through the file's own write connection is one of the others' as well.
  {
    const auto writer = FFile->Write();
    ASSERT_EQ(writer.Connection().Execute("INSERT INTO t VALUES (3)", "Insert"), SQLITE_OK);
  }
  const TFreshness c = Look(first);
  EXPECT_GT(c.Tag, b.Tag);
  // The second connection sees the same commit and moves it once more; a cache built at c is
  // no longer current for it, since it cannot know the commit is the same.
  const TFreshness d = Look(second);
  EXPECT_GT(d.Tag, c.Tag);
  EXPECT_EQ(Look(first).Tag, d.Tag);

  // Another process's commit (here another connection of the test).
  ExecSQL(FFileName, "INSERT INTO t VALUES (4)");
  EXPECT_GT(Look(first).Tag, d.Tag);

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
  EXPECT_GT(Look(writer.Connection()).Tag, duringWrite.Tag);
}

TEST_F(DatabaseFileTest, OpeningAFileThatAnotherProgramHoldsWaitsForIt) {
  // Another program holds the file a moment, as the incubator software does while it writes: the
  // open waits for it within the busy time-out instead of failing at once.
  const std::string name = FDir.File("held.db");
  ExecSQL(name, "CREATE TABLE t (x);");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(name.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  const std::shared_ptr<TDatabaseFile> file = TDatabaseFile::Open(name, 5000);
  release.join();
  sqlite3_close(holder);
  EXPECT_NE(file, nullptr);
  EXPECT_TRUE(TLogCapture::Lines().empty()) << ::testing::PrintToString(TLogCapture::Lines());
  EXPECT_EQ(QueryText(name, "PRAGMA journal_mode"), "wal");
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

// ---- Answers from memory ----

// A file whose shared reads answer from its result cache, with values of every kind.
class ResultCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLogCapture::Install();
    TLogCapture::Clear();
    FFileName = FDir.File("kept.db");
    ExecSQL(FFileName,
            "CREATE TABLE v (k TEXT, n, t TEXT);"
            "INSERT INTO v VALUES ('a', 7, 'seven'), ('a', 2.5, '2.5'), ('a', '12abc', NULL),"
            "('a', x'00ff41', '1e3'), ('a', NULL, ''), ('a', 9007199254740993, ' 42 '),"
            "('b', 1, 'one');");
    FFile = TDatabaseFile::Open(FFileName, 1000);
    ASSERT_NE(FFile, nullptr);
    FFile->KeepResults();
  }

  // Everything each reader makes of every value of the rows, as one request reads them.
  using TRead = std::vector<std::string>;
  TRead ReadAll(std::string_view AKey, int ARowLimit = -1) {
    const TSharedReads request;
    const auto lease = FFile->Read();
    TSQLStatement statement =
        lease.Connection().GetCachedStatement("Read Values", "SELECT n, t FROM v WHERE k=:k");
    EXPECT_TRUE(statement.IsValid());
    statement.BindText(1, AKey);
    TRead read;
    while ((ARowLimit < 0 || static_cast<int>(read.size()) < ARowLimit * 3) &&
           statement.StepRow()) {
      for (int column = 0; column < 3; ++column) {  // column 2 does not exist
        // The type first: once a value was read as text, SQLite's type of it may change.
        std::vector<std::string> values;
        values.push_back(std::to_string(statement.ColumnType(column)));
        values.push_back(std::to_string(statement.ColumnInt(column)));
        values.push_back(std::to_string(statement.ColumnInt64(column)));
        values.push_back(std::to_string(statement.ColumnDouble(column)));
        values.push_back(statement.ColumnText(column));
        const auto blob = statement.ColumnBlob(column);
        values.push_back(blob ? std::string(blob->begin(), blob->end()) : "null");
        std::string cell;
        for (const std::string& value : values) cell.append(cell.empty() ? "" : "|").append(value);
        read.push_back(std::move(cell));
      }
    }
    if (ARowLimit < 0) {
      EXPECT_EQ(statement.Result(), dbNoData);
    }
    return read;
  }
  // Steps answered from memory so far (rows and ends of runs): one thread reads through one
  // pooled connection.
  std::uint64_t FromMemory() {
    const auto lease = FFile->Read();
    return lease.Connection().StepsFromMemory();
  }
  // The same straight from the file.
  TRead ReadFromFile(std::string_view AKey) {
    std::shared_ptr<TDatabaseFile> plain = TDatabaseFile::Open(FFileName, 1000);
    std::swap(plain, FFile);
    TRead read = ReadAll(AKey);
    std::swap(plain, FFile);
    return read;
  }

  TTempDir FDir;
  std::string FFileName;
  std::shared_ptr<TDatabaseFile> FFile;
};

TEST_F(ResultCacheTest, AnswersFromMemoryAreWhatTheFileGives) {
  const TRead file = ReadFromFile("a");
  ASSERT_EQ(file.size(), 6u * 3);
  EXPECT_EQ(FromMemory(), 0u);
  EXPECT_EQ(ReadAll("a"), file);  // read from the file and recorded
  EXPECT_EQ(FromMemory(), 0u);
  EXPECT_EQ(ReadAll("a"), file);  // from memory
  EXPECT_EQ(ReadAll("a"), file);
  EXPECT_EQ(FromMemory(), 2u * 7);  // six rows and the end, twice
  // Another binding is another entry.
  EXPECT_EQ(ReadAll("b"), ReadFromFile("b"));
  EXPECT_EQ(ReadAll("b").size(), 3u);
  EXPECT_EQ(FromMemory(), 2u * 7 + 2);
  // Outside a request's snapshot the file answers.
  {
    const auto lease = FFile->Read();
    TSQLStatement statement =
        lease.Connection().GetCachedStatement("Read Values", "SELECT n, t FROM v WHERE k=:k");
    statement.BindText(1, "a");
    EXPECT_TRUE(statement.StepRow());
  }
  EXPECT_EQ(FromMemory(), 2u * 7 + 2);
  EXPECT_TRUE(TLogCapture::Lines().empty());
}

TEST_F(ResultCacheTest, TheFirstRowsOfAnEarlyStopServeAsFarAsTheyGo) {
  const TRead file = ReadFromFile("a");
  EXPECT_EQ(ReadAll("a", 1), TRead(file.begin(), file.begin() + 3));
  EXPECT_EQ(ReadAll("a", 2), TRead(file.begin(), file.begin() + 6));  // one from memory
  EXPECT_EQ(FromMemory(), 1u);
  EXPECT_EQ(ReadAll("a"), file);  // two from memory, the rest from the file
  EXPECT_EQ(FromMemory(), 1u + 2);
  EXPECT_EQ(ReadAll("a"), file);  // all from memory
  EXPECT_EQ(FromMemory(), 1u + 2 + 7);
  // A run that has exactly the rows an early stop took is kept whole once it has run to its end.
  EXPECT_EQ(ReadAll("b", 1).size(), 3u);
  EXPECT_EQ(ReadAll("b").size(), 3u);  // one row from memory, then the end from the file
  EXPECT_EQ(ReadAll("b").size(), 3u);  // one row and the end from memory
  EXPECT_EQ(FromMemory(), 1u + 2 + 7 + 1 + 2);
}

TEST_F(ResultCacheTest, ACommitIsSeenByTheNextRequest) {
  const auto first = [this] { return ReadAll("b").at(0); };
  const std::string one = first();
  EXPECT_EQ(first(), one);
  const std::uint64_t hits = FromMemory();
  // Another program's commit.
  ExecSQL(FFileName, "UPDATE v SET n = 2 WHERE k = 'b'");
  const std::string two = first();
  EXPECT_NE(two, one);
  EXPECT_EQ(two.substr(0, 4), "1|2|");
  // A commit through the file's own write connection.
  {
    const auto writer = FFile->Write();
    ASSERT_EQ(writer.Connection().Execute("UPDATE v SET n = 3 WHERE k = 'b'", "Update"), SQLITE_OK);
  }
  EXPECT_EQ(first().substr(0, 4), "1|3|");
  EXPECT_EQ(FromMemory(), hits);  // neither came from memory
  EXPECT_EQ(first().substr(0, 4), "1|3|");
  EXPECT_EQ(FromMemory(), hits + 2);  // its row and its end
}

TEST_F(ResultCacheTest, ARequestSeesOneSnapshotAcrossItsStatements) {
  ReadAll("b");
  ReadAll("b");  // "b" is in memory now
  const TSharedReads request;
  const auto lease = FFile->Read();
  const auto count = [&] {
    TSQLStatement statement =
        lease.Connection().GetCachedStatement("Count", "SELECT count(*) FROM v");
    EXPECT_TRUE(statement.StepRow());
    return statement.ColumnInt(0);
  };
  EXPECT_EQ(count(), 7);
  ExecSQL(FFileName, "INSERT INTO v VALUES ('b', 5, 'five')");
  EXPECT_EQ(count(), 7);
  TSQLStatement b =
      lease.Connection().GetCachedStatement("Read Values", "SELECT n, t FROM v WHERE k=:k");
  b.BindText(1, "b");
  int rows = 0;
  while (b.StepRow()) ++rows;
  EXPECT_EQ(rows, 1);
}

TEST_F(ResultCacheTest, ResultsTooLargeToKeepAreReadFromTheFile) {
  ExecSQL(FFileName,
          "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 3000) "
          "INSERT INTO v SELECT 'big', i, printf('%0100d', i) FROM r;");
  const auto read = [this] {
    const TSharedReads request;
    const auto lease = FFile->Read();
    TSQLStatement statement = lease.Connection().GetCachedStatement(
        "Read Values", "SELECT n, t FROM v WHERE k=:k ORDER BY n DESC");
    statement.BindText(1, "big");
    std::int64_t sum = 0;
    int expected = 3000;
    while (statement.StepRow()) {
      EXPECT_EQ(statement.ColumnInt(0), expected);
      EXPECT_EQ(statement.ColumnText(1).size(), 100u);
      sum += statement.ColumnInt(0);
      --expected;
    }
    EXPECT_EQ(expected, 0);
    return sum;
  };
  EXPECT_EQ(read(), 3000 * 3001 / 2);
  EXPECT_EQ(read(), 3000 * 3001 / 2);
  EXPECT_EQ(FromMemory(), 0u);
}

TEST_F(ResultCacheTest, ReadersOnManyThreadsNeverMixTwoSnapshots) {
  // A writer moves an amount between two rows in one transaction after another; readers read
  // the two rows with two statements in one request, and must always find the same total.
  ExecSQL(FFileName,
          "CREATE TABLE account (id INTEGER, amount INTEGER);"
          "INSERT INTO account VALUES (1, 100), (2, 0);");
  FFile = TDatabaseFile::Open(FFileName, 2000);
  FFile->KeepResults();
  constexpr int kMoves = 300;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::atomic<std::uint64_t> hits{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const TSharedReads request;
        const auto lease = FFile->Read();
        const std::uint64_t hitsBefore = lease.Connection().StepsFromMemory();
        int total = 0;
        for (int id = 1; id <= 2; ++id) {
          TSQLStatement statement = lease.Connection().GetCachedStatement(
              "Read Amount", "SELECT amount FROM account WHERE id=:id");
          statement.BindInt(1, id);
          if (statement.StepRow()) total += statement.ColumnInt(0);
        }
        if (total != 100) torn.fetch_add(1);
        reads.fetch_add(1);
        hits.fetch_add(lease.Connection().StepsFromMemory() - hitsBefore);
      }
    });
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(FFileName.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 2000);
  for (int move = 1; move <= kMoves; ++move) {
    const std::string amount = std::to_string(move % 100);
    const std::string sql = "BEGIN; UPDATE account SET amount = " + amount +
                            " WHERE id = 1; UPDATE account SET amount = 100 - " + amount +
                            " WHERE id = 2; COMMIT;";
    if (move % 2 == 0) {  // this server's own writes
      const auto writer = FFile->Write();
      ASSERT_EQ(writer.Connection().Execute(sql, "Move"), SQLITE_OK);
    } else {
      ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
  }
  sqlite3_close(other);
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(hits.load(), 0u);
}

}  // namespace

}  // namespace ovix
