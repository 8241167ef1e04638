#include "OriginalsCopy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <string>

#include "TestFiles.h"

namespace ovix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void MakeDatabase(const fs::path& p, const std::string& value, bool wal) {
  fs::create_directories(p.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  std::string sql = std::string(wal ? "PRAGMA journal_mode=WAL;" : "") +
                    "CREATE TABLE T(V TEXT); INSERT INTO T VALUES('" + value + "');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::string ReadDatabase(const fs::path& p) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT V FROM T", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = FDir.Path() / "IncubexData";
    originals = FDir.Path() / "original";
    fs::create_directories(data);
  }

  TTempDir FDir{"restore"};
  fs::path data, originals;
};

TEST(RestoreFolders, OriginalsFolderIsBesideTheDataFolder) {
  struct Case {
    std::string path;
    fs::path data, originals;
  };
  const Case cases[] = {
      {"/srv/IncubexData/", "/srv/IncubexData", "/srv/original"},
      {"/srv/IncubexData", "/srv/IncubexData", "/srv/original"},
      {"/data/clinic/IncubexData//", "/data/clinic/IncubexData", "/data/clinic/original"},
      {"/IncubexData/", "/IncubexData", "/original"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestoreDataFolder(c.path), c.data) << c.path;
    EXPECT_EQ(RestoreOriginalsFolder(c.path), c.originals) << c.path;
  }
}

TEST_F(RestoreTest, CopiesMissingFilesKeepingSubfoldersAndTimes) {
  WriteFile(originals / "MainDB.fdb", "main");
  WriteFile(originals / "2021" / "7" / "D2021.01.01_S0001_I0001.pdb", "slide");
  const auto stats = CopyOriginals(originals, data);
  EXPECT_EQ(stats.Copied.size(), 2u);
  EXPECT_TRUE(stats.Failed.empty());
  EXPECT_EQ(ReadFile(data / "MainDB.fdb"), "main");
  EXPECT_EQ(ReadFile(data / "2021" / "7" / "D2021.01.01_S0001_I0001.pdb"), "slide");
  EXPECT_FALSE(fs::exists(data / "D2021.01.01_S0001_I0001.pdb"));
  EXPECT_EQ(fs::last_write_time(data / "MainDB.fdb"),
            fs::last_write_time(originals / "MainDB.fdb"));

  const auto again = CopyOriginals(originals, data);
  EXPECT_TRUE(again.Copied.empty());
  EXPECT_EQ(again.Unchanged.size(), 2u);
}

TEST_F(RestoreTest, AgeDifferenceDecidesInEitherDirection) {
  struct Case {
    const char* name;
    std::chrono::seconds targetOffset;
    bool replaced;
  };
  const Case cases[] = {
      {"older9", -9s, true},
      {"newer9", 9s, true},
      {"older8", -8s, false},
      {"newer8", 8s, false},
  };
  for (const auto& c : cases) {
    WriteFile(originals / c.name, "original");
    WriteFile(data / c.name, "changed");
    fs::last_write_time(data / c.name, fs::last_write_time(originals / c.name) + c.targetOffset);
  }
  CopyOriginals(originals, data);
  for (const auto& c : cases)
    EXPECT_EQ(ReadFile(data / c.name), c.replaced ? "original" : "changed") << c.name;
}

TEST_F(RestoreTest, RestoredDatabaseDropsTheOldJournal) {
  MakeDatabase(originals / "MainDB.fdb", "original", false);
  MakeDatabase(data / "MainDB.fdb", "changed", true);
  WriteFile(data / "MainDB.fdb-wal", "stale journal");
  WriteFile(data / "MainDB.fdb-shm", "stale index");
  fs::last_write_time(data / "MainDB.fdb", fs::last_write_time(originals / "MainDB.fdb") + 60s);

  const auto stats = CopyOriginals(originals, data);
  ASSERT_EQ(stats.Copied.size(), 1u);
  EXPECT_FALSE(fs::exists(data / "MainDB.fdb-wal"));
  EXPECT_FALSE(fs::exists(data / "MainDB.fdb-shm"));
  EXPECT_EQ(ReadDatabase(data / "MainDB.fdb"), "original");
}

TEST_F(RestoreTest, DatabaseHeldOpenElsewhereIsSkippedAndTheRestGoesOn) {
  MakeDatabase(originals / "MainDB.fdb", "original", false);
  MakeDatabase(data / "MainDB.fdb", "changed", true);
  WriteFile(originals / "PatientsDB.fdb", "patients");
  fs::last_write_time(data / "MainDB.fdb", fs::last_write_time(originals / "MainDB.fdb") + 60s);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((data / "MainDB.fdb").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT * FROM T", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto stats = CopyOriginals(originals, data);
  sqlite3_close(other);

  ASSERT_EQ(stats.Failed.size(), 1u);
  EXPECT_EQ(stats.Failed[0], fs::path("MainDB.fdb"));
  EXPECT_EQ(ReadDatabase(data / "MainDB.fdb"), "changed");
  EXPECT_EQ(ReadFile(data / "PatientsDB.fdb"), "patients");
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find(".restoring"), std::string::npos);
}

}  // namespace

}  // namespace ovix
