// Opening the installation: which files must exist, what is logged, the score file's fallback
// name, the server's own TreatmentID table, and the connection set-up of every opened file.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <filesystem>
#include <fstream>

#include "DatabaseTesting.h"

namespace ovix {

using namespace dbtest;

namespace {

// Runs TOvixDatabase against installation files made in a temporary folder and checks the returned
// TDBResult, the captured general log and the files on disk. The fixture supplies the folder and
// one database that each test opens itself, so files can be removed or damaged before Open().
// Tests that need several attempts or a controlled lifetime build their own TOvixDatabase. The log
// capture is static, so lines pile up until Clear(), which matters wherever a test takes a second
// step. The two tests at the end check number functions and use no installation.
class DatabaseSetTest : public TInstallationTest {};

TEST_F(DatabaseSetTest, InitializeByFilesPresent) {
  struct {
    const char* Label;
    const char* Remove;  // file removed before Initialize, nullptr for none
    // The main and patients files are required, and their absence shows only in this result, not
    // in the log. A missing ongoing file is logged but tolerated; a missing score file passes
    // silently.
    TDBResult Result;
    const char* Logged;
  } cases[] = {
      {"complete", nullptr, dbOK, nullptr},
      {"no main", "MainDB.fdb", dbNoData, nullptr},
      {"no patients", "PatientsDB.fdb", dbNoData, nullptr},
      {"no ongoing", "OngoingDB.fdb", dbOK, "ERROR   : 101 : Database file does not exist: "},
      {"no score", "OxaScoresDB.fdb", dbOK, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TTempDir dir;
    MakeInstallation(dir.Path());
    if (c.Remove) std::filesystem::remove(dir.File(c.Remove));
    // Without this, the error logged by "no ongoing" would still be there when "no score" expects
    // an empty log.
    TLogCapture::Clear();
    TOvixDatabase database;
    EXPECT_EQ(database.Initialize(dir.Path().string(), {}, 1000), c.Result);
    EXPECT_EQ(database.IsInitialized(), c.Result == dbOK);
    if (c.Logged) {
      EXPECT_TRUE(TLogCapture::Contains(std::string(c.Logged) + dir.File(c.Remove)));
    } else {
      EXPECT_TRUE(TLogCapture::Lines().empty());
    }
    if (c.Result == dbNoData) continue;
    // What a missing ongoing or score file means for the queries on it.
    TInstrumentList instruments;
    // The std::string makes == compare text instead of pointers, and the "" stands in for nullptr,
    // from which no string may be built.
    EXPECT_EQ(database.GetInstruments(instruments),
              std::string(c.Remove ? c.Remove : "") == "OngoingDB.fdb" ? dbNoData : dbOK);
    TOxaScoreList scores;
    EXPECT_EQ(database.GetOxaScores(scores), dbNoData);  // no score rows, or no score file
  }
}

TEST_F(DatabaseSetTest, DataFolderWithOrWithoutTrailingDelimiter) {
  for (const std::string& path : {FDir.Path().string(), FDir.Path().string() + PathDelimiter()}) {
    // A new object for each spelling, because an initialized one ignores a second Initialize.
    TOvixDatabase database;
    ASSERT_EQ(database.Initialize(path, {}, 1000), dbOK) << path;
    EXPECT_EQ(database.MainDBFileName(), FDir.File("MainDB.fdb"));
    EXPECT_EQ(database.PatientsDBFileName(), FDir.File("PatientsDB.fdb"));
    EXPECT_EQ(database.OngoingDBFileName(), FDir.File("OngoingDB.fdb"));
  }
}

TEST_F(DatabaseSetTest, FileThatIsNoDatabaseFailsInitialization) {
  // The file still exists, so the outcome is dbError rather than the dbNoData of a missing file.
  // SQLite reads the header only when a statement needs it, so the failure surfaces at the WAL
  // step and not at opening.
  std::ofstream(MainFile(), std::ios::trunc) << "this is not a database file, just some text....";
  EXPECT_EQ(Open(), dbError);
  EXPECT_FALSE(FDatabase.IsInitialized());
  EXPECT_TRUE(TLogCapture::Contains("Could not set WAL mode for " + MainFile() +
                                    ". SQL Error: 26 - file is not a database"));
  // A later attempt repeats the whole procedure and succeeds once the file is good again.
  std::filesystem::remove(MainFile());
  MakeMainDB(MainFile());
  EXPECT_EQ(Open(), dbOK);
}

TEST_F(DatabaseSetTest, SecondInitializeAfterSuccessDoesNothing) {
  ASSERT_EQ(Open(), dbOK);
  std::error_code ec;
  std::filesystem::remove(MainFile(), ec);  // Windows keeps a file that is open
  // Neither this folder nor its files exist, so a real second attempt could not return dbOK; the
  // unchanged DataPath confirms that the arguments were ignored.
  EXPECT_EQ(FDatabase.Initialize(FDir.Path().string() + "/elsewhere", {}, 5), dbOK);
  EXPECT_EQ(FDatabase.DataPath(), FDir.Path().string() + PathDelimiter());
}

TEST_F(DatabaseSetTest, CreatesTheTreatmentIDTableAndIndex) {
  ASSERT_EQ(Open(), dbOK);
  // sqlite_master keeps the column list as it was written, so this pins names, types and order.
  EXPECT_EQ(QueryText(PatientsFile(), "SELECT sql FROM sqlite_master WHERE name='TreatmentID'"),
            "CREATE TABLE TreatmentID (TreatmentIDx Text, PatientIDx Text, TreatmentName Text, "
            "Created Real)");
  EXPECT_EQ(QueryInt(PatientsFile(),
                     "SELECT count(*) FROM sqlite_master WHERE type='index' AND "
                     "name='Idx_TreatmentID' AND tbl_name='TreatmentID'"),
            1);
}

TEST_F(DatabaseSetTest, TreatmentIDTableThatCannotBeMadeFailsInitialization) {
  // A view of that name stands where the table should be.
  ExecSQL(PatientsFile(), "CREATE VIEW TreatmentID AS SELECT 1 AS x;");
  // SQLite refuses to index a view, which is why the logged failure names the index; the text
  // after the error code is left unchecked.
  EXPECT_EQ(Open(), dbError);
  EXPECT_TRUE(
      TLogCapture::Contains("Could not create index on TreatmentID table. SQL Error: 1 - "));
}

TEST_F(DatabaseSetTest, OpenedFilesAreInWALMode) {
  ASSERT_EQ(Open(), dbOK);
  for (const auto& file : {MainFile(), PatientsFile(), OngoingFile()}) {
    // WAL mode is stored in the database file, so a separate connection can read it back.
    EXPECT_EQ(QueryText(file, "PRAGMA journal_mode"), "wal") << file;
  }
}

TEST_F(DatabaseSetTest, OpenDBNeverCreatesAFile) {
  // A non-null start value proves that a failed OpenDB resets the handle; the pointer is never
  // dereferenced here.
  sqlite3* db = reinterpret_cast<sqlite3*>(1);
  EXPECT_FALSE(FDatabase.OpenDB(db, FDir.File("Missing.fdb"), 100));
  EXPECT_EQ(db, nullptr);
  EXPECT_FALSE(std::filesystem::exists(FDir.File("Missing.fdb")));
  EXPECT_TRUE(TLogCapture::Contains("ERROR   : 101 : Database file does not exist: " +
                                    FDir.File("Missing.fdb")));
}

TEST_F(DatabaseSetTest, ScoreFileFallsBackToTheSecondName) {
  ASSERT_EQ(Open(), dbOK);
  const std::string ulo = FDir.File("UloScoresDB.fdb");
  // Renamed after Open(), so the name has to be looked up at the time of use and not remembered
  // from Initialize.
  std::filesystem::rename(ScoreFile(), ulo);
  ExecSQL(ulo, "INSERT INTO Scores VALUES ('D2019.05.14_S0123_I004', 2, 0.5, 100, 'v1', 44197.5)");
  EXPECT_EQ(FDatabase.ScoreDBFileName(), ulo);
  TOxaScoreList scores;
  EXPECT_EQ(FDatabase.GetOxaScores(scores), dbOK);
  EXPECT_EQ(scores.size(), 1u);

  std::filesystem::remove(ulo);
  TLogCapture::Clear();
  scores.clear();
  // An empty score table gives the same dbNoData, so the log lines are what tell a missing file
  // apart. With both names gone, the second one is reported.
  EXPECT_EQ(FDatabase.GetOxaScores(scores), dbNoData);
  EXPECT_TRUE(TLogCapture::Contains("Database file does not exist: " + ulo));
  EXPECT_TRUE(TLogCapture::Contains("ERROR   : 101 : Could not open db: " + ulo));
}

TEST_F(DatabaseSetTest, CloseThatFailsWarnsAndStillClearsTheHandle) {
  sqlite3* db = nullptr;
  ASSERT_TRUE(FDatabase.OpenDB(db, MainFile(), 100));
  sqlite3_stmt* open = nullptr;
  // A statement not yet finalized makes the close return 5 (SQLITE_BUSY).
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 1", -1, &open, nullptr), SQLITE_OK);
  FDatabase.CloseDB(db);
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(TLogCapture::Contains("WARNING : 203 : Problem while closing DB: 5"));
  sqlite3_finalize(open);  // the connection goes with its last statement
}

TEST_F(DatabaseSetTest, InstanceIsCreatedOnceAndFreshAfterFree) {
  TOvixDatabase* first = TOvixDatabase::Instance();
  EXPECT_EQ(TOvixDatabase::Instance(), first);
  ASSERT_EQ(first->Initialize(FDir.Path().string(), {}, 100), dbOK);
  TOvixDatabase::FreeInstance();
  // The new object is recognized by its state and not by its address, which the allocator may hand
  // out again.
  EXPECT_FALSE(TOvixDatabase::Instance()->IsInitialized());
  TOvixDatabase::FreeInstance();
}

// A reading request looks each file up once and keeps it for its own queries; it must let go
// when it ends, or a file closed (the database freed, as the restore does) would stay open.
TEST_F(DatabaseSetTest, AReadingRequestHoldsItsFilesOnlyUntilItEnds) {
  const std::vector<std::string> wals = {MainFile() + "-wal", PatientsFile() + "-wal",
                                         OngoingFile() + "-wal"};
  {
    // A local database, so that its connections close with the block. FDatabase stays unopened in
    // this test, since its connections would keep the logs alive.
    TOvixDatabase database;
    ASSERT_EQ(database.Initialize(FDir.Path().string(), {}, 1000), dbOK);
    {
      const TSharedReads request;
      TPatientList patients;
      // The result may be dbNoData; the queries only have to reach their files.
      EXPECT_NE(database.GetPatients(patients), dbError);
      TDateTime fertilization = 0;
      EXPECT_NE(database.GetFertilizationTime("D2000.01.01_S0001_I0001_D-1", fertilization),
                dbError);
      TInstrumentList instruments;
      EXPECT_NE(database.GetInstruments(instruments), dbError);
      TTextList slides;
      EXPECT_NE(database.GetOngoingSlides(slides), dbError);
    }
    // The request is over but the database still lives, so the logs must be there; otherwise their
    // absence below would prove nothing.
    for (const std::string& wal : wals) EXPECT_TRUE(std::filesystem::exists(wal)) << wal;
  }
  // The last connection of a file removes its write-ahead log as it closes.
  for (const std::string& wal : wals) EXPECT_FALSE(std::filesystem::exists(wal)) << wal;
}

// The open file limit (rlimit) is POSIX; Windows has none to raise.
#ifndef _WIN32
TEST_F(DatabaseSetTest, InitializeRaisesTheOpenFileLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = limit;
  // Only the soft limit is lowered, because a process without privileges cannot raise a hard limit
  // again.
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_EQ(Open(), dbOK);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}
#endif

// For example, 44197.123456789012345 rounds to 44197.1234567890 at fifteen digits, and the
// trailing zero is dropped. 1e20 needs more digits than that and takes an exponent.
TEST(NumberText, FifteenSignificantDigitsWithAPoint) {
  struct {
    double Value;
    const char* Text;
  } cases[] = {
      {42744, "42744"}, {44197.5, "44197.5"},           {0, "0"},
      {-1, "-1"},       {1.0 / 3, "0.333333333333333"}, {44197.123456789012345, "44197.123456789"},
      {1e20, "1e+20"}};
  for (const auto& c : cases) {
    EXPECT_EQ(NumberText(c.Value), c.Text) << c.Value;
  }
}

// Below zero the fraction still counts forward from midnight of its day, so -1.75 is day -1 plus
// 0.75, or -0.25 on a straight time line. Thus 0.25 less 720 minutes (half a day) is -0.25,
// written -1.75, and 1080 minutes added to that give 0.5.
TEST(IncMinutes, ShiftsByCalendarMinutes) {
  struct {
    double Value;
    long long Minutes;
    double Expected;
  } cases[] = {{44197.5, 30, 44197.5 + 30.0 / 1440},
               {44197.5, -720, 44197.0},
               {44197.5, 0, 44197.5},
               {0.25, -720, -1.75},
               {-1.25, 720, -1.75},
               {-1.75, 1080, 0.5}};
  for (const auto& c : cases) {
    // The tolerance, in days, is just under a tenth of a millisecond.
    EXPECT_NEAR(IncMinutes(c.Value, c.Minutes), c.Expected, 1e-9) << c.Value << " " << c.Minutes;
  }
}

}  // namespace

}  // namespace ovix
