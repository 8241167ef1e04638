#include "OriginalsCopy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ApiManager.h"
#include "AsioTimer.h"
#include "Configuration.h"
#include "DataRestore.h"
#include "DatabaseGate.h"
#include "E2EFixture.h"
#include "Platform.h"
#include "TestFiles.h"
#include "TestProgram.h"

namespace ovix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Replaces what the file held and creates its folders. The stream is a temporary, so the text is
// written out and the file closed by the end of the statement; the tests can set its time or copy
// it right away.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void MakeDatabase(const fs::path& p, const std::string& value, bool wal) {
  fs::create_directories(p.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.string().c_str(), &db), SQLITE_OK);
  std::string sql = std::string(wal ? "PRAGMA journal_mode=WAL;" : "") +
                    "CREATE TABLE T(V TEXT); INSERT INTO T VALUES('" + value + "');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::string ReadDatabase(const fs::path& p) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(p.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT V FROM T", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

// Sets the time of p relative to that of like: a positive offset makes p newer, a negative one
// older.
void SetAge(const fs::path& p, const fs::path& like, std::chrono::seconds offset = {}) {
  fs::last_write_time(p, fs::last_write_time(like) + offset);
}

// A connection of another process, idle in the file's journal mode: HoldDatabaseOpen, started
// and waited for until it has read the file.
class TOtherProgram {
 public:
  TOtherProgram(const fs::path& database, const fs::path& outFile)
      : FProgram(OVIX_HOLD_DATABASE_OPEN, {database.string()}, outFile) {
    // Waits up to 200 times 50 ms, which is 10 seconds, and then returns whether or not the
    // program has answered. A test must therefore check Ready() before it relies on the file being
    // held.
    for (int i = 0; i < 200 && FProgram.Out().find("ready") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
  }
  bool Ready() const { return FProgram.Out().find("ready") != std::string::npos; }

 private:
  TChildProgram FProgram;  // killed when it goes
};

// Whether a connection of this process can take the whole file: an idle rollback-journal
// connection elsewhere does not stop that, which is why the restore looks at other processes.
bool ExclusiveLockPossible(const fs::path& p) {
  sqlite3* db = nullptr;
  bool possible = false;
  if (sqlite3_open_v2(p.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 0);
    possible =
        sqlite3_exec(db, "BEGIN EXCLUSIVE; ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return possible;
}

// Gives each test a temporary folder with an empty data folder in it. The folder of originals is
// only named here; it comes into being when a test writes its first file there.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = root / "IncubexData";
    originals = root / "original";
    fs::create_directories(data);
  }

  // Must stay ahead of root, which is initialized from it: members are initialized in the order of
  // their declaration.
  TTempDir FDir{"restore"};
  const fs::path root = FDir.Path();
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
#ifdef _WIN32
      {"D:\\IncubexData\\", "D:\\IncubexData", "D:\\original"},
      {"C:\\Clinic\\IncubexData\\\\", "C:\\Clinic\\IncubexData", "C:\\Clinic\\original"},
      {"D:/Clinic/IncubexData/", "D:/Clinic/IncubexData", "D:/Clinic/original"},
      {"D:\\", "D:\\", "D:\\original"},
#endif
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
  // The slide must not also land at the top of the data folder, without its subfolders.
  EXPECT_FALSE(fs::exists(data / "D2021.01.01_S0001_I0001.pdb"));
  EXPECT_EQ(fs::last_write_time(data / "MainDB.fdb"),
            fs::last_write_time(originals / "MainDB.fdb"));

  // The second run relies on the times kept by the first: with equal times both files count as
  // unchanged, and nothing is copied again.
  const auto again = CopyOriginals(originals, data);
  EXPECT_TRUE(again.Copied.empty());
  EXPECT_EQ(again.Unchanged.size(), 2u);
}

// A difference of 8 seconds is still tolerated and one of 9 is not, whether the file in the data
// folder is the older or the newer one. A newer file is thus no reason to keep it.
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
    // Comes after both writes, which would otherwise set the times to the moment of writing.
    fs::last_write_time(data / c.name, fs::last_write_time(originals / c.name) + c.targetOffset);
  }
  CopyOriginals(originals, data);
  for (const auto& c : cases)
    EXPECT_EQ(ReadFile(data / c.name), c.replaced ? "original" : "changed") << c.name;
}

TEST_F(RestoreTest, RestoredDatabaseDropsTheOldJournal) {
  MakeDatabase(originals / "MainDB.fdb", "original", false);
  MakeDatabase(data / "MainDB.fdb", "changed", true);
  // SQLite finds a journal by its name beside the database, so one that belonged to the replaced
  // file must not stay next to the restored one.
  WriteFile(data / "MainDB.fdb-wal", "stale journal");
  WriteFile(data / "MainDB.fdb-shm", "stale index");
  // With 60 seconds between them the age alone calls for a restore, whatever the journal holds.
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
  ASSERT_EQ(sqlite3_open((data / "MainDB.fdb").string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT * FROM T", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto stats = CopyOriginals(originals, data);
  sqlite3_close(other);

  ASSERT_EQ(stats.Failed.size(), 1u);
  EXPECT_EQ(stats.Failed[0].File, fs::path("MainDB.fdb"));
  EXPECT_TRUE(stats.Failed[0].HeldOpen);
  EXPECT_EQ(ReadDatabase(data / "MainDB.fdb"), "changed");
  EXPECT_EQ(ReadFile(data / "PatientsDB.fdb"), "patients");
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find(".restoring"), std::string::npos);
}

TEST_F(RestoreTest, IdleRollbackJournalConnectionOfAnotherProcessKeepsItsFile) {
  MakeDatabase(originals / "MainDB.fdb", "original", false);
  MakeDatabase(data / "MainDB.fdb", "changed", false);
  SetAge(data / "MainDB.fdb", originals / "MainDB.fdb", 60s);
  WriteFile(originals / "PatientsDB.fdb", "patients");

  {
    // The block limits the life of the other program: its end kills the child and so frees the
    // file for the second restore below.
    const TOtherProgram other(data / "MainDB.fdb", root / "other.out");
    ASSERT_TRUE(other.Ready());
    // Makes sure that the case is the intended one: the lock can be had although the file is open
    // elsewhere, so trying the lock would not have revealed the other program.
    ASSERT_TRUE(ExclusiveLockPossible(data / "MainDB.fdb"));
    // The answers come in the order of the paths asked for. PatientsDB.fdb does not exist in the
    // data folder at this point and counts as not open.
    EXPECT_EQ(FilesOpenElsewhere({data / "MainDB.fdb", data / "PatientsDB.fdb"}),
              (std::vector<TFileUse>{fuOpenElsewhere, fuNotOpen}));

    const auto stats = CopyOriginals(originals, data);
    ASSERT_EQ(stats.Failed.size(), 1u);
    EXPECT_EQ(stats.Failed[0].File, fs::path("MainDB.fdb"));
    EXPECT_TRUE(stats.Failed[0].HeldOpen);
    EXPECT_EQ(stats.Copied, std::vector<fs::path>{"PatientsDB.fdb"});
    EXPECT_EQ(ReadDatabase(data / "MainDB.fdb"), "changed");
  }

  // Once the other program has gone, the next restore puts the file back.
  const auto again = CopyOriginals(originals, data);
  EXPECT_TRUE(again.Failed.empty());
  EXPECT_EQ(again.Copied, std::vector<fs::path>{"MainDB.fdb"});
  EXPECT_EQ(ReadDatabase(data / "MainDB.fdb"), "original");
}

// All times here lie within the tolerance, so age never calls for a copy and only the journal can
// make the difference. Notes.txt shows that a file named like a journal matters only beside a
// database.
TEST_F(RestoreTest, NonEmptyJournalOfADatabaseWithinTheAgeToleranceIsADifference) {
  struct TCase {
    const char* Name;
    const char* Journal;  // nullptr: no "-wal" file
    bool Replaced;
  };
  const TCase cases[] = {
      {"NoJournal.fdb", nullptr, false},
      {"EmptyJournal.fdb", "", false},
      {"CrashJournal.fdb", "rows of the crash", true},
  };
  for (const auto& c : cases) {
    MakeDatabase(originals / c.Name, "original", false);
    MakeDatabase(data / c.Name, "changed", false);
    if (c.Journal != nullptr) WriteFile(data / (std::string(c.Name) + "-wal"), c.Journal);
    // Comes last, after the database and its journal have been written. Five seconds are below the
    // 8 that are still tolerated.
    SetAge(data / c.Name, originals / c.Name, 5s);
  }
  // A text file with a journal beside it is no database: its age alone counts.
  WriteFile(originals / "Notes.txt", "original");
  WriteFile(data / "Notes.txt", "changed");
  WriteFile(data / "Notes.txt-wal", "not a journal");
  SetAge(data / "Notes.txt", originals / "Notes.txt");

  const auto stats = CopyOriginals(originals, data);
  EXPECT_TRUE(stats.Failed.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ReadDatabase(data / c.Name), c.Replaced ? "original" : "changed");
    if (c.Replaced) {
      EXPECT_FALSE(fs::exists(data / (std::string(c.Name) + "-wal")));
    }
  }
  EXPECT_EQ(ReadFile(data / "Notes.txt"), "changed");
  // The list is compared as a whole, which also shows that none of the other three files was
  // copied.
  EXPECT_EQ(stats.Copied, std::vector<fs::path>{"CrashJournal.fdb"});
}

TEST_F(RestoreTest, CrashTimeRowsOfARealJournalDoNotSurvive) {
  MakeDatabase(originals / "MainDB.fdb", "original", false);
  fs::copy_file(originals / "MainDB.fdb", data / "MainDB.fdb");
  // A program writes in WAL mode and dies before its journal reaches the main file: copies of
  // both files taken while it is still open are what the crash leaves behind.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data / "MainDB.fdb").string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "UPDATE T SET V='crash';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const fs::path crash = root / "crash";
  fs::create_directories(crash);
  fs::copy_file(data / "MainDB.fdb", crash / "MainDB.fdb");
  fs::copy_file(data / "MainDB.fdb-wal", crash / "MainDB.fdb-wal");
  sqlite3_close(db);
  fs::remove(data / "MainDB.fdb");
  for (const char* name : {"MainDB.fdb", "MainDB.fdb-wal"})
    fs::copy_file(crash / name, data / name, fs::copy_options::overwrite_existing);
  SetAge(data / "MainDB.fdb", originals / "MainDB.fdb", 3s);
  // Opening the crash copies brings the rows back, as it would the data folder's files.
  ASSERT_EQ(sqlite3_open((crash / "MainDB.fdb").string().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT V FROM T", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "crash");
  sqlite3_finalize(st);
  sqlite3_close(db);

  const auto stats = CopyOriginals(originals, data);
  EXPECT_EQ(stats.Copied, std::vector<fs::path>{"MainDB.fdb"});
  EXPECT_FALSE(fs::exists(data / "MainDB.fdb-wal"));
  EXPECT_EQ(ReadDatabase(data / "MainDB.fdb"), "original");
}

// The whole restore as the window runs it, on an API manager built from an INI file.
class RestoreDataTest : public RestoreTest {
 protected:
  void SetUp() override {
    // The base class goes first, since it sets the paths that are written into the INI file.
    RestoreTest::SetUp();
    std::ofstream(root / "test.ini") << "[Log]\nLogFile=" << (root / "api.log").string()
                                     << "\nAuditLogFiles=" << (root / "audit").string()
                                     << "\n[Database]\nPath=" << data.string() << "/\n";
    // The name is set through a static call and not on one object, so TearDown has to replace it
    // before another test reads a configuration.
    TConfiguration::SetIniFileName((root / "test.ini").string());
  }
  void TearDown() override {
    TConfiguration::SetIniFileName("");
    RestoreTest::TearDown();
  }

  // Returns the log lines that contain part, without a carriage return at the end and without all
  // that comes before and including the first " : ". A line ending in " : INFO    : 300 : Data
  // restored" becomes "INFO    : 300 : Data restored". The part asked for must itself contain " :
  // ", as it does in both calls, so that this separator is sure to be found.
  std::vector<std::string> LogLinesWith(const std::string& part) const {
    std::vector<std::string> found;
    std::istringstream lines(ReadFile(root / "api.log"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find(part) != std::string::npos) found.push_back(line.substr(line.find(" : ") + 3));
    }
    return found;
  }
};

TEST_F(RestoreDataTest, NamesEachFileNotPutBackBeforeDataRestored) {
  MakeDatabase(originals / "MainDB.fdb", "original", false);
  MakeDatabase(data / "MainDB.fdb", "changed", false);
  SetAge(data / "MainDB.fdb", originals / "MainDB.fdb", -60s);
  WriteFile(originals / "PatientsDB.fdb", "patients");
  // A slide whose year folder cannot be made: a file has that name.
  WriteFile(originals / "2021" / "7" / "D2021.01.01_S0001_I0001.pdb", "slide");
  WriteFile(data / "2021", "in the way");

  TOtherProgram other(data / "MainDB.fdb", root / "other.out");
  ASSERT_TRUE(other.Ready());
  boost::asio::io_context loop;
  TAsioTimerFactory timers(loop);
  TRestoreOutcome outcome;
  {
    TAPIManager api(timers);
    outcome = RestoreData(api);
  }
  ASSERT_TRUE(outcome.OriginalsFound);
  EXPECT_EQ(outcome.Stats.Copied, std::vector<fs::path>{"PatientsDB.fdb"});
  EXPECT_EQ(ReadDatabase(data / "MainDB.fdb"), "changed");

  // In the order the file system lists the originals, which differs between systems.
  auto lines = LogLinesWith(" : 203 : ");
  ASSERT_EQ(lines.size(), 2u);
  if (lines[0].find("open in another program") == std::string::npos) std::swap(lines[0], lines[1]);
  EXPECT_EQ(lines[0], "WARNING : 203 : File not restored, open in another program: " +
                          (data / "MainDB.fdb").string());
  EXPECT_TRUE(lines[1].starts_with("WARNING : 203 : File not restored (cannot create the folder: "))
      << lines[1];
  EXPECT_TRUE(
      lines[1].ends_with("): " + (data / "2021" / "7" / "D2021.01.01_S0001_I0001.pdb").string()))
      << lines[1];
  // "Data restored" follows them, as the last word of the restore.
  const auto all = LogLinesWith(" : ");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "INFO    : 300 : Data restored");
}

// A restore while an archive is streamed to a client that takes its time: the real server over
// TLS, a client whose small receive buffer keeps the archive waiting at the server until it
// reads, and an archive far larger than the socket buffers (18 pictures of about 0.5 MB).
class RestoreWhileStreaming : public e2e::TE2ETest {
 protected:
  static constexpr std::size_t kPictures = 18;

  void SetUp() override {
    e2e::TServerOptions options;
    options.RequestsPerSecond = 1000;
    options.Sample.Patients = 1;
    options.Sample.TreatmentsPerPatient = 1;
    options.Sample.WellsPerSlide = 1;
    options.Sample.Runs = 6;
    options.Sample.FocalPlanes = 3;
    options.Sample.PictureWidth = 1024;
    options.Sample.PictureHeight = 1024;
    options.Sample.JpegQuality = 100;
    StartServer(options);
    FToken = Login();
    ASSERT_FALSE(FToken.empty());
    // Nothing to copy: the restore still frees and reopens the database set.
    fs::create_directories(DataFolder().parent_path() / "original");
  }

  std::string ArchiveTarget() const {
    const auto& slide = Installation().Patients.at(0).Treatments.at(0).Slides.at(0);
    return "/GET/ALLIMAGES?" + e2e::EncodeQuery({{"embryoID", slide.Embryos.at(0).EmbryoID}});
  }

  // The archive asked for on a connection that reads nothing until AWhileHeld has returned.
  e2e::TAnswer Download(const std::function<void()>& AWhileHeld) {
    e2e::TClient client(Port());
    client.ReceiveBufferBytes = 32 * 1024;
    client.Timeout = std::chrono::milliseconds(60'000);
    EXPECT_TRUE(client.Open()) << client.Error();
    client.AfterHead = [&](const e2e::TAnswer& AHead) {
      EXPECT_EQ(AHead.Status, 200) << AHead.Reason;
      EXPECT_EQ(Manager().DatabaseGate().Streams(), 1);
      AWhileHeld();
    };
    return client.Send("GET", ArchiveTarget(), {{"API-token", FToken}});
  }

  // The entries of a whole archive, read from its end of central directory (no archive comment);
  // 0 when the body does not end like one. unzip checks the rest where there is a shell.
  std::size_t WholeArchiveEntries(const std::string& ABody, const std::string& AName) {
    if (ABody.size() < 22 || ABody.compare(ABody.size() - 22, 4, "PK\x05\x06") != 0) return 0;
    const auto entries =
        static_cast<std::size_t>(static_cast<unsigned char>(ABody[ABody.size() - 12]) |
                                 static_cast<unsigned char>(ABody[ABody.size() - 11]) << 8);
    if (HasPosixShell()) {
      const fs::path file = Folder() / AName;
      std::ofstream(file, std::ios::binary) << ABody;
      int code = 0;
      const std::string test = RunCommand("unzip -tq '" + file.string() + "' 2>&1", code);
      EXPECT_EQ(code, 0) << test;
    }
    return entries;
  }

  std::string FToken;
};

TEST_F(RestoreWhileStreaming, ArchiveThatFinishesWithinTheWaitArrivesWhole) {
  TRestoreOutcome outcome;
  std::thread restore;
  const e2e::TAnswer answer = Download([&] {
    restore = std::thread([&] { outcome = RestoreData(Manager(), 60s); });
    // The restore has closed the gate and waits for the archive, which is not yet read.
    for (int i = 0; i < 1000 && !Manager().DatabaseGate().IsClosed(); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(Manager().DatabaseGate().IsClosed());
    EXPECT_EQ(Manager().DatabaseGate().Streams(), 1);
  });
  restore.join();
  ASSERT_EQ(answer.Status, 200) << answer.Reason;
  EXPECT_EQ(answer.Error, "");
  EXPECT_EQ(WholeArchiveEntries(answer.Body, "whole.zip"), kPictures);
  ASSERT_TRUE(outcome.OriginalsFound);
  EXPECT_EQ(outcome.Streams.InProgress, 1);
  EXPECT_EQ(outcome.Streams.Cut, 0);
  EXPECT_TRUE(outcome.Reopened);

  const std::vector<std::string> log = LogLines();
  EXPECT_EQ(e2e::CountContaining(log, "Request failed (503) : /GET/ALLIMAGES"), 0);
  int waited = -1, restored = -1;
  for (int i = 0; i < static_cast<int>(log.size()); ++i) {
    const std::string& line = log[static_cast<std::size_t>(i)];
    if (line.find("INFO    : 300 : Restore waited ") != std::string::npos &&
        line.ends_with(" s for 1 streamed answer in progress"))
      waited = i;
    if (line.ends_with("INFO    : 300 : Data restored")) restored = i;
  }
  EXPECT_GE(waited, 0) << LogText();
  EXPECT_GT(restored, waited);
  // Served from the reopened database set.
  EXPECT_EQ(Get("/GET/PATIENTS", {}, FToken).Status, 200);
}

TEST_F(RestoreWhileStreaming, ArchiveThatOutlastsTheWaitIsCutAndTheWaitLogged) {
  TRestoreOutcome outcome;
  // The client reads nothing while the restore waits, so the archive cannot finish in time.
  const e2e::TAnswer cut = Download([&] { outcome = RestoreData(Manager(), 200ms); });
  EXPECT_EQ(cut.Status, 200);
  EXPECT_NE(cut.Error, "") << "a cut-off archive arrived as a whole answer";
  EXPECT_FALSE(cut.Body.empty()) << "what was sent before the restore";
  EXPECT_EQ(WholeArchiveEntries(cut.Body, "cut.zip"), 0u);
  EXPECT_EQ(outcome.Streams.InProgress, 1);
  EXPECT_EQ(outcome.Streams.Cut, 1);
  EXPECT_GE(outcome.Streams.Waited, 200ms);

  const std::vector<std::string> log = LogLines();
  EXPECT_EQ(e2e::CountContaining(log, "WARNING : 203 : Restore waited "), 1) << LogText();
  EXPECT_EQ(e2e::CountContaining(log, " s for 1 streamed answer in progress; 1 cut off"), 1);
  EXPECT_EQ(e2e::CountContaining(log, "ERROR   : 120 : Request failed (503) : /GET/ALLIMAGES"), 1);
  EXPECT_EQ(e2e::CountContaining(log, "INFO    : 300 : Data restored"), 1);

  // An archive asked for after the restore comes whole, from the reopened files.
  const e2e::TAnswer after =
      Get("/GET/ALLIMAGES",
          {{"embryoID",
            Installation().Patients.at(0).Treatments.at(0).Slides.at(0).Embryos.at(0).EmbryoID}},
          FToken);
  ASSERT_EQ(after.Status, 200) << after.Reason;
  EXPECT_EQ(WholeArchiveEntries(after.Body, "after.zip"), kPictures);
  EXPECT_EQ(Manager().DatabaseGate().Streams(), 0);
}

}  // namespace

}  // namespace ovix
