// Many request threads on one database object, with the idle timer closing slide files under
// them, writers of our own and of other programs, and the restore replacing the files: every
// result must stay correct, a busy file must delay only its own requests, and the run must be
// clean under ThreadSanitizer.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DatabaseTesting.h"

namespace ovix {

using namespace dbtest;

namespace {

const std::string kSlides[] = {"D2021.03.15_S00417_I0042_P", "D2021.03.15_S00418_I0042_P",
                               "D2021.03.15_S00419_I0043_P"};

class ConcurrencyTest : public TInstallationTest {
 protected:
  void SetUp() override {
    ExecSQL(PatientsFile(),
            "INSERT INTO IDTable VALUES ('P1', '1001', 'Anna Svensson', 1, 0), "
            "('P2', '1002', 'Bo Ek', 1, 0);"
            "INSERT INTO Patients VALUES ('P1', 'DateOfBirth', '32874', 1, 0), "
            "('P2', 'DateOfBirth', '33000', 1, 0);");
    for (int i = 0; i < 3; ++i) {
      const std::string& slide = kSlides[i];
      ExecSQL(PatientsFile(), "INSERT INTO SlideID VALUES ('P" + std::to_string(i % 2 + 1) +
                                  "', '" + slide + "');");
      ExecSQL(MainFile(), "INSERT INTO General (ID, Par, Val) VALUES ('" + slide +
                              "', 'Fertilization', '44197.25'), ('" + slide + "', 'Instrument', '" +
                              std::to_string(42 + i) +
                              "');"
                              "INSERT INTO Well VALUES ('" +
                              slide + "', 1, 'Selection', 'Selection', -1, " +
                              std::to_string(i + 1) + ", 1, 0);");
      const std::string file = SlideFilePath(FDir.Path(), slide);
      MakeSlideDB(file);
      ExecSQL(file,
              "INSERT INTO Images VALUES (1, 0, 1, 44197.3, x'01'), (1, 0, 2, 44197.4, x'02'),"
              "(1, 15, 2, 44197.4, x'12');");
    }
    FDatabase.SetClock([this] { return FNow.load(); });
    ASSERT_EQ(Open(2000), dbOK);
  }
  std::atomic<double> FNow{46000.0};
};

TEST_F(ConcurrencyTest, ParallelQueriesStayCorrect) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  auto check = [&](bool AOK) {
    if (!AOK) failures.fetch_add(1);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int i = (t + round) % 3;
        const std::string& slide = kSlides[i];
        TPatientList patients;  // takes the lock again for every date of birth
        check(FDatabase.GetPatients(patients) == dbOK && patients.size() == 2 &&
              patients[0].DateOfBirth == 32874 && patients[1].DateOfBirth == 33000);
        TPatientInfo patient;  // nested patient lookup
        check(FDatabase.GetPatientBySlideID(slide, patient) == dbOK &&
              patient.PatientIDx == (i % 2 == 0 ? "P1" : "P2"));
        TEmbryoDetails details;  // nested fate lookup
        check(FDatabase.GetEmbryoDetails(slide, 1, details) == dbOK &&
              details.InstrumentNumber == 42 + i && details.EmbryoFate == i + 1);
        TImageList images;  // the slide cache, shared with the closing thread
        check(FDatabase.GetImages(slide, 1, TOvixDatabase::AllFocalPlanes, images) == dbOK &&
              images.size() == 3);
        TImageData last;
        check(FDatabase.GetLastImage(slide, 1, 15, last) == dbOK && last.Image &&
              last.Image->front() == 0x12);
        TOutcomeInfo outcome;  // each thread writes a well of its own
        outcome.GestationalSacs = static_cast<float>(round);
        outcome.TransferDate = 44200;
        check(FDatabase.SaveOutcome(slide, 2 + t, outcome, 44200) == dbOK);
      }
    });
  }
  // The main thread's idle timer, with time moving fast.
  std::thread timer([&] {
    while (!done.load()) {
      FNow.store(FNow.load() + 1.0 / 1440.0);
      FDatabase.CloseIdleSlideDatabases(0);
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  done.store(true);
  timer.join();

  EXPECT_EQ(failures.load(), 0);
  // Every thread wrote its well on each of the three slides; each outcome is six rows.
  EXPECT_EQ(QueryInt(MainFile(),
                     "SELECT count(*) FROM (SELECT DISTINCT ID, Well FROM Well WHERE "
                     "Type='Outcome')"),
            3 * kThreads);
  EXPECT_EQ(QueryInt(MainFile(), "SELECT count(*) FROM Well WHERE Type='Outcome'"),
            3 * kThreads * 6);
  EXPECT_EQ(TLogCapture::Count("ERROR"), 0);
}

// Pictures of a run that another program appends: two bytes of the run number.
TMemoryStream RunPicture(int ARun) {
  return {static_cast<std::uint8_t>(ARun & 0xFF), static_cast<std::uint8_t>(ARun >> 8)};
}

TEST_F(ConcurrencyTest, ReadersSeeNoTornAndNoLostWrite) {
  constexpr int kPatients = 120;
  constexpr int kRuns = 150;
  constexpr int kReaders = 4;
  const std::string slide = kSlides[0];
  std::atomic<int> writersLeft{2};
  std::atomic<int> failures{0};
  auto check = [&](bool AOK, const char* AWhat) {
    if (!AOK) {
      failures.fetch_add(1);
      ADD_FAILURE() << AWhat;
    }
  };

  // This server adds patients; each patient's date of birth is written in the same transaction.
  std::thread patients([&] {
    for (int i = 0; i < kPatients; ++i) {
      TPatientInfo patient;
      patient.PatientIDx = std::string("N") + std::to_string(i);
      patient.PatientID = "ID-N" + std::to_string(i);
      patient.FirstName = "New";
      patient.LastName = std::to_string(i);
      patient.DateOfBirth = 40000 + i;
      check(FDatabase.SavePatient(patient, 45000) == dbOK, "SavePatient");
    }
    writersLeft.fetch_sub(1);
  });
  // The incubator adds one picture per run to well 2, each in its own transaction, to a file in
  // WAL mode as its own software keeps it.
  ExecSQL(SlideFilePath(FDir.Path(), slide), "PRAGMA journal_mode=WAL");
  std::thread incubator([&] {
    sqlite3* db = nullptr;
    sqlite3_open(SlideFilePath(FDir.Path(), slide).c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Images VALUES (2, 0, ?1, 44197 + ?1, ?2)", -1, &insert,
                       nullptr);
    for (int run = 1; run <= kRuns; ++run) {
      const TMemoryStream bytes = RunPicture(run);
      sqlite3_bind_int(insert, 1, run);
      sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(insert) == SQLITE_DONE, "incubator insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    writersLeft.fetch_sub(1);
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::size_t seenPatients = 0;
      int seenRun = 0;
      bool last = false;
      while (!last) {
        last = writersLeft.load() == 0;  // one more round after the writers are done
        // Half of the readers read as a request does: one snapshot of each file, answered from
        // the result cache where it can.
        std::optional<TSharedReads> request;
        if (r % 2 == 0) request.emplace();
        TPatientList list;
        check(FDatabase.GetPatients(list) == dbOK, "GetPatients");
        check(list.size() >= seenPatients, "a patient went missing");
        seenPatients = list.size();
        for (const TPatientInfo& patient : list) {
          if (patient.PatientIDx[0] != 'N') continue;
          // A patient without its date of birth would be half a transaction.
          check(patient.DateOfBirth == 40000 + std::stoi(patient.PatientIDx.substr(1)),
                "a patient without its date of birth");
        }
        TImageData image;
        const TDBResult lastResult = FDatabase.GetLastImage(slide, 2, 0, image);
        if (lastResult == dbOK) {
          check(image.Run >= seenRun, "the last image went back");
          check(image.Image && *image.Image == RunPicture(image.Run), "the wrong picture");
          check(image.Time == 44197 + image.Run, "the wrong time");
          seenRun = image.Run;
        } else {
          check(lastResult == dbNoData && seenRun == 0, "GetLastImage");
        }
        TImageRunList runs;
        if (FDatabase.GetImageRuns(slide, 2, runs) == dbOK) {
          check(static_cast<int>(runs.size()) >= seenRun, "runs behind the last image");
          for (std::size_t i = 0; i < runs.size(); ++i) {
            check(runs[i].Run == static_cast<int>(i) + 1, "a gap in the runs");
          }
          TImageData byRun;
          check(FDatabase.GetImageByRun(slide, 2, runs.back().Run, 0, byRun) == dbOK &&
                    byRun.Image && *byRun.Image == RunPicture(runs.back().Run),
                "GetImageByRun of the newest run");
        }
      }
      check(seenPatients == 2 + kPatients, "a write was lost");
      check(seenRun == kRuns, "a picture was lost");
    });
  }
  patients.join();
  incubator.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(QueryInt(PatientsFile(), "SELECT count(*) FROM IDTable"), 2 + kPatients);
  EXPECT_EQ(TLogCapture::Count("ERROR"), 0) << ::testing::PrintToString(TLogCapture::Lines());
}

// The other program is this test forked, which Windows cannot do; the busy file's retries are
// covered there by the end-to-end test of a patient file held by another connection.
#ifndef _WIN32
// Another program holds the write lock of the patients file, as the incubator software does
// while it saves. A patient post waits for it; the slide and the patient reads do not.
class BusyFileTest : public TInstallationTest {
 protected:
  void SetUp() override {
    ExecSQL(PatientsFile(), "INSERT INTO IDTable VALUES ('P1', '1001', 'Anna Svensson', 1, 0);");
    FSlideFile = SlideFilePath(FDir.Path(), kSlides[0]);
    MakeSlideDB(FSlideFile);
    ExecSQL(FSlideFile, "INSERT INTO Images VALUES (1, 0, 1, 44197.3, x'01');");
    // The files as a first start leaves them (WAL, the server's own table), then closed again:
    // the other process is forked before this process holds any of them open.
    TOvixDatabase first;
    ASSERT_EQ(first.Initialize(FDir.Path().string(), {}, 1000), dbOK);
  }
  std::string FSlideFile;
};

TEST_F(BusyFileTest, ALockedPatientsFileDelaysOnlyItsOwnRequests) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    char state = 'E';
    if (sqlite3_open_v2(PatientsFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
      state = 'L';
    }
    (void)!write(fromChild[1], &state, 1);
    (void)!read(toChild[0], &state, 1);  // until the parent lets go
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    _exit(0);
  }
  char state = 0;
  ASSERT_EQ(read(fromChild[0], &state, 1), 1);
  auto release = [&] {
    const char go = 'R';
    (void)!write(toChild[1], &go, 1);
    int status = 0;
    waitpid(child, &status, 0);
  };
  if (state != 'L') {
    release();
    FAIL() << "the other process could not lock the patients file";
  }

  ASSERT_EQ(Open(10000), dbOK);
  std::atomic<bool> saving{false}, saved{false};
  TDBResult saveResult = dbError;
  std::thread post([&] {
    TPatientInfo patient;
    patient.PatientIDx = "P2";
    patient.PatientID = "1002";
    patient.FirstName = "Bo";
    patient.LastName = "Ek";
    saving.store(true);
    saveResult = FDatabase.SavePatient(patient, 45000);
    saved.store(true);
  });
  while (!saving.load()) std::this_thread::yield();
  // Not a measured wait: it only lets the post reach SQLite's busy wait before the reads start.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 20; ++i) {
    TImageData image;
    EXPECT_EQ(FDatabase.GetLastImage(kSlides[0], 1, 0, image), dbOK);
    TPatientList patients;
    EXPECT_EQ(FDatabase.GetPatients(patients), dbOK);
    EXPECT_EQ(patients.size(), 1u);
  }
  // Every read above was answered while the lock was held and the post still waited for it.
  EXPECT_FALSE(saved.load());
  release();
  post.join();
  EXPECT_EQ(saveResult, dbOK);
  TPatientInfo patient;
  EXPECT_EQ(FDatabase.GetPatientByIDx("P2", patient), dbOK);
  EXPECT_EQ(TLogCapture::Count("ERROR"), 0);
  close(toChild[0]);
  close(toChild[1]);
  close(fromChild[0]);
  close(fromChild[1]);
}

#endif  // _WIN32

// The restore's gate as the API manager keeps it: requests pass it, the restore closes it and
// waits for the requests inside to leave.
class TGate {
 public:
  void Enter() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return !FClosed; });
    ++FInside;
  }
  void Leave() {
    std::lock_guard lock(FMutex);
    if (--FInside == 0) FChanged.notify_all();
  }
  void Close() {
    std::unique_lock lock(FMutex);
    FClosed = true;
    FChanged.wait(lock, [this] { return FInside == 0; });
  }
  void Open() {
    {
      std::lock_guard lock(FMutex);
      FClosed = false;
    }
    FChanged.notify_all();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FClosed = false;
  int FInside = 0;
};

class DatabaseRestoreTest : public TInstallationTest {
 protected:
  // Two versions of the installation to put back in turn: a patient and a picture each.
  void SetUp() override {
    for (int version = 0; version < 2; ++version) {
      const std::string folder = FOriginals[version].Path().string();
      MakeInstallation(folder);
      ExecSQL(folder + "/PatientsDB.fdb",
              "INSERT INTO IDTable VALUES ('P1', '1001', '" + Name(version) + "', 1, 0);");
      const std::string slide = SlideFilePath(folder, kSlides[0]);
      MakeSlideDB(slide);
      ExecSQL(slide, "INSERT INTO Images VALUES (1, 0, 1, 44197.3, x'0" +
                         std::to_string(version + 1) + "');");
    }
    PutBack(0);
  }
  void TearDown() override { TOvixDatabase::FreeInstance(); }
  static std::string Name(int AVersion) { return AVersion == 0 ? "Anna First" : "Bo Second"; }
  void PutBack(int AVersion) {
    const auto from = std::filesystem::path(FOriginals[AVersion].Path());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
      const auto to = FDir.Path() / std::filesystem::relative(entry.path(), from);
      if (entry.is_directory()) {
        std::filesystem::create_directories(to);
      } else {
        // Removed first: MinGW's library refuses to overwrite an existing file.
        std::filesystem::remove(to);
        std::filesystem::copy_file(entry.path(), to,
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
  }
  // WAL files left behind: a connection that FreeInstance did not close.
  std::vector<std::string> LeftOpen() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FDir.Path())) {
      if (entry.path().string().ends_with("-wal")) found.push_back(entry.path().string());
    }
    return found;
  }

  TTempDir FOriginals[2];
};

TEST_F(DatabaseRestoreTest, RestoreWhileReadersAreBusyClosesEveryConnectionFirst) {
  ASSERT_EQ(TOvixDatabase::Instance()->Initialize(FDir.Path().string(), {}, 2000), dbOK);
  TGate gate;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, passes{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        gate.Enter();
        TOvixDatabase& db = *TOvixDatabase::Instance();
        TPatientList patients;
        TImageData image;
        TImageRunList runs;
        const bool answered = db.GetPatients(patients) == dbOK && patients.size() == 1 &&
                              db.GetLastImage(kSlides[0], 1, 0, image) == dbOK && image.Image &&
                              db.GetImageRuns(kSlides[0], 1, runs) == dbOK;
        // Both answers of one pass come from the same version of the files.
        const int version = answered ? image.Image->front() - 1 : -1;
        if (version < 0 || version > 1 ||
            patients[0].FirstName + " " + patients[0].LastName != Name(version)) {
          failures.fetch_add(1);
        }
        passes.fetch_add(1);
        gate.Leave();
      }
    });
  }
  for (int round = 1; round <= 6; ++round) {
    while (passes.load() < round * 20) std::this_thread::yield();
    gate.Close();
    TOvixDatabase::FreeInstance();
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{}) << "round " << round;
    PutBack(round % 2);
    EXPECT_EQ(TOvixDatabase::Instance()->Initialize(FDir.Path().string(), {}, 2000), dbOK);
    gate.Open();
  }
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  TPatientList patients;
  ASSERT_EQ(TOvixDatabase::Instance()->GetPatients(patients), dbOK);
  EXPECT_EQ(patients[0].FirstName + " " + patients[0].LastName, Name(0));
  EXPECT_EQ(TLogCapture::Count("ERROR"), 0);
}

}  // namespace

}  // namespace ovix
