// The embryo routes against hand-made installations: exact answers (compact JSON, key order,
// empty texts left out), their 204/400/500 texts, and the special cases of collecting embryos,
// annotation times and the gathered embryo data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmbryoFixture.h"

namespace ovix {

namespace embryotest {
namespace {

// Sends GET requests to a started data manager and compares the status, status text and body of
// each answer as exact strings. EmbryoRoutes fills a fresh installation before each of its tests;
// a test then lists its requests as TCase rows and hands them to Check, which sends and compares.
// The JSON constants describe two embryos of the same slide and serve both the single-embryo
// routes and the gathered one, so editing one changes what several tests expect. ScoreFile stands
// apart: its installation depends on the test parameter, and it starts the manager in the test
// body once its row is in.
const std::string kEmbryo1 = kSlide + "-1";
const std::string kEmbryo3 = kSlide + "-3";

// Compared as text, so key order, number format and the absence of spaces are all part of the
// expectation.
const std::string kDetails1 =
    R"({"InstrumentNumber":1,"Position":2,"WellNumber":1,"FertilizationTime":"2021.03.15 10:00:00",)"
    R"("FertilizationMethod":"ICSI","EmbryoFate":"Transfer","Description":"Good",)"
    R"("EmbryoDescriptionID":"E-1"})";
// No description row: the key is left out.
const std::string kDetails3 =
    R"({"InstrumentNumber":1,"Position":2,"WellNumber":3,"FertilizationTime":"2021.03.15 10:00:00",)"
    R"("FertilizationMethod":"ICSI","EmbryoFate":"Avoid","EmbryoDescriptionID":"E-3"})";
// Kept apart from the full list because the lookup by name expects this entry alone. Time is
// rounded while Timestamp is not: 2.25 hours after 10:00:00 is still 12:15:00.
const std::string kAnnotationT2 =
    R"({"Name":"t2","Time":2.2,"Value":"1","Timestamp":"2021.03.15 12:15:00"})";
// The entries follow the order in which SetUp adds the rows, not their times: 2.2, then -1.0, then
// 3.0. A negative time is valid and means the annotation lies before fertilization, here 09:00:00
// against 10:00:00.
const std::string kAnnotations1 =
    "[" + kAnnotationT2 +
    R"(,{"Name":"Note","Time":-1.0,"Value":"before","Timestamp":"2021.03.15 09:00:00"},)"
    R"({"Name":"Arrow","Time":3.0,"Value":"12","Timestamp":"2021.03.15 13:00:00"}])";
// Belongs to embryo 1; the tests expect embryo 3 to have no evaluation.
const std::string kEvaluation1 =
    R"({"Model":"ModelA","Evaluation":"A1","User":"eva","EvaluationDate":"2021.03.20"})";

// One GET request with the answer it must get. Name appears only in failure messages, so it can be
// reworded freely.
struct TCase {
  const char* Name;
  const char* Route;
  TParamList Params;
  int Status;
  std::string Text;  // status text; "" = the standard phrase
  std::string Body;  // exact compact JSON; "" = no body
};

// googletest builds a new fixture object for each test, so a test may add or change rows after
// SetUp without another test seeing them.
class EmbryoRoutes : public TEmbryoTest {
 protected:
  // The order matters: the base SetUp names the configuration file before Start brings up the log,
  // and the rows are in before Start opens the databases.
  void SetUp() override {
    TEmbryoTest::SetUp();
    AddStandardRows();
    // Times are counted in days, hence the division by 24: f + 2.25 / 24 is two hours and a
    // quarter after fertilization, f - 1.0 / 24 one hour before it.
    const double f = Fertilization();
    auto& in = Install();
    in.AddWellRow(kSlide, 1, "Stages", "t2", std::string("1"), f + 2.25 / 24);
    in.AddWellRow(kSlide, 1, "Annotate", "Note", std::string("before"), f - 1.0 / 24);
    // This row and the Estimate row below must not show up in any answer. They sit among rows that
    // do, so a filter that let one through would break the exact comparison with kAnnotations1.
    in.AddWellRow(kSlide, 1, "Annotate", "AnnotationUserName", std::string("anna"), f);
    in.AddWellRow(kSlide, 1, "Estimate", "Other", std::string("x"), f);
    // The type is written in lower case here, and the value holds three numbers of which the
    // answer keeps "12".
    in.AddWellRow(kSlide, 1, "draw", "Arrow", std::string("12;34;56"), f + 3.0 / 24);
    // Well 3 goes in before well 1, so an answer in insertion order would fail the test that
    // expects the scores by well. The day number is text with a comma: 44270 is 2021.03.15 and the
    // quarter day makes it 06:00:00.
    in.AddScore(kSlide, 3, 0.5, 100, "v1", std::string("44270,25"));
    // The same kind of time stamp stored as a number; half a day gives 12:00:00.
    in.AddScore(kSlide, 1, 0.75, 120, "v1", 44270.5);
    // Last on purpose: if opening the databases fails, the fatal failure makes googletest skip the
    // test body, so no request reaches a manager that was never made.
    Start();
  }

  // Sends without a body, which makes the request a GET. The trace adds the case name to a
  // failure, as the cases of a table share the same lines below. The checks do not stop at the
  // first mismatch, so one run shows status, text and body together.
  void Check(const TCase& c) {
    SCOPED_TRACE(c.Name);
    const THTTPResponseInfo response = Send(c.Route, c.Params);
    EXPECT_EQ(response.ResponseNo, c.Status);
    EXPECT_EQ(response.ResponseText, c.Text);
    EXPECT_EQ(response.ContentBody, c.Body);
  }
};

// Two kinds of empty result have different texts: a treatment with no slides, and slides that hold
// no embryos. Parameter names match in any case, but values do not: "T1" finds embryos and "t1"
// finds no dishes. A parameter that is absent gives the text naming both expected ones, while
// parameters sent empty are listed by name. The texts are compared letter by letter, "EmbryIDs"
// included.
TEST_F(EmbryoRoutes, EmbryoIDs) {
  const TCase cases[] = {
      {"only the second slide has embryos, in well order",
       "/GET/EMBRYOID",
       {{"patientIDx", "IDX1"}, {"treatmentName", "T1"}},
       200,
       "",
       R"({"EmbryoIDList":[")" + kEmbryo1 + R"(",")" + kEmbryo3 + R"("]})"},
      {"parameter names in any case",
       "/GET/EMBRYOID",
       {{"PATIENTIDX", "IDX1"}, {"TreatmentName", "T1"}},
       200,
       "",
       R"({"EmbryoIDList":[")" + kEmbryo1 + R"(",")" + kEmbryo3 + R"("]})"},
      {"slides without embryos",
       "/GET/EMBRYOID",
       {{"patientIDx", "IDX1"}, {"treatmentName", "Empty"}},
       204,
       "No EmbryIDs found for PatientIDx/TreatmentName: IDX1/Empty",
       ""},
      {"treatment without slides",
       "/GET/EMBRYOID",
       {{"patientIDx", "IDX1"}, {"treatmentName", "t1"}},
       204,
       "No registered dishes found for PatientIDx/TreatmentName: IDX1/t1",
       ""},
      {"one parameter",
       "/GET/EMBRYOID",
       {{"patientIDx", "IDX1"}},
       400,
       "Missing parameter: Expected ('PatientIDx', 'TreatmentName')",
       ""},
      {"both empty",
       "/GET/EMBRYOID",
       {{"patientIDx", ""}, {"treatmentName", ""}},
       400,
       "Missing parameters: PatientIDx, TreatmentName",
       ""},
  };
  for (const TCase& c : cases) Check(c);
}

// The embryo ID can fail in steps, each with its own text: the parameter is absent, it is empty,
// or it is no valid ID, as with well 17; these give 400. A valid ID whose data is not there gives
// 204. The answer repeats the ID as it was sent, so "-05" does not come back as "-5". Details need
// a fertilization time but can do without a description.
TEST_F(EmbryoRoutes, SingleEmbryoLookups) {
  const TCase cases[] = {
      {"fertilization time",
       "/GET/FERTILIZATIONTIME",
       {{"embryoID", kEmbryo1}},
       200,
       "",
       R"({"FertilizationTime":"2021.03.15 10:00:00"})"},
      {"fertilization time missing",
       "/GET/FERTILIZATIONTIME",
       {{"embryoID", kSlideNoFert + "-5"}},
       204,
       "No fertilization time found for EmbryoID: " + kSlideNoFert + "-5",
       ""},
      {"well with a leading zero keeps its text",
       "/GET/FERTILIZATIONTIME",
       {{"embryoID", kSlideNoFert + "-05"}},
       204,
       "No fertilization time found for EmbryoID: " + kSlideNoFert + "-05",
       ""},
      {"no parameter",
       "/GET/FERTILIZATIONTIME",
       {},
       400,
       "Missing parameter: Expected ('EmbryoID')",
       ""},
      {"well 17",
       "/GET/EMBRYOFATE",
       {{"embryoID", kSlide + "-17"}},
       400,
       "EmbryoID is invalid: " + kSlide + "-17",
       ""},
      {"fate",
       "/GET/EMBRYOFATE",
       {{"embryoID", kEmbryo1}},
       200,
       "",
       R"({"EmbryoFate":"Transfer"})"},
      {"frozen discard is avoid",
       "/GET/EMBRYOFATE",
       {{"embryoID", kEmbryo3}},
       200,
       "",
       R"({"EmbryoFate":"Avoid"})"},
      {"no fate row",
       "/GET/EMBRYOFATE",
       {{"embryoID", kSlide + "-2"}},
       204,
       "No embryo fate found for EmbryoID: " + kSlide + "-2",
       ""},
      {"evaluation", "/GET/EVALUATION", {{"embryoID", kEmbryo1}}, 200, "", kEvaluation1},
      {"no evaluation",
       "/GET/EVALUATION",
       {{"embryoID", kEmbryo3}},
       204,
       "No saved evaluation found for EmbryoID: " + kEmbryo3,
       ""},
      {"details", "/GET/EMBRYODETAILS", {{"embryoID", kEmbryo1}}, 200, "", kDetails1},
      {"details without description",
       "/GET/EMBRYODETAILS",
       {{"embryoID", kEmbryo3}},
       200,
       "",
       kDetails3},
      {"details need a fertilization time",
       "/GET/EMBRYODETAILS",
       {{"embryoID", kSlideNoFert + "-5"}},
       204,
       "No details found for EmbryoID: " + kSlideNoFert + "-5",
       ""},
      {"embryo ID empty",
       "/GET/EMBRYODETAILS",
       {{"embryoID", ""}},
       400,
       "EmbryoID is not specified",
       ""},
  };
  for (const TCase& c : cases) Check(c);
}

// The fertilization time is needed before any annotation can be given, since Time is counted from
// it; a slide without one therefore answers with the fertilization text and not the annotation
// text. An unknown parameter such as "colour" is ignored here, whereas the score route refuses a
// request whose only parameter is unknown.
TEST_F(EmbryoRoutes, Annotations) {
  const TCase cases[] = {
      // 2.25 hours reads 2.2 (tenths rounded half to even), an hour before fertilization -1.0;
      // the user-name row and rows of other types are left out, a drawing keeps its first number.
      {"all",
       "/GET/ANNOTATION",
       {{"embryoID", kEmbryo1}},
       200,
       "",
       R"({"AnnotationList":)" + kAnnotations1 + "}"},
      {"empty name is all",
       "/GET/ANNOTATION",
       {{"embryoID", kEmbryo1}, {"annotationName", ""}},
       200,
       "",
       R"({"AnnotationList":)" + kAnnotations1 + "}"},
      {"by name",
       "/GET/ANNOTATION",
       {{"embryoID", kEmbryo1}, {"annotationName", "t2"}},
       200,
       "",
       R"({"AnnotationList":[)" + kAnnotationT2 + "]}"},
      {"another parameter is served",
       "/GET/ANNOTATION",
       {{"embryoID", kEmbryo1}, {"colour", "red"}},
       200,
       "",
       R"({"AnnotationList":)" + kAnnotations1 + "}"},
      {"name the embryo does not have",
       "/GET/ANNOTATION",
       {{"embryoID", kEmbryo1}, {"annotationName", "t9"}},
       204,
       "No annotations found for EmbryoID: " + kEmbryo1,
       ""},
      {"the skipped user-name row is not found by name either",
       "/GET/ANNOTATION",
       {{"embryoID", kEmbryo1}, {"annotationName", "AnnotationUserName"}},
       204,
       "No annotations found for EmbryoID: " + kEmbryo1,
       ""},
      {"embryo without annotations",
       "/GET/ANNOTATION",
       {{"embryoID", kEmbryo3}},
       204,
       "No annotations found for EmbryoID: " + kEmbryo3,
       ""},
      {"slide without fertilization time",
       "/GET/ANNOTATION",
       {{"embryoID", kSlideNoFert + "-5"}},
       204,
       "No fertilization time found for EmbryoID: " + kSlideNoFert + "-5",
       ""},
  };
  for (const TCase& c : cases) Check(c);
}

// The expected entries are put together from the constants the single-embryo tests use, so the
// gathered answer must hold the same objects, text for text. Missing details end the whole
// request, while missing annotations or a missing evaluation just leave out their key. The
// parameter count is strict: a third parameter gives 400 although both required ones are there.
TEST_F(EmbryoRoutes, EmbryoData) {
  const TCase cases[] = {
      // Embryo 3 has neither annotations nor an evaluation: its entry has neither key, and the
      // 204 its lookups set on the way is replaced by the 200 and its standard phrase.
      {"complete and partial entries",
       "/GET/EMBRYODATA",
       {{"patientIDx", "IDX1"}, {"treatmentName", "T1"}},
       200,
       "",
       R"({"EmbryoDataList":[{"EmbryoID":")" + kEmbryo1 + R"(","EmbryoDetails":)" + kDetails1 +
           R"(,"AnnotationList":)" + kAnnotations1 + R"(,"Evaluation":)" + kEvaluation1 +
           R"(},{"EmbryoID":")" + kEmbryo3 + R"(","EmbryoDetails":)" + kDetails3 + "}]}"},
      {"an embryo without details ends the request",
       "/GET/EMBRYODATA",
       {{"patientIDx", "IDX1"}, {"treatmentName", "NoFert"}},
       204,
       "No details found for EmbryoID: " + kSlideNoFert + "-5",
       ""},
      {"no embryos",
       "/GET/EMBRYODATA",
       {{"patientIDx", "IDX1"}, {"treatmentName", "Empty"}},
       204,
       "No EmbryIDs found for PatientIDx/TreatmentName: IDX1/Empty",
       ""},
      {"three parameters",
       "/GET/EMBRYODATA",
       {{"patientIDx", "IDX1"}, {"treatmentName", "T1"}, {"x", "1"}},
       400,
       "Missing parameter: Expected ('PatientIDx', 'TreatmentName')",
       ""},
      {"treatment name empty",
       "/GET/EMBRYODATA",
       {{"patientIDx", "IDX1"}, {"treatmentName", ""}},
       400,
       "Missing parameters: TreatmentName",
       ""},
  };
  for (const TCase& c : cases) Check(c);
}

TEST_F(EmbryoRoutes, DetailsMissingForOneOfSeveralEmbryos) {
  // The second embryo's slide loses its fertilization time: the first entry is complete, yet
  // nothing is sent.
  Install().Main().Exec("UPDATE General SET Par='Fertilised' WHERE ID='" + kSlide +
                        "' AND Par='Fertilization'");
  // This slide has to come before kSlide in the answer's order. Otherwise the request would end at
  // kEmbryo1 before a complete entry had been built, and the test would no longer show that
  // finished entries are dropped.
  Install().AddSlide("D2021.03.14_S0009_I001", "IDX1", "T1", Fertilization());
  Install().AddEmbryo("D2021.03.14_S0009_I001", 4, "E-4");
  Check({"",
         "/GET/EMBRYODATA",
         {{"patientIDx", "IDX1"}, {"treatmentName", "T1"}},
         204,
         "No details found for EmbryoID: " + kEmbryo1,
         ""});
}

// The embryo ID is optional on this route: without parameters the scores of both embryos come
// back, with an ID just that embryo's. A parameter of another name does not count as none and
// gives 400. A slide ID without a well is an invalid embryo ID.
TEST_F(EmbryoRoutes, Scores) {
  // The time stamp comes from 44270.5, the number SetUp stores for well 1.
  const std::string score1 =
      R"({"EmbryoID":")" + kEmbryo1 +
      R"(","Viability":0.75,"Time":120,"Version":"v1","Timestamp":"2021.03.15 12:00:00"})";
  // Stored as text with a decimal comma.
  const std::string score3 =
      R"({"EmbryoID":")" + kEmbryo3 +
      R"(","Viability":0.5,"Time":100,"Version":"v1","Timestamp":"2021.03.15 06:00:00"})";
  const TCase cases[] = {
      {"all, by slide and well",
       "/GET/OXASCORE",
       {},
       200,
       "",
       R"({"Scores":[)" + score1 + "," + score3 + "]}"},
      {"one embryo",
       "/GET/OXASCORE",
       {{"embryoID", kEmbryo3}},
       200,
       "",
       R"({"Scores":[)" + score3 + "]}"},
      {"parameter name in capitals",
       "/GET/OXASCORE",
       {{"EMBRYOID", kEmbryo1}},
       200,
       "",
       R"({"Scores":[)" + score1 + "]}"},
      {"embryo without score",
       "/GET/OXASCORE",
       {{"embryoID", kSlide + "-2"}},
       204,
       "No OxaScore found for EmbryoID: " + kSlide + "-2",
       ""},
      {"another parameter",
       "/GET/OXASCORE",
       {{"slide", kSlide}},
       400,
       "EmbryoID is not specified",
       ""},
      {"invalid embryo",
       "/GET/OXASCORE",
       {{"embryoID", kSlide}},
       400,
       "EmbryoID is invalid: " + kSlide,
       ""},
  };
  for (const TCase& c : cases) Check(c);
}

// One unreadable time stamp fails the whole list, though wells 1 and 3 have good scores: the
// answer is a 500 with no body, not a shorter list. The exception must end inside ProcessRequest,
// since one that escaped it would fail the test at Send.
TEST_F(EmbryoRoutes, ScoreTimeStampThatIsNoNumberIsAnException) {
  Install().AddScore(kSlide, 4, 0.1, 1, "v1", std::string("yesterday"));
  const THTTPResponseInfo response = Send("/GET/OXASCORE");
  EXPECT_EQ(response.ResponseNo, 500);
  // A search from the back limited to position 0 can match only at the start, so this checks the
  // prefix and leaves the rest of the message open.
  EXPECT_EQ(response.ResponseText.rfind("Exception: ", 0), 0u) << response.ResponseText;
  EXPECT_EQ(response.ContentBody, "");
}

// The score file is optional and has an older name.
struct TScoreFileCase {
  const char* FileName;  // "" = none
  // Whether the test adds a score; it stays false where there is no file to hold one.
  bool WithRow;
  int Status;
  const char* Text;
};

// Derives from TEmbryoTest and not from EmbryoRoutes, whose SetUp adds scores and starts the
// manager before the test body could add its own row.
class ScoreFile : public TEmbryoTest, public ::testing::WithParamInterface<TScoreFileCase> {
 protected:
  // The file name is needed while the installation is being made, so it goes in through the
  // constructor. googletest sets the parameter before it builds the fixture, which is why it can
  // be read here.
  ScoreFile() : TEmbryoTest({true, GetParam().FileName}) {}
};

// The test itself adds no slides or embryos, so the expected score comes from the score row alone.
// The row goes in before Start; 44270.0 has no day fraction and reads as midnight.
TEST_P(ScoreFile, AllScores) {
  if (GetParam().WithRow) Install().AddScore(kSlide, 2, 0.25, 7, "v2", 44270.0);
  Start();
  const THTTPResponseInfo response = Send("/GET/OXASCORE");
  EXPECT_EQ(response.ResponseNo, GetParam().Status);
  EXPECT_EQ(response.ResponseText, GetParam().Text);
  if (GetParam().Status == 200)
    EXPECT_EQ(
        response.ContentBody,
        R"({"Scores":[{"EmbryoID":")" + kSlide +
            R"(-2","Viability":0.25,"Time":7,"Version":"v2","Timestamp":"2021.03.15 00:00:00"}]})");
  else
    EXPECT_EQ(response.ContentBody, "");
}

// The first and last cases expect the same answer: no score file counts as one without rows, not
// as an error. The middle case shows that a file under the older name is really read. The 204 text
// differs from the one for a single embryo, which names its ID.
INSTANTIATE_TEST_SUITE_P(
    Names, ScoreFile,
    ::testing::Values(TScoreFileCase{"OxaScoresDB.fdb", false, 204, "No OxaScore values found"},
                      TScoreFileCase{"UloScoresDB.fdb", true, 200, ""},
                      TScoreFileCase{"", false, 204, "No OxaScore values found"}));

}  // namespace
}  // namespace embryotest

}  // namespace ovix
