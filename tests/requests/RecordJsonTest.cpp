// The records' defaults and their JSON form: key order, and empty texts left out.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DateTime.h"
#include "RecordJson.h"

namespace ovix {

namespace {

// Well, instrument and position start at -1, which keeps a real 0 apart from a missing number.
// Birth date and fate start at 0, which the JSON leaves out and EmbryoFateText words as "Unknown".
TEST(Records, DefaultsMarkWhatIsNotGiven) {
  EXPECT_EQ(TPatientInfo().Origin, "Unknown");
  EXPECT_EQ(TPatientInfo().DateOfBirth, 0);
  EXPECT_EQ(TTreatmentInfo().Origin, "Unknown");
  EXPECT_EQ(TEmbryoIDData().WellNumber, -1);
  // The constructor keeps the text it is given: "-02" stays padded, where MakeEmbryoID would build
  // "-2" for the same well.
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
  // Codes 1 to 5 have words of their own; 0 and codes outside that range, negative ones included,
  // must fall back to "Unknown".
  const std::pair<int, const char*> words[] = {
      {0, "Unknown"}, {1, "Transfer"},  {2, "Freeze"},
      {3, "Avoid"},   {4, "Undecided"}, {5, "FrozenEmbryoTransfer"},
      {6, "Unknown"}, {-1, "Unknown"},  {255, "Unknown"}};
  for (const auto& [code, word] : words) EXPECT_EQ(EmbryoFateText(code), word) << code;
}

TEST(Records, PatientJSONLeavesOutEmptyTextsAndMissingBirthDates) {
  // The braces fill TPatientInfo by position, with the origin last; it is set in most cases but
  // must not appear in the JSON. Birth dates are day numbers counted from 1899.12.30, so 1 is
  // written as 1899.12.31, while 0 and 0.05, a time within day 0, count as no birth date.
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
  // The keys are out of alphabetical order, so a sort inside PatientsToJSON would show.
  const TPatientList patients = {{"P2", "", "", "", 0, ""}, {"P1", "", "", "", 0, ""}};
  EXPECT_EQ(PatientsToJSON(patients).dump(),
            R"({"Patients":[{"PatientIDx":"P2"},{"PatientIDx":"P1"}]})");
  // Unlike an empty text, an empty list keeps its key.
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
  // An empty version drops its key, but zero is a valid number and stays: 0.0 for the
  // floating-point viability, 0 for the integer time.
  score.Version.clear();
  score.Viability = 0;
  score.Time = 0;
  const TOxaScoreList scores = {score};
  EXPECT_EQ(OxaScoresToJSON(scores).dump(),
            R"({"Scores":[{"EmbryoID":"D2019.05.14_S0123_I004-2","Viability":0.0,"Time":0,)"
            R"("Timestamp":"2021.03.15 14:05:09"}]})");
}

TEST(Records, AddJSONTextSkipsOnlyEmptyTexts) {
  // Starting from object() matters when nothing is added: a default-made value would dump as
  // "null", not "{}".
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  AddJSONText(object, "A", "");
  AddJSONText(object, "B", " ");
  AddJSONText(object, "C", "0");
  EXPECT_EQ(object.dump(), R"({"B":" ","C":"0"})");
}

}  // namespace

}  // namespace ovix

namespace ovix {

// The patients list is written as text directly; it must be the dump of its object model byte
// for byte, for texts that need escapes or are not UTF-8 as well.
TEST(Records, PatientListTextIsTheDumpOfItsObjectModel) {
  // Besides valid UTF-8 and characters that need escapes, the list has a lead byte cut short (C3),
  // overlong forms (C0 80, E0 9F BF), a surrogate (ED A0 80), a code point above U+10FFFF (F4 90
  // 80 80) and a byte UTF-8 never uses (FF).
  const std::vector<std::string> texts = {"",
                                          "P1",
                                          "M\xC3\xBCller",
                                          "\xE2\x82\xAC 5",
                                          "\xF0\x9F\x98\x80",
                                          "a\"b",
                                          "back\\slash",
                                          "line\nbreak",
                                          "tab\t",
                                          "bell\x07",
                                          "\x7F",
                                          "\xC3",
                                          "\xC0\x80",
                                          "\xED\xA0\x80",
                                          "\xF4\x90\x80\x80",
                                          "\xE0\x9F\xBF",
                                          "ok \xFF end",
                                          "/slash",
                                          "\b\f\r"};
  // The fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937 random(20261218);
  // Gives an index from 0 to AOf - 1; AOf must be at least 1, because 0 - 1 would wrap around.
  const auto pick = [&random](std::size_t AOf) {
    return std::uniform_int_distribution<std::size_t>(0, AOf - 1)(random);
  };
  for (int round = 0; round < 300; ++round) {
    TPatientList patients(pick(4));
    for (TPatientInfo& patient : patients) {
      patient.PatientIDx = texts[pick(texts.size())];
      // Joining two texts puts other bytes right after a broken sequence: "\xC3" then "P1" must
      // give one replacement character and still keep the "P".
      patient.PatientIDx.append(texts[pick(texts.size())]);
      patient.PatientID = texts[pick(texts.size())];
      patient.FirstName = texts[pick(texts.size())];
      patient.LastName = texts[pick(texts.size())];
      patient.DateOfBirth = pick(3) == 0 ? 0 : EncodeDate(1980 + static_cast<int>(pick(30)), 2, 28);
    }
    // The first three arguments are the defaults: compact output, non-ASCII left as UTF-8. The
    // replace handler writes U+FFFD for invalid bytes, where the default handler would throw.
    const std::string expected = PatientsToJSON(patients).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    ASSERT_EQ(PatientsJSONText(patients), expected) << round;
  }
}

}  // namespace ovix
