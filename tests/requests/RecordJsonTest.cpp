// The records' defaults and their JSON form: key order, and empty texts left out.

#include <gtest/gtest.h>

#include "DateTime.h"
#include "RecordJson.h"

namespace ovix {

namespace {

TEST(Records, DefaultsMarkWhatIsNotGiven) {
  EXPECT_EQ(TPatientInfo().Origin, "Unknown");
  EXPECT_EQ(TPatientInfo().DateOfBirth, 0);
  EXPECT_EQ(TTreatmentInfo().Origin, "Unknown");
  EXPECT_EQ(TEmbryoIDData().WellNumber, -1);
  const TEmbryoIDData id("D2019.11.02_S0123_I123-02", "D2019.11.02_S0123_I123", 2);
  EXPECT_EQ(id.EmbryoID, "D2019.11.02_S0123_I123-02");
  EXPECT_EQ(id.WellNumber, 2);
  const TEmbryoDetails details;
  EXPECT_EQ(details.InstrumentNumber, -1);
  EXPECT_EQ(details.Position, -1);
  EXPECT_EQ(details.EmbryoFate, 0);
  const TOutcomeInfo outcome;
  EXPECT_EQ(outcome.HCGTest, "Unknown");
  EXPECT_EQ(outcome.Abortion, "Unknown");
  EXPECT_LT(outcome.GestationalSacs, 0);
  EXPECT_LT(outcome.FetalHeartBeat, 0);
  EXPECT_LT(outcome.LiveBornBabies, 0);
  EXPECT_EQ(TInstrument().InstrumentType, IT_UNKNOWN);
  EXPECT_EQ(TImageData().Image, nullptr);
  EXPECT_FALSE(TServerInfo().GuidedAnnotation);
}

TEST(Records, EmbryoIDAndFateWords) {
  EXPECT_EQ(MakeEmbryoID("D2019.05.14_S0123_I004", 2), "D2019.05.14_S0123_I004-2");
  EXPECT_EQ(MakeEmbryoID("D2021.03.15_S00417_I0042_P", 16), "D2021.03.15_S00417_I0042_P-16");
  const std::pair<int, const char*> words[] = {
      {0, "Unknown"}, {1, "Transfer"},  {2, "Freeze"},
      {3, "Avoid"},   {4, "Undecided"}, {5, "FrozenEmbryoTransfer"},
      {6, "Unknown"}, {-1, "Unknown"},  {255, "Unknown"}};
  for (const auto& [code, word] : words) EXPECT_EQ(EmbryoFateText(code), word) << code;
}

TEST(Records, PatientJSONLeavesOutEmptyTextsAndMissingBirthDates) {
  struct {
    const char* Label;
    TPatientInfo Patient;
    const char* JSON;
  } cases[] = {
      {"complete",
       {"P1", "1001", "Anna", "Svensson", EncodeDate(1990, 1, 2), "EMR System"},
       R"({"PatientIDx":"P1","PatientID":"1001","FirstName":"Anna","LastName":"Svensson",)"
       R"("DateOfBirth":"1990.01.02"})"},
      {"no birth date",
       {"P1", "1001", "Anna", "Svensson", 0, "Unknown"},
       R"({"PatientIDx":"P1","PatientID":"1001","FirstName":"Anna","LastName":"Svensson"})"},
      {"born on day 1",
       {"P1", "", "", "", 1, "Unknown"},
       R"({"PatientIDx":"P1","DateOfBirth":"1899.12.31"})"},
      {"no first name",
       {"P1", "1001", "", "Svensson", 0.05, "Unknown"},
       R"({"PatientIDx":"P1","PatientID":"1001","LastName":"Svensson"})"},
      {"nothing", {}, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatientToJSON(c.Patient).dump(), c.JSON) << c.Label;
  }
}

TEST(Records, PatientListKeepsItsOrder) {
  const TPatientList patients = {{"P2", "", "", "", 0, ""}, {"P1", "", "", "", 0, ""}};
  EXPECT_EQ(PatientsToJSON(patients).dump(),
            R"({"Patients":[{"PatientIDx":"P2"},{"PatientIDx":"P1"}]})");
  EXPECT_EQ(PatientsToJSON({}).dump(), R"({"Patients":[]})");
}

TEST(Records, ScoreJSON) {
  TOxaScore score;
  score.SlideID = "D2019.05.14_S0123_I004";
  score.WellNumber = 2;
  score.Viability = 7.25;
  score.Time = 118;
  score.Version = "v2.1";
  score.Timestamp = EncodeDate(2021, 3, 15) + EncodeTime(14, 5, 9, 0);
  EXPECT_EQ(OxaScoreToJSON(score).dump(),
            R"({"EmbryoID":"D2019.05.14_S0123_I004-2","Viability":7.25,"Time":118,)"
            R"("Version":"v2.1","Timestamp":"2021.03.15 14:05:09"})");
  score.Version.clear();
  score.Viability = 0;
  score.Time = 0;
  const TOxaScoreList scores = {score};
  EXPECT_EQ(OxaScoresToJSON(scores).dump(),
            R"({"Scores":[{"EmbryoID":"D2019.05.14_S0123_I004-2","Viability":0.0,"Time":0,)"
            R"("Timestamp":"2021.03.15 14:05:09"}]})");
}

TEST(Records, AddJSONTextSkipsOnlyEmptyTexts) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  AddJSONText(object, "A", "");
  AddJSONText(object, "B", " ");
  AddJSONText(object, "C", "0");
  EXPECT_EQ(object.dump(), R"({"B":" ","C":"0"})");
}

}  // namespace

}  // namespace ovix
