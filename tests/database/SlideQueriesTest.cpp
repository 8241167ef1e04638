// Queries below the patient: slides, wells, fates, annotations, evaluations, outcomes,
// transfers, instruments, images and scores.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "DatabaseTesting.h"

namespace ovix {

using namespace dbtest;

namespace {

const std::string kSlide = "D2021.03.15_S00417_I0042_P";
const std::string kSlide2 = "D2021.03.16_S00418_I0042_P";

// Rows are written by SQL straight into the installation's files and read back through FDatabase,
// so each test checks how a query maps and filters stored rows. The helpers open the files by
// path, apart from the connections FDatabase holds.
class SlideQueriesTest : public TInstallationTest {
 protected:
  void SetUp() override { ASSERT_EQ(Open(50), dbOK); }
  void Main(const std::string& ASQL) { ExecSQL(MainFile(), ASQL); }
  int MainCount(const std::string& ASQL) { return QueryInt(MainFile(), ASQL); }
};

TEST_F(SlideQueriesTest, SlideIDsOfATreatmentCompareTheNameExactly) {
  // S3 is inserted before S1, yet the result is sorted by ID. S2 differs only in the case of the
  // treatment name and S4 only in the patient, so each of them fails exactly one condition.
  Main(
      "INSERT INTO General (ID, Par, Val) VALUES "
      "('S3', 'PatientIDx', 'P1'), ('S3', 'TreatmentID', 'IVF 1'),"
      "('S1', 'PatientIDx', 'P1'), ('S1', 'TreatmentID', 'IVF 1'),"
      "('S2', 'PatientIDx', 'P1'), ('S2', 'TreatmentID', 'ivf 1'),"
      "('S4', 'PatientIDx', 'P2'), ('S4', 'TreatmentID', 'IVF 1');");
  TTextList slides;
  ASSERT_EQ(FDatabase.GetSlideIDs("P1", "IVF 1", slides), dbOK);
  EXPECT_EQ(slides, (TTextList{"S1", "S3"}));
  slides.clear();
  EXPECT_EQ(FDatabase.GetSlideIDs("P1", "IVF 2", slides), dbNoData);
  EXPECT_TRUE(slides.empty());
}

TEST_F(SlideQueriesTest, SlideIDsSeeRowsWrittenByAnotherConnectionAtOnce) {
  Main(
      "INSERT INTO General (ID, Par, Val) VALUES ('S2', 'PatientIDx', 'P1'), "
      "('S2', 'TreatmentID', 'IVF 1');");
  // The steps build on each other: each one changes the rows the earlier ones left, so their order
  // matters. An empty Slides list stands for dbNoData.
  struct {
    const char* Label;
    const char* SQL;
    TTextList Slides;
  } steps[] = {
      {"as found", "", {"S2"}},
      {"a slide added",
       "INSERT INTO General (ID, Par, Val) VALUES ('S1', 'PatientIDx', 'P1'), "
       "('S1', 'TreatmentID', 'IVF 1');",
       {"S1", "S2"}},
      {"a second treatment row",
       "INSERT INTO General (ID, Par, Val) VALUES ('S1', "
       "'TreatmentID', 'IVF 1');",
       {"S1", "S1", "S2"}},
      {"a treatment renamed",
       "UPDATE General SET Val='IVF 2' WHERE ID='S2' AND "
       "Par='TreatmentID';",
       {"S1", "S1"}},
      {"a slide moved to another patient",
       "UPDATE General SET Val='P2' WHERE ID='S1' AND "
       "Par='PatientIDx';",
       {}},
  };
  // A slide is listed once for each matching treatment row. S1 with one patient row and two 'IVF
  // 1' rows therefore appears twice, and its duplicates are not merged.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Label);
    if (*step.SQL) Main(step.SQL);
    TTextList slides;
    EXPECT_EQ(FDatabase.GetSlideIDs("P1", "IVF 1", slides), step.Slides.empty() ? dbNoData : dbOK);
    EXPECT_EQ(slides, step.Slides);
  }
  // A patient key stored as a number is compared as the statement compares it.
  Main(
      "INSERT INTO General (ID, Par, Val) VALUES ('S5', 'PatientIDx', 7), "
      "('S5', 'TreatmentID', 'IVF 1');");
  TTextList slides;
  // The key was stored as the integer 7 and is asked for as the text "7". SQLite holds an integer
  // and a text to be unequal unless a column's type converts one of them, so the slide is not
  // found.
  EXPECT_EQ(FDatabase.GetSlideIDs("7", "IVF 1", slides), dbNoData);
  // S1 kept both treatment rows when it moved to P2, so it is listed twice there as well.
  EXPECT_EQ(FDatabase.GetSlideIDs("P2", "IVF 1", slides), dbOK);
  EXPECT_EQ(slides, (TTextList{"S1", "S1"}));
}

TEST_F(SlideQueriesTest, ActiveWellsAreTheNonEmptyEmbryoRowsInOrder) {
  // Embryo2 is left out for its empty value, Embryo17 for its number although it has a value, and
  // Embryo5 because it belongs to the other slide.
  Main("INSERT INTO General (ID, Par, Val) VALUES ('" + kSlide + "', 'Embryo3', 'x'), ('" + kSlide +
       "', 'Embryo1', 'y'), ('" + kSlide + "', 'Embryo2', ''), ('" + kSlide +
       "', 'Embryo12', 'z'), ('" + kSlide + "', 'Embryo17', 'w'), ('" + kSlide2 +
       "', 'Embryo5', 'v');");
  TIntList wells;
  ASSERT_EQ(FDatabase.GetActiveWells(kSlide, wells), dbOK);
  // The order is numeric; sorted as text, Embryo12 would come before Embryo3.
  EXPECT_EQ(wells, (TIntList{1, 3, 12}));
  wells.clear();
  EXPECT_EQ(FDatabase.GetActiveWells("D2021.03.17_S00419_I0042_P", wells), dbNoData);
}

TEST_F(SlideQueriesTest, EmbryoDetailsNeedAValidFertilizationTime) {
  // Everything except the fertilization time is stored, so its absence alone can cause the
  // dbNoData below. Description and Embryo rows carry the well number in their name, which lets
  // one slide hold a set for each well. The values of a Well row are ID, well, type, name,
  // reserved, value, time and flag, so the 6 is the stored fate.
  Main("INSERT INTO General (ID, Par, Val) VALUES ('" + kSlide + "', 'Instrument', '42'), ('" +
       kSlide + "', 'SlidePosition', '3'), ('" + kSlide + "', 'FertilizationMethod', 'ICSI'), ('" +
       kSlide + "', 'Description2', 'two cells'), ('" + kSlide + "', 'Embryo2', 'AA2'), ('" +
       kSlide + "', 'Description3', 'other well'), ('" + kSlide +
       "', 'Embryo3', 'AA3');"
       "INSERT INTO Well VALUES ('" +
       kSlide + "', 2, 'Selection', 'Selection', -1, 6, 1, 0);");
  TEmbryoDetails details;
  // The first pass has no fertilization row at all, the second has one holding 0. Both must leave
  // the details at their defaults, which the instrument number of -1 shows.
  for (const char* fertilization : {"", "0"}) {
    if (*fertilization) {
      Main("INSERT INTO General (ID, Par, Val) VALUES ('" + kSlide + "', 'Fertilization', " +
           fertilization + ");");
    }
    EXPECT_EQ(FDatabase.GetEmbryoDetails(kSlide, 2, details), dbNoData) << fertilization;
    EXPECT_EQ(details.InstrumentNumber, -1);
  }
  // The new value is text where the 0 before was a number, and it still has to be read as a time.
  Main("UPDATE General SET Val='44197.25' WHERE Par='Fertilization';");
  ASSERT_EQ(FDatabase.GetEmbryoDetails(kSlide, 2, details), dbOK);
  EXPECT_EQ(details.InstrumentNumber, 42);
  EXPECT_EQ(details.Position, 3);
  EXPECT_EQ(details.FertilizationTime, 44197.25);
  EXPECT_EQ(details.FertilizationMethod, "ICSI");
  EXPECT_EQ(details.Description, "two cells");
  EXPECT_EQ(details.EmbryoDescriptionID, "AA2");
  EXPECT_EQ(details.EmbryoFate, 3);  // stored 6
  // Well 3 has a description but no row in the Well table. That is no failure: the call succeeds
  // and the fate stays 0.
  TEmbryoDetails noFate;
  ASSERT_EQ(FDatabase.GetEmbryoDetails(kSlide, 3, noFate), dbOK);
  EXPECT_EQ(noFate.Description, "other well");
  EXPECT_EQ(noFate.EmbryoFate, 0);
}

TEST_F(SlideQueriesTest, FertilizationTimeMustBeAValidDate) {
  // 0.1 is refused like 0, so a time that is merely positive does not count as a date.
  struct {
    const char* Stored;  // nullptr: no row
    TDBResult Result;
  } cases[] = {{"44197.25", dbOK}, {"0", dbNoData}, {"0.1", dbNoData}, {nullptr, dbNoData}};
  for (const auto& c : cases) {
    Main("DELETE FROM General;");
    if (c.Stored) {
      Main("INSERT INTO General (ID, Par, Val) VALUES ('" + kSlide + "', 'Fertilization', " +
           c.Stored + ");");
    }
    // -7 is a marker no case stores; finding it again shows that a failed call leaves the output
    // alone.
    TDateTime time = -7;
    EXPECT_EQ(FDatabase.GetFertilizationTime(kSlide, time), c.Result);
    EXPECT_EQ(time, c.Result == dbOK ? 44197.25 : -7);
  }
}

TEST_F(SlideQueriesTest, FateSixReadsAsDiscard) {
  for (int stored = 0; stored <= 6; ++stored) {
    // The table is emptied each time so that a single selection row is left, the one holding the
    // fate under test.
    Main("DELETE FROM Well; INSERT INTO Well VALUES ('" + kSlide + "', 1, 'Selection', " +
         "'Selection', -1, " + std::to_string(stored) + ", 1, 0);");
    int fate = -1;
    ASSERT_EQ(FDatabase.GetEmbryoFate(kSlide, 1, fate), dbOK);
    EXPECT_EQ(fate, stored == 6 ? 3 : stored);
  }
  int fate = -1;
  EXPECT_EQ(FDatabase.GetEmbryoFate(kSlide, 2, fate), dbNoData);
  EXPECT_EQ(fate, -1);
}

TEST_F(SlideQueriesTest, AnnotationsByTypeAndName) {
  // Four rows of well 1 count as annotations: the Annotate, Stages and Draw types, matched without
  // regard to case. The user name row is skipped although its type is Annotate, the Selection and
  // Evaluation rows are skipped by type, and the last row belongs to well 2.
  Main(
      "INSERT INTO Well VALUES "
      "('" +
      kSlide +
      "', 1, 'Annotate', 'Note', -1, 'looks fine', 44197.1, 0),"
      "('" +
      kSlide +
      "', 1, 'STAGES', 't2', -1, '', 44197.2, 0),"
      "('" +
      kSlide +
      "', 1, 'draw', 'Circle', -1, '12.5;34;56', 44197.3, 0),"
      "('" +
      kSlide +
      "', 1, 'Draw', 'Line', -1, 'no separator', 44197.4, 0),"
      "('" +
      kSlide +
      "', 1, 'Annotate', 'AnnotationUserName', -1, 'someone', 44197.5, 0),"
      "('" +
      kSlide +
      "', 1, 'Selection', 'Selection', -1, '1', 44197.6, 0),"
      "('" +
      kSlide +
      "', 1, 'Evaluation', 't2', -1, 'A', 44197.7, 0),"
      "('" +
      kSlide + "', 2, 'Stages', 't2', -1, '', 44197.8, 0);");
  TAnnotationList all;
  ASSERT_EQ(FDatabase.GetAnnotations(kSlide, 1, "", all), dbOK);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Name, "Note");
  EXPECT_EQ(all[0].Value, "looks fine");
  EXPECT_EQ(all[0].Timestamp, 44197.1);
  EXPECT_EQ(all[1].Name, "t2");
  // A Draw value is cut at its first semicolon, so '12.5;34;56' reads as 12.5. Without a semicolon
  // nothing is left, and 'no separator' reads as empty.
  EXPECT_EQ(all[2].Value, "12.5");
  EXPECT_EQ(all[3].Value, "");

  TAnnotationList stages;
  ASSERT_EQ(FDatabase.GetAnnotations(kSlide, 1, "t2", stages), dbOK);
  ASSERT_EQ(stages.size(), 1u);  // the evaluation row of that name is no annotation
  EXPECT_EQ(stages[0].Timestamp, 44197.2);
  TAnnotationList none;
  EXPECT_EQ(FDatabase.GetAnnotations(kSlide, 1, "tB", none), dbNoData);
  EXPECT_EQ(FDatabase.GetAnnotations(kSlide, 3, "", none), dbNoData);
}

TEST_F(SlideQueriesTest, EvaluationNeedsAModelAndAWellRow) {
  // General takes ID, type, name, value and time here. kSlide2 has a user and a well row but no
  // model, so only the model can be what it lacks.
  Main("INSERT INTO General VALUES ('" + kSlide +
       "', 'Evaluation', 'Model', 'KIDScore', 1),"
       "('" +
       kSlide +
       "', 'Evaluation', 'User', 'Dr. Who', 44200.5),"
       "('" +
       kSlide2 +
       "', 'Evaluation', 'User', 'Dr. Who', 44200.5);"
       "INSERT INTO Well VALUES ('" +
       kSlide +
       "', 1, 'Evaluation', 'KIDScore', -1, 'A', 1, 0),"
       "('" +
       kSlide2 + "', 1, 'Evaluation', 'KIDScore', -1, 'B', 1, 0);");
  TEvaluation evaluation;
  ASSERT_EQ(FDatabase.GetEvaluation(kSlide, 1, evaluation), dbOK);
  EXPECT_EQ(evaluation.Model, "KIDScore");
  EXPECT_EQ(evaluation.Evaluation, "A");
  EXPECT_EQ(evaluation.User, "Dr. Who");
  // The date is the time of the User row; the Model row and the well row both carry time 1.
  EXPECT_EQ(evaluation.EvaluationDate, 44200.5);
  TEvaluation missing;
  EXPECT_EQ(FDatabase.GetEvaluation(kSlide, 2, missing), dbNoData);   // no well row
  EXPECT_EQ(FDatabase.GetEvaluation(kSlide2, 1, missing), dbNoData);  // no model
  EXPECT_EQ(missing.Evaluation, "");
}

// Builds an outcome from the values the tests vary. A count of -1 means unknown and is stored as
// the text Unknown; the HCG test and abortion texts are the same in every outcome.
TOutcomeInfo Outcome(float ASacs, float AHeart, float ALive, TDateTime ATransfer) {
  TOutcomeInfo outcome;
  outcome.HCGTest = "Positive";
  outcome.GestationalSacs = ASacs;
  outcome.FetalHeartBeat = AHeart;
  outcome.LiveBornBabies = ALive;
  outcome.Abortion = "No";
  outcome.TransferDate = ATransfer;
  return outcome;
}

TEST_F(SlideQueriesTest, OutcomeWrittenTwiceLeavesOnlyTheSecond) {
  ASSERT_EQ(FDatabase.SaveOutcome(kSlide, 2, Outcome(1, 1, 1, 44000), 44300.5), dbOK);
  ASSERT_EQ(FDatabase.SaveOutcome(kSlide, 2, Outcome(2, -1, -1, 44197.5), 44301.25), dbOK);
  // One outcome takes six rows, one for each field set in Outcome(). Twelve would mean that the
  // second save had added to the first instead of replacing it.
  EXPECT_EQ(MainCount("SELECT count(*) FROM Well"), 6);
  // Reserved, Time and Flag are checked through the condition: a row with another value there
  // would be missing from the joined text. group_concat joins the rows in the order SQLite visits
  // them, so the expected text also fixes that order.
  EXPECT_EQ(QueryText(MainFile(),
                      "SELECT group_concat(Par || '=' || Val, ';') FROM Well WHERE ID='" + kSlide +
                          "' AND Well=2 AND Type='Outcome' AND Reserved=-1 AND Time=44301.25 AND "
                          "Flag=0"),
            "HCGTest=Positive;GestationalSacs=2;FetalHeartBeat=Unknown;LiveBorn=Unknown;"
            "Abortion=No;TransferDate=44197.5");
}

TEST_F(SlideQueriesTest, FailingOutcomeRowKeepsTheEarlierOutcome) {
  ASSERT_EQ(FDatabase.SaveOutcome(kSlide, 2, Outcome(1, 1, 1, 44000), 44300.5), dbOK);
  // Abortion is the fifth of the six rows, so the trigger strikes when part of the new outcome has
  // already been written. The save must then undo all its changes and not just skip the refused
  // row.
  Main(
      "CREATE TRIGGER refuse BEFORE INSERT ON Well WHEN NEW.Par='Abortion' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(FDatabase.SaveOutcome(kSlide, 2, Outcome(2, 2, 2, 44001), 44301), dbError);
  EXPECT_TRUE(TLogCapture::Contains("SQLStep: Save Embryo Outcome. SQL Error: 19 - refused"));
  // Six rows with the old time and six in total: the earlier outcome is complete and nothing of
  // the second one is left.
  EXPECT_EQ(MainCount("SELECT count(*) FROM Well WHERE Time=44300.5"), 6);
  EXPECT_EQ(MainCount("SELECT count(*) FROM Well"), 6);
}

TEST_F(SlideQueriesTest, SystemInfoAnswersAlsoWithoutRows) {
  TServerInfo info;
  ASSERT_EQ(FDatabase.GetSystemInfo(info), dbOK);
  EXPECT_FALSE(info.GuidedAnnotation);
  EXPECT_EQ(info.DatabaseVersion, 0);
  // The last row has the right name but another type; reading it would give version 99 instead of
  // 17.
  Main(
      "INSERT INTO General (Type, Par, Val) VALUES ('ServerInfo', 'DBGuidedAnnotation', '1'),"
      "('ServerInfo', 'DBVersion', '17'), ('Other', 'DBVersion', '99');");
  ASSERT_EQ(FDatabase.GetSystemInfo(info), dbOK);
  EXPECT_TRUE(info.GuidedAnnotation);
  EXPECT_EQ(info.DatabaseVersion, 17);
}

TEST_F(SlideQueriesTest, TransfersSumTheirEmbryosAndFindTheStoredDateText) {
  Main("INSERT INTO General (ID, Par, Val) VALUES ('" + kSlide + "', 'PatientIDx', 'P1'), ('" +
       kSlide2 + "', 'PatientIDx', 'P1');");
  const TDateTime day = 44197.5;
  // Two embryos of one slide share the transfer on day 44197.5, and the third was transferred on
  // day 44300. The patient thus has three outcomes but only two transfer dates.
  ASSERT_EQ(FDatabase.SaveOutcome(kSlide, 1, Outcome(1, 1, 0, day), 1), dbOK);
  ASSERT_EQ(FDatabase.SaveOutcome(kSlide, 2, Outcome(2, 1, 1, day), 1), dbOK);
  ASSERT_EQ(FDatabase.SaveOutcome(kSlide2, 1, Outcome(0, 0, 0, 44300), 1), dbOK);
  // SaveOutcome writes neither comment, so they are added by hand, and only for well 1. The
  // transfer still has to report them for both its embryos.
  Main("INSERT INTO Well VALUES ('" + kSlide +
       "', 1, 'Outcome', 'TransferComment', -1, "
       "'smooth', 1, 0), ('" +
       kSlide + "', 1, 'Outcome', 'AbortionComment', -1, 'none', 1, 0);");

  TDateTimeList dates;
  ASSERT_EQ(FDatabase.GetTransferDates("P1", dates), dbOK);
  // Sorted here because the test asks for the set of dates, not for their order.
  std::sort(dates.begin(), dates.end());
  EXPECT_EQ(dates, (TDateTimeList{44197.5, 44300}));

  TTransferInfo info;
  ASSERT_EQ(FDatabase.GetTransferInfo("P1", day, info), dbOK);
  // Sums over wells 1 and 2: sacs 1 + 2 = 3, heartbeats 1 + 1 = 2, live births 0 + 1 = 1.
  EXPECT_EQ(info.GestationalSacs, 3);
  EXPECT_EQ(info.FetalHeartBeat, 2);
  EXPECT_EQ(info.LiveBornBabies, 1);
  EXPECT_EQ(info.HCGTest, "Positive");
  EXPECT_EQ(info.Miscarriage, "No");
  EXPECT_EQ(info.TransferComment, "smooth");
  EXPECT_EQ(info.OutcomeComment, "none");
  EXPECT_EQ(info.EmbryoIdList, (TTextList{kSlide + "-1", kSlide + "-2"}));

  // One unknown count makes the sum unknown, whatever comes after it.
  ASSERT_EQ(FDatabase.SaveOutcome(kSlide, 1, Outcome(-1, 1, 0, day), 1), dbOK);
  TTransferInfo unknown;
  ASSERT_EQ(FDatabase.GetTransferInfo("P1", day, unknown), dbOK);
  // Well 1 now holds an unknown count and well 2 still holds 2. Adding them as numbers would give
  // 1, which looks like a real count. The heartbeats are all known and still add up to 2.
  EXPECT_EQ(unknown.GestationalSacs, -1);
  EXPECT_EQ(unknown.FetalHeartBeat, 2);

  TTransferInfo none;
  // The date has to match what is stored: 44197 is the same day as 44197.5 but finds no transfer.
  EXPECT_EQ(FDatabase.GetTransferInfo("P1", 44197, none), dbNoData);
  EXPECT_EQ(FDatabase.GetTransferInfo("P2", day, none), dbNoData);
  dates.clear();
  EXPECT_EQ(FDatabase.GetTransferDates("P2", dates), dbNoData);
}

TEST_F(SlideQueriesTest, InstrumentsAndOngoingSlides) {
  TInstrumentList instruments;
  // No instruments is a valid answer and gives dbOK with an empty list, while no ongoing slides
  // gives dbNoData.
  EXPECT_EQ(FDatabase.GetInstruments(instruments), dbOK);
  EXPECT_TRUE(instruments.empty());
  TTextList slides;
  EXPECT_EQ(FDatabase.GetOngoingSlides(slides), dbNoData);

  // Each row holds one property of an instrument, so these five rows describe three instruments:
  // 42 with type and version, 43 with only a type, 44 with a version and a property that is not
  // read.
  ExecSQL(OngoingFile(),
          "INSERT INTO Instrument VALUES (42, 'Type', '1'), (42, 'Version', '7.2'),"
          "(43, 'Type', '12'), (44, 'Version', '1.0'), (44, 'Other', 'x');"
          "INSERT INTO Ongoing VALUES ('" +
              kSlide + "', 'Active'), ('" + kSlide2 + "', 'Done');");
  ASSERT_EQ(FDatabase.GetInstruments(instruments), dbOK);
  ASSERT_EQ(instruments.size(), 3u);
  EXPECT_EQ(instruments[0].InstrumentNumber, 42);
  EXPECT_EQ(instruments[0].InstrumentType, IT_MELKA);
  EXPECT_EQ(instruments[0].InstrumentVersion, "7.2");
  EXPECT_EQ(instruments[1].InstrumentType, IT_UNKNOWN);  // ordinal 12 is no type
  EXPECT_EQ(instruments[1].InstrumentVersion, "");
  EXPECT_EQ(instruments[2].InstrumentType, IT_TARVO);  // no type row reads as 0
  ASSERT_EQ(FDatabase.GetOngoingSlides(slides), dbOK);
  // Only rows marked Active count as ongoing, so kSlide2 with 'Done' is left out.
  EXPECT_EQ(slides, (TTextList{kSlide}));
}

// Adds one slide file with a known set of pictures. On the central plane the first byte of each
// picture equals its run number; planes 15 and -15 start with 0x15 and 0xF1. The first byte
// therefore tells which row a query really read.
class ImageQueriesTest : public SlideQueriesTest {
 protected:
  static constexpr double kStart = 44197.5;
  static double Minutes(double AMinutes) { return kStart + AMinutes / 1440.0; }
  void SetUp() override {
    // The database is opened before the slide file exists. That works because a slide file is
    // looked up only when a query asks for it.
    SlideQueriesTest::SetUp();
    FSlideFile = SlideFilePath(FDir.Path(), kSlide);
    // FWithIndex is read here, so a derived fixture has to set it before it calls this SetUp.
    MakeSlideDB(FSlideFile, FWithIndex);
    // Well 1: runs 1-3 ten minutes apart on the central plane, planes -15 and 15 at run 3.
    // Well 2: one image whose blob is empty.
    ExecSQL(FSlideFile, "INSERT INTO Images VALUES (1, 0, 1, " + At(0) +
                            ", x'0101'),"
                            "(1, 0, 2, " +
                            At(10) +
                            ", x'0202'),"
                            "(1, 0, 3, " +
                            At(20) +
                            ", x'0303'),"
                            "(1, 15, 3, " +
                            At(20) +
                            ", x'1503'),"
                            "(1, -15, 3, " +
                            At(20) +
                            ", x'F103'),"
                            "(2, 0, 1, " +
                            At(0) + ", x'');");
  }
  // The same double as Minutes(), computed by SQLite, so that times can be compared exactly.
  static std::string At(int AMinutes) {
    // 1440.0 forces a real division, as 10 / 1440 would be 0 in SQL. A negative offset gives "+
    // -10 / 1440.0", which SQLite reads as a signed number.
    return "(44197.5 + " + std::to_string(AMinutes) + " / 1440.0)";
  }
  static std::uint8_t FirstByte(const TImageData& AImage) {
    // Reads as 0 when there is no picture. A blob with no bytes also arrives as a null Image, so
    // front() is not called on an empty buffer.
    return AImage.Image ? AImage.Image->front() : 0;
  }

  bool FWithIndex = true;
  std::string FSlideFile;
};

TEST_F(ImageQueriesTest, ImageByTimeIsTheNearestWithinTheWindow) {
  // Well 1 has pictures at minutes 0, 10 and 20. Minute 12 is 2 away from run 2 and 8 from run 3,
  // so run 2 wins; minute 16 is 6 and 4 away, so run 3 does. Minute -29 still reaches run 1 within
  // 30, -31 does not. A window of 0 accepts only the exact time, and a negative window accepts
  // nothing, not even an exact hit.
  struct {
    double At;
    int Window;
    TDBResult Result;
    int Run;
  } cases[] = {
      {12, 30, dbOK, 2}, {16, 30, dbOK, 3},    {-29, 30, dbOK, 1},    {-31, 30, dbNoData, 0},
      {10, 0, dbOK, 2},  {11, 0, dbNoData, 0}, {10, -5, dbNoData, 0},
  };
  for (const auto& c : cases) {
    TImageData image;
    EXPECT_EQ(FDatabase.GetImageByTime(kSlide, 1, Minutes(c.At), c.Window, 0, image), c.Result)
        << c.At << " " << c.Window;
    // Where nothing is found the expected run is 0, the value of an untouched TImageData.
    EXPECT_EQ(image.Run, c.Run) << c.At << " " << c.Window;
  }
  TImageData image;
  // Plane 15 has a single picture, at minute 20. It is 1 minute away and so within the window of
  // 5.
  ASSERT_EQ(FDatabase.GetImageByTime(kSlide, 1, Minutes(21), 5, 15, image), dbOK);
  EXPECT_EQ(image.FocalPlane, 15);
  EXPECT_EQ(FirstByte(image), 0x15);
  EXPECT_NEAR(image.Time, Minutes(20), 1e-9);
}

TEST_F(ImageQueriesTest, ImageByRunRunsAndLastImage) {
  TImageData image;
  ASSERT_EQ(FDatabase.GetImageByRun(kSlide, 1, 2, 0, image), dbOK);
  EXPECT_EQ(image.Run, 2);
  EXPECT_EQ(FirstByte(image), 0x02);
  EXPECT_NEAR(image.Time, Minutes(10), 1e-9);
  EXPECT_EQ(FDatabase.GetImageByRun(kSlide, 1, 9, 0, image), dbNoData);

  TImageRunList runs;
  ASSERT_EQ(FDatabase.GetImageRuns(kSlide, 1, runs), dbOK);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].Run, 3);
  EXPECT_NEAR(runs[2].Time, Minutes(20), 1e-9);

  TImageData last;
  ASSERT_EQ(FDatabase.GetLastImage(kSlide, 1, -15, last), dbOK);
  EXPECT_EQ(last.Run, 3);
  EXPECT_EQ(last.FocalPlane, -15);
  EXPECT_EQ(FirstByte(last), 0xF1);

  TImageData empty;
  // The row exists, so the call succeeds although its blob is empty. Callers have to check Image
  // for null even after dbOK.
  ASSERT_EQ(FDatabase.GetLastImage(kSlide, 2, 0, empty), dbOK);
  EXPECT_EQ(empty.Image, nullptr);
}

TEST_F(ImageQueriesTest, AllFocalPlanesVersusOne) {
  TImageList all;
  ASSERT_EQ(FDatabase.GetImages(kSlide, 1, TOvixDatabase::AllFocalPlanes, all), dbOK);
  // Three runs on the central plane plus one picture each on planes 15 and -15.
  EXPECT_EQ(all.size(), 5u);
  TImageList central;
  ASSERT_EQ(FDatabase.GetImages(kSlide, 1, 0, central), dbOK);
  ASSERT_EQ(central.size(), 3u);
  for (const auto& image : central) {
    EXPECT_EQ(image.FocalPlane, 0);
    EXPECT_EQ(FirstByte(image), image.Run);
  }
  TImageList none;
  EXPECT_EQ(FDatabase.GetImages(kSlide, 1, 30, none), dbNoData);

  TIntList planes;
  ASSERT_EQ(FDatabase.GetFocalPlanes(kSlide, 1, planes), dbOK);
  // Planes come in ascending order and are those at the latest time of the well, here minute 20.
  EXPECT_EQ(planes, (TIntList{-15, 0, 15}));
  planes.clear();
  ASSERT_EQ(FDatabase.GetFocalPlanes(kSlide, 2, planes), dbOK);
  EXPECT_EQ(planes, (TIntList{0}));
}

// The incubator adds pictures to a slide file while the server has it open: every picture query
// sees them at once, also after the server has answered from the slide before.
TEST_F(ImageQueriesTest, PicturesWrittenByAnotherConnectionAreSeenAtOnce) {
  struct TView {
    int LastRun;
    std::uint8_t LastByte;
    std::vector<int> Runs;
    TIntList Planes;
    std::size_t AllImages;
  };
  // Gathers what four queries say about well 1 so that each step can compare them together. The
  // checks are EXPECT because gtest's ASSERT macros need a function that returns void.
  auto view = [this] {
    TView v{};
    TImageData last;
    EXPECT_EQ(FDatabase.GetLastImage(kSlide, 1, 0, last), dbOK);
    v.LastRun = last.Run;
    v.LastByte = FirstByte(last);
    TImageRunList runs;
    EXPECT_EQ(FDatabase.GetImageRuns(kSlide, 1, runs), dbOK);
    for (const auto& run : runs) v.Runs.push_back(run.Run);
    EXPECT_EQ(FDatabase.GetFocalPlanes(kSlide, 1, v.Planes), dbOK);
    TImageList all;
    EXPECT_EQ(FDatabase.GetImages(kSlide, 1, TOvixDatabase::AllFocalPlanes, all), dbOK);
    v.AllImages = all.size();
    return v;
  };
  auto byRun = [this](int ARun, TImageData& AImage) {
    return FDatabase.GetImageByRun(kSlide, 1, ARun, 0, AImage);
  };
  // Asking everything once before the first change makes the server answer from the old rows, so
  // anything it kept from then would show up as a stale result in the steps.
  TView before = view();
  EXPECT_EQ(before.LastRun, 3);
  EXPECT_EQ(before.Runs, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(before.Planes, (TIntList{-15, 0, 15}));
  TImageData image;
  // Run 4 is asked for before it exists; the first step then adds it, so the miss must not be
  // remembered.
  EXPECT_EQ(byRun(4, image), dbNoData);

  // The steps build on each other. Planes lists those at the latest time only: run 4 first exists
  // on plane 0 alone, so the list shrinks to {0} until its other planes arrive. AllImages counts
  // well 1 only, going from 5 to 6, 8, 8, 9, 8 and 7. The run written late has the highest row id
  // but the earliest time, and must not become the last picture. After run 5 is removed, run 4 is
  // the latest again, without plane -15, whose row was the one replaced.
  struct {
    const char* Label;
    std::string SQL;
    int LastRun;
    std::uint8_t LastByte;
    std::vector<int> Runs;
    TIntList Planes;
    std::size_t AllImages;
  } steps[] = {
      {"a new run on the central plane",
       "INSERT INTO Images VALUES (1, 0, 4, " + At(30) + ", x'0404')",
       4,
       0x04,
       {1, 2, 3, 4},
       {0},
       6},
      {"the other planes of that run",
       "INSERT INTO Images VALUES (1, 15, 4, " + At(30) + ", x'1504'), (1, -15, 4, " + At(30) +
           ", x'F104')",
       4,
       0x04,
       {1, 2, 3, 4},
       {-15, 0, 15},
       8},
      // The last row is replaced by one at the same row id with other values.
      {"the last picture rewritten",
       "DELETE FROM Images WHERE rowid=(SELECT max(rowid) FROM "
       "Images); INSERT INTO Images VALUES (1, 0, 5, " +
           At(40) + ", x'0505')",
       5,
       0x05,
       {1, 2, 3, 4, 5},
       {0},
       8},
      {"a run written late, out of order",
       "INSERT INTO Images VALUES (1, 0, 0, " + At(-10) + ", x'0000')",
       5,
       0x05,
       {0, 1, 2, 3, 4, 5},
       {0},
       9},
      {"a picture removed",
       "DELETE FROM Images WHERE Well=1 AND Focal=0 AND Run=2",
       5,
       0x05,
       {0, 1, 3, 4, 5},
       {0},
       8},
      {"the newest run removed",
       "DELETE FROM Images WHERE Run=5",
       4,
       0x04,
       {0, 1, 3, 4},
       {0, 15},
       7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Label);
    // Written through a connection of its own while FDatabase keeps the slide file open, as the
    // steps are meant to test.
    ExecSQL(FSlideFile, step.SQL);
    const TView after = view();
    EXPECT_EQ(after.LastRun, step.LastRun);
    EXPECT_EQ(after.LastByte, step.LastByte);
    EXPECT_EQ(after.Runs, step.Runs);
    EXPECT_EQ(after.Planes, step.Planes);
    EXPECT_EQ(after.AllImages, step.AllImages);
    ASSERT_EQ(byRun(step.LastRun, image), dbOK);
    EXPECT_EQ(FirstByte(image), step.LastByte);
  }
  ASSERT_EQ(byRun(0, image), dbOK);
  EXPECT_NEAR(image.Time, Minutes(-10), 1e-9);
  // Run 2 was deleted on the way, so it must be gone although the server had listed it before.
  EXPECT_EQ(byRun(2, image), dbNoData);
  EXPECT_EQ(TLogCapture::Count("ERROR"), 0);
}

// Rows that the server's index cannot hold as SQLite compares them are answered exactly as the
// installation's statements answer them.
TEST_F(ImageQueriesTest, IrregularRowsAreAnsweredAsTheStatementsAnswerThem) {
  // Well 3 gets a row without a run, a row without a time and a regular row on plane 5. The run
  // list below has two entries, because it covers the central plane only.
  ExecSQL(FSlideFile, "INSERT INTO Images VALUES (3, 0, NULL, " + At(0) +
                          ", x'33'), (3, 0, 2, NULL, x'34'), (3, 5, 1, " + At(0) + ", x'35');");
  TImageRunList runs;
  ASSERT_EQ(FDatabase.GetImageRuns(kSlide, 3, runs), dbOK);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Run, 0);  // NULL first, read as 0
  EXPECT_NEAR(runs[0].Time, Minutes(0), 1e-9);
  EXPECT_EQ(runs[1].Run, 2);
  EXPECT_EQ(runs[1].Time, 0);
  TImageData last;
  ASSERT_EQ(FDatabase.GetLastImage(kSlide, 3, 0, last), dbOK);
  // The last picture is the one with the highest run, even without a time. Going by time would
  // choose the row without a run, as SQLite sorts NULL lowest.
  EXPECT_EQ(last.Run, 2);
  EXPECT_EQ(FirstByte(last), 0x34);
  TIntList planes;
  ASSERT_EQ(FDatabase.GetFocalPlanes(kSlide, 3, planes), dbOK);
  // The latest time of the well is minute 0, which planes 0 and 5 both have.
  EXPECT_EQ(planes, (TIntList{0, 5}));  // a NULL time is no latest time
  TImageData byRun;
  ASSERT_EQ(FDatabase.GetImageByRun(kSlide, 3, 2, 0, byRun), dbOK);
  EXPECT_EQ(FirstByte(byRun), 0x34);
  // The run list shows the NULL run as 0, but asking for run 0 does not lead back to that row,
  // since a comparison with NULL is not true in SQL.
  EXPECT_EQ(FDatabase.GetImageByRun(kSlide, 3, 0, 0, byRun), dbNoData);  // NULL matches no run
  // The regular wells of the slide still answer as before.
  ASSERT_EQ(FDatabase.GetLastImage(kSlide, 1, 15, last), dbOK);
  EXPECT_EQ(FirstByte(last), 0x15);
}

// The listing without pictures is GetImages' list in GetImages' order; each picture is then read
// by its row, and only while the row still holds what was listed.
TEST_F(ImageQueriesTest, ImageKeysListWhatGetImagesReadsAndLeadToEachPicture) {
  for (const int focal : {TOvixDatabase::AllFocalPlanes, 0, 15}) {
    SCOPED_TRACE(focal);
    TImageList images;
    TImageList keys;
    ASSERT_EQ(FDatabase.GetImages(kSlide, 1, focal, images), dbOK);
    // The keys carry run, plane and time but no picture. GetImagePicture takes such an entry,
    // finds its row and fills in Image, so the entry has to come from the listing.
    ASSERT_EQ(FDatabase.GetImageKeys(kSlide, 1, focal, keys), dbOK);
    ASSERT_EQ(keys.size(), images.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].Run, images[i].Run) << i;
      EXPECT_EQ(keys[i].FocalPlane, images[i].FocalPlane) << i;
      // Compared exactly, since both calls read the same stored double.
      EXPECT_EQ(keys[i].Time, images[i].Time) << i;
      EXPECT_EQ(keys[i].Image, nullptr) << i;
      ASSERT_EQ(FDatabase.GetImagePicture(kSlide, 1, keys[i]), dbOK) << i;
      ASSERT_NE(keys[i].Image, nullptr) << i;
      EXPECT_TRUE(*keys[i].Image == *images[i].Image) << i;
    }
  }
  TImageList none;
  EXPECT_EQ(FDatabase.GetImageKeys(kSlide, 1, 30, none), dbNoData);
  // No file exists for this slide, which gives the same dbNoData as a plane without pictures.
  EXPECT_EQ(FDatabase.GetImageKeys("D2020.01.01_S0001_I000", 1, 0, none), dbNoData);

  TImageList central;
  ASSERT_EQ(FDatabase.GetImageKeys(kSlide, 1, 0, central), dbOK);
  // The second central entry is run 2, the row both statements below act on.
  TImageData listed = central.at(1);
  // Another well, plane or run under that row, or no row at all: never someone else's picture.
  for (const auto& sql : {"UPDATE Images SET Run=7 WHERE Well=1 AND Focal=0 AND Run=2",
                          "DELETE FROM Images WHERE Well=1 AND Focal=0 AND Run=7"}) {
    SCOPED_TRACE(sql);
    // The first pass turns run 2 into run 7 under the same row, the second deletes that row. The
    // second statement finds its row only because the first has run.
    ExecSQL(FSlideFile, sql);
    // Each pass starts from a fresh copy, since GetImagePicture works on the entry it is given.
    TImageData image = listed;
    EXPECT_EQ(FDatabase.GetImagePicture(kSlide, 1, image), dbNoData);
    EXPECT_EQ(image.Image, nullptr);
  }
  // The row of run 1 is untouched and still there; only the well in the request is wrong.
  TImageData wrongWell = central.at(0);
  EXPECT_EQ(FDatabase.GetImagePicture(kSlide, 2, wrongWell), dbNoData);
}

// Reuses the same pictures in a slide file without Idx_Images2. The flag has to be cleared before
// the inherited SetUp, which creates the file.
class NoIndexTest : public ImageQueriesTest {
 protected:
  void SetUp() override {
    FWithIndex = false;
    ImageQueriesTest::SetUp();
  }
};

TEST_F(NoIndexTest, MissingIndexFailsOnlyTheStatementsThatNameIt) {
  TImageData image;
  TImageList images;
  TIntList planes;
  TImageRunList runs;
  // INDEXED BY makes SQLite refuse to prepare a statement when the named index does not exist,
  // instead of falling back to a scan. These four queries therefore fail with dbError and log one
  // line each, which gives the count of 4.
  EXPECT_EQ(FDatabase.GetImageByTime(kSlide, 1, Minutes(0), 5, 0, image), dbError);
  EXPECT_EQ(FDatabase.GetImageByRun(kSlide, 1, 1, 0, image), dbError);
  EXPECT_EQ(FDatabase.GetImages(kSlide, 1, 0, images), dbError);
  EXPECT_EQ(FDatabase.GetFocalPlanes(kSlide, 1, planes), dbError);
  EXPECT_EQ(TLogCapture::Count("SQL Error: 1 - no such index: Idx_Images2"), 4);
  EXPECT_TRUE(TLogCapture::Contains(
      "ERROR   : 101 : Prepare: SELECT Time, Image FROM Images INDEXED BY Idx_Images2 WHERE "
      "Well=:Well AND Focal=:Focal AND Run=:Run. SQL Error: 1 - no such index: Idx_Images2"));
  // These two still answer, so a missing index does not make the whole slide file unusable.
  EXPECT_EQ(FDatabase.GetImageRuns(kSlide, 1, runs), dbOK);
  EXPECT_EQ(FDatabase.GetLastImage(kSlide, 1, 0, image), dbOK);
}

TEST_F(SlideQueriesTest, ScoresMapTheirRowsAndAcceptACommaInTheTimeStamp) {
  // The time stamp comes in three forms: text with a comma, a plain number and text without a
  // fraction. All of them must read as numbers, '44197,5' as 44197.5.
  ExecSQL(ScoreFile(),
          "INSERT INTO Scores VALUES ('D2019.05.14_S0123_I004', 2, 7.25, 118, 'v2', '44197,5'),"
          "('D2019.05.14_S0123_I004', 1, 3.5, 117, 'v2', 44197.25),"
          "('A', 5, 1, 1, '', '44000');");
  TOxaScore score;
  ASSERT_EQ(FDatabase.GetOxaScore("D2019.05.14_S0123_I004", 2, score), dbOK);
  EXPECT_EQ(score.SlideID, "D2019.05.14_S0123_I004");
  EXPECT_EQ(score.WellNumber, 2);
  EXPECT_EQ(score.Viability, 7.25);
  EXPECT_EQ(score.Time, 118);
  EXPECT_EQ(score.Version, "v2");
  EXPECT_EQ(score.Timestamp, 44197.5);
  EXPECT_EQ(FDatabase.GetOxaScore("D2019.05.14_S0123_I004", 3, score), dbNoData);

  TOxaScoreList scores;
  ASSERT_EQ(FDatabase.GetOxaScores(scores), dbOK);
  ASSERT_EQ(scores.size(), 3u);
  // Sorted by slide and then by well, the reverse of the order in which the rows were inserted.
  EXPECT_EQ(scores[0].SlideID, "A");
  EXPECT_EQ(scores[1].WellNumber, 1);
  EXPECT_EQ(scores[2].WellNumber, 2);
}

TEST_F(SlideQueriesTest, ScoreTimeStampThatIsNoNumberThrowsAndReleasesTheLock) {
  // 'soon' cannot be read as a number. The error is not turned into a TDBResult but leaves the
  // call as an exception, so the lock has to be released while the stack unwinds.
  ExecSQL(ScoreFile(), "INSERT INTO Scores VALUES ('A', 1, 1, 1, 'v', 'soon');");
  TOxaScoreList scores;
  EXPECT_THROW((void)FDatabase.GetOxaScores(scores), std::runtime_error);
  // Another thread can take the lock, and the score file opens again.
  std::thread other([this] {
    // A second thread is needed because a recursive lock would let the first one in again and hide
    // that it was still held. EXPECT_THROW also catches the exception here; one that left the
    // thread function would end the whole program.
    TOxaScore score;
    EXPECT_THROW((void)FDatabase.GetOxaScore("A", 1, score), std::runtime_error);
    TServerInfo info;
    // A query on another file works normally afterwards, so the failure stays with the score that
    // caused it.
    EXPECT_EQ(FDatabase.GetSystemInfo(info), dbOK);
  });
  other.join();
}

}  // namespace

}  // namespace ovix
