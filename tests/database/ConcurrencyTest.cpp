// Many request threads on one database object, with the idle timer closing slide files under
// them: every result must stay correct, and the run must be clean under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace

}  // namespace ovix
