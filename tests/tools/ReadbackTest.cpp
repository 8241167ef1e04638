// A generated installation read back through the database layer: every query the routes make
// finds the data the generator says it wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>

#include "Configuration.h"
#include "Database.h"
#include "GeneralLog.h"
#include "GeneratorTesting.h"
#include "SampleInstallation.h"

namespace ovix {

using namespace ovix::sample;
using gentest::SmallOptions;

namespace {

// The database layer logs its failures; keep the log out of the program's folder.
void QuietLog() {
  // Both the suite and the test at the end of the file call this, but the ini file must be written
  // and set only once. logDir is static so that the folder lasts beyond the lambda, for whatever
  // is logged in later tests.
  static std::once_flag once;
  std::call_once(once, [] {
    static TTempDir logDir;
    const std::string ini = logDir.File("test.ini");
    std::ofstream(ini) << "[Log]\nLogFile=" << logDir.File("general.log") << "\n";
    TConfiguration::SetIniFileName(ini);
  });
}

// Times are counted in days, so one second is 1/86400 of a day.
constexpr double kSecond = 1.0 / 86400;

// The installation is generated once for the whole suite because every test only reads it, while
// each test opens it with a TOvixDatabase of its own. A test that changed the files or the record
// in FInstallation would disturb the ones that run after it.
class ReadbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QuietLog();
    FDir = new TTempDir;
    TSampleOptions o = SmallOptions(FDir->File("data"));
    // The second folder makes the generator spread the slides over two places, which the image
    // test counts on.
    o.AltSlideFolder = FDir->File("alt");
    o.WebUserNames = {"WebUser", "emr"};
    std::string error;
    FInstallation = new TSampleInstallation;
    ASSERT_TRUE(GenerateInstallation(o, *FInstallation, error)) << error;
  }
  static void TearDownTestSuite() {
    delete FInstallation;
    delete FDir;
  }
  void SetUp() override {
    ASSERT_NE(FInstallation, nullptr);
    ASSERT_EQ(
        FDatabase.Initialize(FInstallation->DataFolder, {FInstallation->AltSlideFolder}, 1000),
        dbOK);
  }
  const TSampleInstallation& D() const { return *FInstallation; }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static TTempDir* FDir;
  static TSampleInstallation* FInstallation;
  TOvixDatabase FDatabase;
};
TTempDir* ReadbackTest::FDir = nullptr;
TSampleInstallation* ReadbackTest::FInstallation = nullptr;

}  // namespace

TEST_F(ReadbackTest, UsersOfEveryTypeWithTheDigestOfThePassword) {
  std::set<int> types;
  for (const TSampleUser& u : D().Users) {
    TUserInfo info;
    ASSERT_EQ(FDatabase.GetUserInfo(u.UserName, info), dbOK) << u.UserName;
    EXPECT_EQ(info.UserPassword, PasswordDigest("S3cret!"));
    EXPECT_EQ(info.UserType, u.UserType);
    types.insert(u.UserType);
  }
  // The loop alone would pass with a user type missing from the sample. The set shows that each
  // type from 0 to 5 was there and was read.
  EXPECT_EQ(types, (std::set<int>{0, 1, 2, 3, 4, 5}));
  TUserInfo web;
  ASSERT_EQ(FDatabase.GetUserInfo("WEBUSER", web), dbOK) << "logins ignore the letter case";
  EXPECT_EQ(web.UserType, utWeb);
}

// Takes the generator's record as the truth and looks up each patient by PatientID. The stored
// name is a single text, so the first and last names compared here show how the database layer
// splits it.
TEST_F(ReadbackTest, PatientsWithTheirNamesSplitAndTreatmentsInOrder) {
  TPatientList all;
  ASSERT_EQ(FDatabase.GetPatients(all), dbOK);
  EXPECT_EQ(all.size(), D().Patients.size());
  bool withoutBirthDate = false;
  for (const TSamplePatient& p : D().Patients) {
    TPatientInfo info;
    ASSERT_EQ(FDatabase.GetPatientByID(p.PatientID, info), dbOK) << p.PatientID;
    EXPECT_EQ(info.PatientIDx, p.PatientIDx);
    EXPECT_EQ(info.FirstName, p.FirstName) << "stored name [" << p.StoredName << "]";
    EXPECT_EQ(info.LastName, p.LastName) << "stored name [" << p.StoredName << "]";
    EXPECT_DOUBLE_EQ(info.DateOfBirth, p.DateOfBirth);
    // A birth date of 0 stands for a patient without one. The flag makes sure that the sample has
    // such a patient, so that the comparison above has covered the case.
    withoutBirthDate |= p.DateOfBirth == 0;

    TTextList treatments;
    ASSERT_EQ(FDatabase.GetTreatments(p.PatientIDx, treatments), dbOK);
    TTextList expected;
    for (const TSampleTreatment& t : p.Treatments) expected.push_back(t.TreatmentName);
    // Comparing whole lists checks the order of the treatments as well as their names.
    EXPECT_EQ(treatments, expected);
  }
  EXPECT_TRUE(withoutBirthDate);
  // The name cases: three words, one word, a trailing blank, tabs.
  EXPECT_EQ(D().Patients[0].FirstName, "Anna Maria");
  EXPECT_EQ(D().Patients[1].LastName, "");
}

// Walks the generator's record from patient down to embryo and puts the matching query at each
// level. Where the generator left something out, the expected answer is dbNoData rather than dbOK,
// and a flag records that the case came up.
TEST_F(ReadbackTest, SlidesWellsDetailsFatesEvaluationsAnnotationsAndScores) {
  std::set<int> fatesRead;
  bool textTimestamp = false, withoutEvaluation = false, withoutFate = false, emptySlide = false,
       noSlides = false;
  for (const TSamplePatient& p : D().Patients) {
    for (const TSampleTreatment& t : p.Treatments) {
      TTextList slideIDs;
      const TDBResult slidesResult = FDatabase.GetSlideIDs(p.PatientIDx, t.TreatmentName, slideIDs);
      TTextList expected;
      for (const TSampleSlide& s : t.Slides) expected.push_back(s.SlideID);
      // A treatment without slides must give dbNoData together with an empty list, so the expected
      // result is worked out from the record.
      EXPECT_EQ(slidesResult, expected.empty() ? dbNoData : dbOK) << t.TreatmentName;
      EXPECT_EQ(slideIDs, expected);
      noSlides |= expected.empty();

      for (const TSampleSlide& s : t.Slides) {
        TIntList wells;
        EXPECT_EQ(FDatabase.GetActiveWells(s.SlideID, wells), s.Embryos.empty() ? dbNoData : dbOK);
        EXPECT_EQ(wells.size(), s.Embryos.size());
        emptySlide |= s.Embryos.empty();
        TDateTime fertilization = 0;
        ASSERT_EQ(FDatabase.GetFertilizationTime(s.SlideID, fertilization), dbOK);
        EXPECT_DOUBLE_EQ(fertilization, s.FertilizationTime);
        TPatientInfo owner;
        ASSERT_EQ(FDatabase.GetPatientBySlideID(s.SlideID, owner), dbOK);
        EXPECT_EQ(owner.PatientIDx, p.PatientIDx);
        TBarcodeInfo barcode;
        ASSERT_EQ(FDatabase.GetBarcodeInfo(s.Barcode, barcode), dbOK);
        EXPECT_EQ(barcode.PatientID, p.PatientID);
        EXPECT_EQ(barcode.TreatmentName, t.TreatmentName);
        EXPECT_EQ(barcode.LastName, p.LastName);

        for (const TSampleEmbryo& e : s.Embryos) {
          SCOPED_TRACE(e.EmbryoID);
          // The distance from the first embryo gives the index of e, so the wells must come back
          // in the order of the record. This works only while e is a reference into s.Embryos; a
          // copy would have an unrelated address.
          EXPECT_EQ(wells[&e - s.Embryos.data()], e.WellNumber);
          TEmbryoDetails details;
          ASSERT_EQ(FDatabase.GetEmbryoDetails(s.SlideID, e.WellNumber, details), dbOK);
          EXPECT_EQ(details.InstrumentNumber, s.InstrumentNumber);
          EXPECT_EQ(details.Position, s.Position);
          EXPECT_EQ(details.FertilizationMethod, s.FertilizationMethod);
          EXPECT_EQ(details.EmbryoDescriptionID, e.DescriptionID);
          EXPECT_EQ(details.Description, e.Description);

          int fate = -1;
          const TDBResult fateResult = FDatabase.GetEmbryoFate(s.SlideID, e.WellNumber, fate);
          // A negative StoredFate means that the generator stored no fate for this embryo.
          if (e.StoredFate < 0) {
            EXPECT_EQ(fateResult, dbNoData);
            withoutFate = true;
          } else {
            ASSERT_EQ(fateResult, dbOK);
            // The stored fate 6 is read as 3, and other values come back unchanged. fatesRead
            // collects the stored values, which is why the set expected at the end holds 6 and not
            // 3.
            EXPECT_EQ(fate, e.StoredFate == 6 ? 3 : e.StoredFate);
            fatesRead.insert(e.StoredFate);
          }

          TEvaluation evaluation;
          const TDBResult evalResult = FDatabase.GetEvaluation(s.SlideID, e.WellNumber, evaluation);
          EXPECT_EQ(evalResult, e.HasEvaluation ? dbOK : dbNoData);
          if (e.HasEvaluation) {
            EXPECT_EQ(evaluation.Evaluation, e.Evaluation);
          }
          withoutEvaluation |= !e.HasEvaluation;

          TAnnotationList annotations;
          ASSERT_EQ(FDatabase.GetAnnotations(s.SlideID, e.WellNumber, "", annotations), dbOK);
          EXPECT_EQ(static_cast<int>(annotations.size()), e.AnnotationCount);
          for (const TAnnotation& a : annotations) {
            // The entry AnnotationUserName must not be handed out as an annotation, and no value
            // may still hold a semicolon.
            EXPECT_NE(a.Name, "AnnotationUserName");
            EXPECT_EQ(a.Value.find(';'), std::string::npos) << a.Name;
          }
          TAnnotationList diameter;
          ASSERT_EQ(FDatabase.GetAnnotations(s.SlideID, e.WellNumber, "Diameter", diameter), dbOK);
          // Asking by name must give exactly one entry. The check has to be fatal, because the
          // next line reads the first element.
          ASSERT_EQ(diameter.size(), 1u);
          EXPECT_FALSE(diameter[0].Value.empty());

          TOxaScore score;
          const TDBResult scoreResult = FDatabase.GetOxaScore(s.SlideID, e.WellNumber, score);
          EXPECT_EQ(scoreResult, e.HasScore ? dbOK : dbNoData);
          if (e.HasScore) {
            EXPECT_DOUBLE_EQ(score.Viability, e.Viability);
            EXPECT_EQ(score.Time, e.ScoreTime);
            EXPECT_DOUBLE_EQ(score.Timestamp, e.ScoreTimestamp);
            // Some time stamps are stored as text. They must read back as the same number as the
            // others, and the flag shows that at least one was met.
            textTimestamp |= e.ScoreTimestampAsText;
          }
        }
      }
    }
  }
  // The sets must be equal, so a fate that the sample lacks fails the test just as an unexpected
  // one does.
  EXPECT_EQ(fatesRead, (std::set<int>{1, 2, 6}))
      << "five wells: two transfers, frozen discard, none, freeze";
  // Each flag stands for a special case handled above. If other generator options made one
  // disappear, its checks would be passed over in silence; this line turns that into a failure.
  EXPECT_TRUE(textTimestamp && withoutEvaluation && withoutFate && emptySlide && noSlides);
}

// Collects the treatments with a transfer from the record, then expects as many dates from the
// database and reads each transfer by its date. A patient without transfers must give dbNoData.
TEST_F(ReadbackTest, TransfersSumTheirEmbryosWithUnknownCounts) {
  int transfers = 0;
  for (const TSamplePatient& p : D().Patients) {
    TDateTimeList dates;
    std::vector<const TSampleTreatment*> withTransfer;
    for (const TSampleTreatment& t : p.Treatments)
      if (t.HasTransfer) withTransfer.push_back(&t);
    ASSERT_EQ(FDatabase.GetTransferDates(p.PatientIDx, dates),
              withTransfer.empty() ? dbNoData : dbOK);
    ASSERT_EQ(dates.size(), withTransfer.size());
    for (const TSampleTreatment* t : withTransfer) {
      // The date is compared exactly, not within a tolerance, and the order of the dates is left
      // open.
      EXPECT_NE(std::find(dates.begin(), dates.end(), t->Transfer.TransferDate), dates.end());
      TTransferInfo info;
      ASSERT_EQ(FDatabase.GetTransferInfo(p.PatientIDx, t->Transfer.TransferDate, info), dbOK);
      std::vector<std::string> got = info.EmbryoIdList, want = t->Transfer.EmbryoIDs;
      // Both lists are sorted copies, because only the set of embryos matters here and not the
      // order in which the database lists them.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      EXPECT_EQ(info.GestationalSacs, t->Transfer.GestationalSacs);
      // -1 means an unknown count. One embryo with an unknown heart beat makes the whole sum
      // unknown, instead of counting as 0; the next line checks that the generator's record says
      // the same.
      EXPECT_EQ(info.FetalHeartBeat, -1) << "one embryo's heart beat is stored as Unknown";
      EXPECT_EQ(info.FetalHeartBeat, t->Transfer.FetalHeartBeat);
      EXPECT_EQ(info.LiveBornBabies, t->Transfer.LiveBornBabies);
      EXPECT_EQ(info.HCGTest, "Positive");
      EXPECT_EQ(info.Miscarriage, "No");
      EXPECT_FALSE(info.TransferComment.empty());
      ++transfers;
    }
  }
  // Without any transfer the loops above would check nothing and still pass.
  EXPECT_GT(transfers, 0);
}

TEST_F(ReadbackTest, SystemInstrumentsOngoingSlidesAndAllScores) {
  TServerInfo server;
  ASSERT_EQ(FDatabase.GetSystemInfo(server), dbOK);
  EXPECT_TRUE(server.GuidedAnnotation);
  EXPECT_EQ(server.DatabaseVersion, D().DatabaseVersion);

  TInstrumentList instruments;
  ASSERT_EQ(FDatabase.GetInstruments(instruments), dbOK);
  ASSERT_EQ(instruments.size(), D().Instruments.size());
  for (const TSampleInstrument& i : D().Instruments) {
    // Instruments are matched by number, so the database may list them in any order.
    const auto found = std::find_if(
        instruments.begin(), instruments.end(),
        [&](const TInstrument& x) { return x.InstrumentNumber == i.InstrumentNumber; });
    ASSERT_NE(found, instruments.end());
    EXPECT_EQ(static_cast<int>(found->InstrumentType), i.InstrumentType);
    EXPECT_EQ(found->InstrumentVersion, i.Version);
  }

  TTextList ongoing;
  ASSERT_EQ(FDatabase.GetOngoingSlides(ongoing), dbOK);
  EXPECT_EQ(ongoing, D().OngoingSlideIDs);
  // A slide still in progress must already lead to its patient.
  for (const std::string& slide : ongoing) {
    TPatientInfo patient;
    EXPECT_EQ(FDatabase.GetPatientBySlideID(slide, patient), dbOK) << slide;
  }

  TOxaScoreList scores;
  ASSERT_EQ(FDatabase.GetOxaScores(scores), dbOK);
  std::size_t expected = 0;
  // HasScore adds 1 for each embryo with a score, so expected is the number of scores in the whole
  // installation, across all patients.
  for (const auto& p : D().Patients)
    for (const auto& t : p.Treatments)
      for (const auto& s : t.Slides)
        for (const auto& e : s.Embryos) expected += e.HasScore;
  EXPECT_EQ(scores.size(), expected);
}

// For each embryo, compares the runs, focal planes and pictures with the record, then fetches
// single pictures in three ways: the last one, by run and by time.
TEST_F(ReadbackTest, ImagesOfEveryRunAndFocalPlaneAtTheirTimes) {
  int inAlt = 0, inData = 0;
  for (const auto& p : D().Patients)
    for (const auto& t : p.Treatments)
      for (const TSampleSlide& s : t.Slides) {
        // The query gets only the slide's ID, so the database layer has to find the file in
        // whichever of the two folders holds it.
        EXPECT_EQ(FDatabase.FindSlideFile(s.SlideID), s.FileName);
        (s.InAltFolder ? inAlt : inData) += 1;
        for (const TSampleEmbryo& e : s.Embryos) {
          SCOPED_TRACE(e.EmbryoID);
          const int well = e.WellNumber;
          TImageRunList runs;
          ASSERT_EQ(FDatabase.GetImageRuns(s.SlideID, well, runs), dbOK);
          ASSERT_EQ(static_cast<int>(runs.size()), D().Runs);
          // The expected time is taken from the run number in the answer, not from its place in
          // the list.
          for (const TImageRun& r : runs) EXPECT_DOUBLE_EQ(r.Time, s.ImageTime(r.Run));

          TIntList focal;
          ASSERT_EQ(FDatabase.GetFocalPlanes(s.SlideID, well, focal), dbOK);
          EXPECT_EQ(focal, D().FocalPlanes);

          TImageList all, central;
          ASSERT_EQ(FDatabase.GetImages(s.SlideID, well, TOvixDatabase::AllFocalPlanes, all), dbOK);
          // One picture for each pair of run and plane: 8 runs with 3 planes make 24, while the
          // central plane alone, asked for as 0, gives 8.
          EXPECT_EQ(all.size(), D().Runs * D().FocalPlanes.size());
          ASSERT_EQ(FDatabase.GetImages(s.SlideID, well, 0, central), dbOK);
          EXPECT_EQ(static_cast<int>(central.size()), D().Runs);

          TImageData last;
          ASSERT_EQ(FDatabase.GetLastImage(s.SlideID, well, D().FocalPlanes.front(), last), dbOK);
          // Runs are numbered from 1, so the last run's number equals the number of runs.
          EXPECT_EQ(last.Run, D().Runs);
          ASSERT_TRUE(last.Image);

          TImageData byRun, byTime;
          ASSERT_EQ(FDatabase.GetImageByRun(s.SlideID, well, 2, D().FocalPlanes.back(), byRun),
                    dbOK);
          EXPECT_DOUBLE_EQ(byRun.Time, s.ImageTime(2));
          // Twenty seconds after run 3's picture, within a one-minute window.
          ASSERT_EQ(FDatabase.GetImageByTime(s.SlideID, well, s.ImageTime(3) + 20 * kSecond, 1, 0,
                                             byTime),
                    dbOK);
          // The time asked for lies a little after the picture's own, so this shows that the
          // nearby run is found without an exact match.
          EXPECT_EQ(byTime.Run, 3);
          // Compares the contents and not the pointers. Run 3 and run 2, taken here from different
          // planes, must differ, so a layer that returned the same picture for every query would
          // fail.
          EXPECT_NE(*byTime.Image, *byRun.Image);
        }
      }
  // Both folders must have held slides, otherwise the search for files was tested in one place
  // only.
  EXPECT_GT(inAlt, 0);
  EXPECT_GT(inData, 0);
}

// Generates an installation of its own, since the shared one is made without
// FallbackScoreFileName. One patient and one run are enough, as only the scores are read.
TEST(Readback, ScoreFileUnderItsOlderName) {
  QuietLog();
  TTempDir dir;
  TSampleOptions o = SmallOptions(dir.File("data"));
  o.Patients = 1;
  o.Runs = 1;
  o.FallbackScoreFileName = true;
  TSampleInstallation d;
  std::string error;
  ASSERT_TRUE(GenerateInstallation(o, d, error)) << error;
  EXPECT_TRUE(std::filesystem::exists(d.DataFolder + "UloScoresDB.fdb"));
  // The newer name must be absent; if both files existed, the scores could come from that one and
  // the test would say nothing about the older name.
  EXPECT_FALSE(std::filesystem::exists(d.DataFolder + "OxaScoresDB.fdb"));
  TOvixDatabase database;
  ASSERT_EQ(database.Initialize(d.DataFolder, {}, 1000), dbOK);
  TOxaScoreList scores;
  EXPECT_EQ(database.GetOxaScores(scores), dbOK);
  EXPECT_FALSE(scores.empty());
}

}  // namespace ovix
