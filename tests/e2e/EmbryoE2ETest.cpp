// The embryo, outcome, barcode, system and transfer routes over real TLS: exact compact JSON
// answers against a generated installation, and the special cases against small hand-made
// installations served by the same server.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "ApiManager.h"
#include "DateTime.h"
#include "E2EFixture.h"
#include "HandmadeInstallation.h"

namespace ovix {

namespace {

using e2e::TAnswer;
using handmade::kSlide;
using handmade::kSlideNoFert;
using handmade::THandMadeInstallation;
using TJSON = nlohmann::ordered_json;
namespace sample = ovix::sample;

// An embryo ID is the slide ID, a hyphen and the well number, so this one names well 1 of the
// standard slide. Expected answers and stored rows are both compared in this form.
const std::string kEmbryo1 = kSlide + "-1";
const std::string kEmbryo3 = kSlide + "-3";

// One GET request with the complete answer expected for it. The tests fill it by position, so the
// order of the fields must match the tables further down. The request goes through Check().
struct TCase {
  const char* Name;
  const char* Route;
  // Empty braces in a table mean a request without parameters, which some routes answer in their
  // own way: the score route then returns the scores of the whole installation.
  TParamList Params;
  int Status;
  // The text on the HTTP status line. It carries the explanation when a request is refused or
  // finds nothing, because the body is then empty.
  std::string Reason;
  std::string Body;  // exact; "" = none
};

// Fixture for both kinds of installation. A test first calls StartGenerated() or StartHandMade(),
// which leaves a login token in FToken, and then sends requests through Ask(), Check() or
// CheckPost(), which use that token. OutcomeRows() looks past the server into the database, and so
// needs StartHandMade().
class TEmbryoE2ETest : public e2e::TE2ETest {
 protected:
  // Many requests per test go out on one token.
  static e2e::TServerOptions Options() {
    e2e::TServerOptions options;
    // Set far above what a test can send, so that no case is answered with a rate limit refusal
    // instead of its own result.
    options.RequestsPerSecond = 100000;
    return options;
  }

  // Returns void because ASSERT_FALSE leaves the function with a plain return. The same holds for
  // StartHandMade().
  void StartGenerated() {
    StartServer(Options());
    FToken = Login();
    ASSERT_FALSE(FToken.empty());
  }

  // The server starts idle on an empty data folder; the hand-made files are written there, with
  // the web user of the fixture, and the database set is opened on them.
  void StartHandMade(const THandMadeInstallation::TOptions& files,
                     void (*fill)(THandMadeInstallation&)) {
    e2e::TServerOptions options = Options();
    options.EmptyDataFolder = true;
    StartServer(options);
    // DataFolder() belongs to the started server, so the files can be created only after
    // StartServer().
    FHandMade = std::make_unique<THandMadeInstallation>(DataFolder(), files);
    // The digest is made from the fixture's own password, so that the plain Login() below succeeds
    // against the hand-made user table.
    FHandMade->AddUser(UserName(), sample::PasswordDigest(Password()), 4);
    // The rows go in before the databases are opened, so the server meets a finished installation,
    // as it would at a normal start.
    fill(*FHandMade);
    ASSERT_TRUE(Manager().InitializeDatabaseAccess(false));
    // Login has to come last: the user it names exists only in the hand-made files, which the
    // server has just opened.
    FToken = Login();
    ASSERT_FALSE(FToken.empty());
  }

  TAnswer Ask(const std::string& route, const TParamList& params) {
    return Get(route, params, FToken);
  }

  // Compares the body as text, so member order, number format and spacing count as well as the
  // values. The content type is expected on empty answers too, such as 204 and 400.
  void Check(const TCase& c) {
    SCOPED_TRACE(c.Name);
    const TAnswer answer = Ask(c.Route, c.Params);
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Reason, c.Reason);
    EXPECT_EQ(answer.Body, c.Body);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
  }

  // Posts an outcome and checks the status line. The body is expected to be empty on success as
  // well as on refusal, so the reason is what tells the cases apart.
  void CheckPost(const char* name, const std::string& body, int status, const std::string& reason) {
    SCOPED_TRACE(name);
    const TAnswer answer = Post("/POST/OUTCOME", body, FToken);
    EXPECT_EQ(answer.Status, status);
    EXPECT_EQ(answer.Reason, reason);
    EXPECT_EQ(answer.Body, "");
  }

  // Reads the stored outcomes straight from the main database, one text per row such as "<embryo
  // ID> HCGTest=Negative". Ordering by rowid gives the order in which the rows were written, which
  // the tests compare too.
  std::vector<std::string> OutcomeRows() {
    return FHandMade->Main().Rows(
        "SELECT ID || '-' || Well || ' ' || Par || '=' || Val FROM Well WHERE Type='Outcome' "
        "ORDER BY rowid");
  }

  // Set by the two start methods and sent with each request made through Ask() and CheckPost().
  std::string FToken;
  // Stays null in tests on the generated installation.
  std::unique_ptr<THandMadeInstallation> FHandMade;
};

// ---- Generated installation ----

TEST_F(TEmbryoE2ETest, GeneratedInstallationAnswers) {
  StartGenerated();
  // The expected values are taken from the generator's own records rather than written out here.
  // This relies on the first patient having a treatment, a slide and an embryo, since front()
  // needs a non-empty list.
  const sample::TSamplePatient& patient = Installation().Patients.front();
  const sample::TSampleTreatment& treatment = patient.Treatments.front();
  const sample::TSampleSlide& slide = treatment.Slides.front();
  const sample::TSampleEmbryo& embryo = slide.Embryos.front();  // well 1, transferred
  const TParamList byTreatment = {{"patientIDx", patient.PatientIDx},
                                  {"treatmentName", treatment.TreatmentName}};
  const TParamList byEmbryo = {{"embryoID", embryo.EmbryoID}};

  // Starts as an explicit array, because a default JSON value is null and would print as null if
  // nothing were added. The IDs run slide by slide, in the order the answer must have.
  TJSON ids = TJSON::array();
  for (const auto& s : treatment.Slides)
    for (const auto& e : s.Embryos) ids.push_back(e.EmbryoID);
  // TJSON keeps members in the order they are written, so this order is part of the expected
  // answer. The object is used twice: as the details answer and inside the gathered embryo data.
  TJSON details = {{"InstrumentNumber", slide.InstrumentNumber},
                   {"Position", slide.Position},
                   {"WellNumber", 1},
                   {"FertilizationTime", FormatDateTimeDots(slide.FertilizationTime)},
                   {"FertilizationMethod", slide.FertilizationMethod},
                   {"EmbryoFate", "Transfer"},
                   {"Description", embryo.Description},
                   {"EmbryoDescriptionID", embryo.DescriptionID}};
  const sample::TSampleTransfer& transfer = treatment.Transfer;
  // Without a transfer the expected values above and below would mean nothing, so the test stops
  // here.
  ASSERT_TRUE(treatment.HasTransfer);
  // The number of embryos from other sources is expected as a text, while the three counts are
  // numbers. The casts to int make those print without a decimal point.
  const TJSON transferInfo = {{"EmbryosFromOtherSources", "0"},
                              {"TransferComment", "Transfer on day 5"},
                              {"StimulationMedicationProtocol", "Long agonist"},
                              {"StimulationComment", "Good response"},
                              {"TransferMedia", "Medium A"},
                              {"TransferMediaComment", "Warmed 2 h"},
                              {"HCGTest", "Positive"},
                              {"GestationalSacs", static_cast<int>(transfer.GestationalSacs)},
                              {"FetalHeartBeat", static_cast<int>(transfer.FetalHeartBeat)},
                              {"LiveBornBabies", static_cast<int>(transfer.LiveBornBabies)},
                              {"Miscarriage", "No"},
                              {"OutcomeComment", "None"},
                              {"EmbryoIdList", transfer.EmbryoIDs}};
  // Built member by member because an empty first or last name is left out of the answer, not sent
  // as an empty text. The treatment name is added last to keep its place after the names.
  TJSON barcode = {{"PatientIDx", patient.PatientIDx}, {"PatientID", patient.PatientID}};
  if (!patient.FirstName.empty()) barcode["FirstName"] = patient.FirstName;
  if (!patient.LastName.empty()) barcode["LastName"] = patient.LastName;
  barcode["TreatmentName"] = treatment.TreatmentName;

  // Date values count days, so the evaluation date lies 5.6 days after fertilization: 10:00 on the
  // 15th would give 00:24 on the 21st, and just the date is shown.
  const TCase cases[] = {
      {"embryo IDs", "/GET/EMBRYOID", byTreatment, 200, "OK", TJSON{{"EmbryoIDList", ids}}.dump()},
      {"fertilization time", "/GET/FERTILIZATIONTIME", byEmbryo, 200, "OK",
       TJSON{{"FertilizationTime", FormatDateTimeDots(slide.FertilizationTime)}}.dump()},
      {"fate", "/GET/EMBRYOFATE", byEmbryo, 200, "OK", R"({"EmbryoFate":"Transfer"})"},
      {"details", "/GET/EMBRYODETAILS", byEmbryo, 200, "OK", details.dump()},
      {"evaluation", "/GET/EVALUATION", byEmbryo, 200, "OK",
       TJSON{{"Model", "Morphokinetic model 2"},
             {"Evaluation", embryo.Evaluation},
             {"User", "editor"},
             {"EvaluationDate", FormatDateDots(slide.FertilizationTime + 5.6)}}
           .dump()},
      {"one score", "/GET/OXASCORE", byEmbryo, 200, "OK",
       TJSON{{"Scores",
              {{{"EmbryoID", embryo.EmbryoID},
                {"Viability", embryo.Viability},
                {"Time", embryo.ScoreTime},
                {"Version", "2.1.0"},
                {"Timestamp", FormatDateTimeDots(embryo.ScoreTimestamp)}}}}}
           .dump()},
      {"barcode", "/GET/BARCODEINFO", {{"barcode", slide.Barcode}}, 200, "OK", barcode.dump()},
      {"transfers",
       "/GET/TRANSFERS",
       {{"patientIDx", patient.PatientIDx}},
       200,
       "OK",
       TJSON{{"TransferList", {FormatDateDots(transfer.TransferDate)}}}.dump()},
      {"transfer information",
       "/GET/TRANSFERINFO",
       {{"transferDate", FormatDateDots(transfer.TransferDate)},
        {"patientIDx", patient.PatientIDx}},
       200,
       "OK",
       transferInfo.dump()},
      {"treatment whose slide has no embryos",
       "/GET/EMBRYODATA",
       {{"patientIDx", patient.PatientIDx}, {"treatmentName", "No embryos"}},
       204,
       "No EmbryIDs found for PatientIDx/TreatmentName: " + patient.PatientIDx + "/No embryos",
       ""},
  };
  for (const TCase& c : cases) Check(c);

  // The gathered data: one entry per embryo, in the order of the embryo IDs.
  const TAnswer data = Ask("/GET/EMBRYODATA", byTreatment);
  // Stops the test on another status, because parsing an empty body would throw.
  ASSERT_EQ(data.Status, 200);
  const TJSON list = TJSON::parse(data.Body)["EmbryoDataList"];
  // The size must be right before list[0] is read: indexing a constant JSON array past its end is
  // undefined.
  ASSERT_EQ(list.size(), ids.size());
  EXPECT_EQ(list[0]["EmbryoID"], embryo.EmbryoID);
  // Comparing two ordered JSON objects also compares the order of their members, so this is as
  // strict as the text comparison in Check().
  EXPECT_EQ(list[0]["EmbryoDetails"], details);
  EXPECT_EQ(list[0]["AnnotationList"].size(), static_cast<std::size_t>(embryo.AnnotationCount));

  // The expected display name for each instrument type code. A generated type missing here makes
  // at() throw, which fails the test.
  static const std::map<int, std::string> names = {{0, "Tarvo"}, {1, "Melka"}, {2, "Rosti"},
                                                   {3, "Paven"}, {4, "Brask"}, {5, "Kevra"}};
  // A map keyed by number sorts the instruments, so the answer is expected in ascending instrument
  // number whatever order the generator lists them in.
  std::map<int, TJSON> byNumber;
  for (const auto& i : Installation().Instruments)
    byNumber[i.InstrumentNumber] = {{"InstrumentNumber", i.InstrumentNumber},
                                    {"InstrumentType", names.at(i.InstrumentType)},
                                    {"InstrumentVersion", i.Version}};
  TJSON instruments = TJSON::array();
  for (const auto& [number, entry] : byNumber) instruments.push_back(entry);
  Check({"system",
         "/GET/SYSTEMINFO",
         {},
         200,
         "OK",
         TJSON{{"GuidedAnnotationStatus", "Enabled"},
               {"DatabaseVersion", Installation().DatabaseVersion},
               {"InstrumentList", instruments}}
             .dump()});
}

// ---- Hand-made installations ----

// The standard rows plus annotations, scores, barcodes, instruments and transfers.
void FillSpecialCases(THandMadeInstallation& in) {
  handmade::AddStandardRows(in);
  const double f = handmade::Fertilization();
  // Times are in days, so hours are divided by 24. With fertilization at 10:00 this stage falls at
  // 12:15.
  in.AddWellRow(kSlide, 1, "Stages", "t2", std::string("1"), f + 2.25 / 24);
  // One hour before fertilization, which must come back as a negative time and not be dropped.
  in.AddWellRow(kSlide, 1, "Annotate", "Note", std::string("before"), f - 1.0 / 24);
  // This row and the next must not appear in the annotation list: the first because of its name,
  // the second because of its type.
  in.AddWellRow(kSlide, 1, "Annotate", "AnnotationUserName", std::string("anna"), f);
  in.AddWellRow(kSlide, 1, "Estimate", "Other", std::string("x"), f);
  // 44270 is 2021.03.15 as a day number and .5 is noon, so the answer must show 12:00:00.
  in.AddScore(kSlide, 1, 0.75, 120, "v1", 44270.5);
  in.AddBarcode("BC1", "IDX1", "T1");
  // Stored as an integer, and expected back as the number 7 without quotes.
  in.AddServerInfo("DBVersion", 7LL);
  // Two embryos of two slides transferred together, one of a third slide months later.
  const std::string other = "D2021.03.15_S0005_I001";
  // Belongs to the same patient and treatment as the standard slide, so that one transfer spans
  // two slides. It gets outcome rows but no embryo description, and its well 2 is not expected in
  // the treatment's embryo list.
  in.AddSlide(other, "IDX1", "T1", f);
  // Values are stored as texts, dates as day numbers: 44280 is 2021.03.25 and 44400 is 2021.07.23.
  // The first date is stored for two embryos but must be listed once. Text values such as the HCG
  // test are given for one embryo and still appear in the joint answer.
  const std::vector<std::tuple<std::string, int, std::string, std::string>> outcomes = {
      {kSlide, 1, "TransferDate", "44280"},       {kSlide, 1, "GestationalSacs", "1"},
      {kSlide, 1, "FetalHeartBeat", "1"},         {kSlide, 1, "LiveBorn", "0.5"},
      {kSlide, 1, "HCGTest", "Positive"},         {kSlide, 1, "TransferComment", "fresh"},
      {other, 2, "TransferDate", "44280"},        {other, 2, "GestationalSacs", "1"},
      {other, 2, "FetalHeartBeat", "-1"},         {other, 2, "LiveBorn", "2"},
      {kSlideNoFert, 5, "TransferDate", "44400"}, {kSlideNoFert, 5, "GestationalSacs", "2"},
  };
  for (const auto& [slide, well, par, val] : outcomes)
    in.AddWellRow(slide, well, "Outcome", par, val);
}

TEST_F(TEmbryoE2ETest, HandMadeSpecialCases) {
  StartHandMade({}, FillSpecialCases);
  // The 2.25 hours are reported with one decimal as 2.2, not 2.3, while the timestamp keeps the
  // exact 12:15:00.
  const std::string t2 =
      R"({"Name":"t2","Time":2.2,"Value":"1","Timestamp":"2021.03.15 12:15:00"})";
  // The note is an hour before fertilization yet follows t2, so the list is not sorted by time. A
  // whole number of hours keeps its decimal: -1.0.
  const std::string annotations =
      "[" + t2 +
      R"(,{"Name":"Note","Time":-1.0,"Value":"before","Timestamp":"2021.03.15 09:00:00"}])";
  const std::string details1 =
      R"({"InstrumentNumber":1,"Position":2,"WellNumber":1,"FertilizationTime":"2021.03.15 10:00:00",)"
      R"("FertilizationMethod":"ICSI","EmbryoFate":"Transfer","Description":"Good",)"
      R"("EmbryoDescriptionID":"E-1"})";
  // Embryo 3 has no description text, so that member is missing altogether rather than empty.
  const std::string details3 =
      R"({"InstrumentNumber":1,"Position":2,"WellNumber":3,"FertilizationTime":"2021.03.15 10:00:00",)"
      R"("FertilizationMethod":"ICSI","EmbryoFate":"Avoid","EmbryoDescriptionID":"E-3"})";
  const std::string evaluation1 =
      R"({"Model":"ModelA","Evaluation":"A1","User":"eva","EvaluationDate":"2021.03.20"})";
  const std::string score1 =
      R"({"Scores":[{"EmbryoID":")" + kEmbryo1 +
      R"(","Viability":0.75,"Time":120,"Version":"v1","Timestamp":"2021.03.15 12:00:00"}]})";
  // Lists skip what is absent: embryo 3 gets neither an annotation list nor an evaluation. Missing
  // details are different, for they turn the whole embryo data answer into 204. The date 2021.3.26
  // is accepted without a leading zero and comes back in the reason as 2021-03-26.
  const TCase cases[] = {
      {"the first slide has no embryos",
       "/GET/EMBRYOID",
       {{"patientIDx", "IDX1"}, {"treatmentName", "T1"}},
       200,
       "OK",
       R"({"EmbryoIDList":[")" + kEmbryo1 + R"(",")" + kEmbryo3 + R"("]})"},
      {"treatment without embryos",
       "/GET/EMBRYOID",
       {{"patientIDx", "IDX1"}, {"treatmentName", "Empty"}},
       204,
       "No EmbryIDs found for PatientIDx/TreatmentName: IDX1/Empty",
       ""},
      {"annotations: 2.25 hours, before fertilization, user name and other types left out",
       "/GET/ANNOTATION",
       {{"embryoID", kEmbryo1}},
       200,
       "OK",
       R"({"AnnotationList":)" + annotations + "}"},
      {"annotations by name",
       "/GET/ANNOTATION",
       {{"embryoID", kEmbryo1}, {"annotationName", "t2"}},
       200,
       "OK",
       R"({"AnnotationList":[)" + t2 + "]}"},
      {"embryo data: the second embryo has no evaluation",
       "/GET/EMBRYODATA",
       {{"patientIDx", "IDX1"}, {"treatmentName", "T1"}},
       200,
       "OK",
       R"({"EmbryoDataList":[{"EmbryoID":")" + kEmbryo1 + R"(","EmbryoDetails":)" + details1 +
           R"(,"AnnotationList":)" + annotations + R"(,"Evaluation":)" + evaluation1 +
           R"(},{"EmbryoID":")" + kEmbryo3 + R"(","EmbryoDetails":)" + details3 + "}]}"},
      {"embryo data: an embryo without details",
       "/GET/EMBRYODATA",
       {{"patientIDx", "IDX1"}, {"treatmentName", "NoFert"}},
       204,
       "No details found for EmbryoID: " + kSlideNoFert + "-5",
       ""},
      {"all scores", "/GET/OXASCORE", {}, 200, "OK", score1},
      {"score by embryoID", "/GET/OXASCORE", {{"embryoID", kEmbryo1}}, 200, "OK", score1},
      {"score parameter of another name",
       "/GET/OXASCORE",
       {{"embryo", kEmbryo1}},
       400,
       "EmbryoID is not specified",
       ""},
      {"no score for the embryo",
       "/GET/OXASCORE",
       {{"embryoID", kEmbryo3}},
       204,
       "No OxaScore found for EmbryoID: " + kEmbryo3,
       ""},
      {"barcode",
       "/GET/BARCODEINFO",
       {{"barcode", "BC1"}},
       200,
       "OK",
       R"({"PatientIDx":"IDX1","PatientID":"ID1","FirstName":"Anna","LastName":"Berg",)"
       R"("TreatmentName":"T1"})"},
      {"no barcode", "/GET/BARCODEINFO", {}, 400, "Missing parameter: Expected ('Barcode')", ""},
      {"system without instrument rows",
       "/GET/SYSTEMINFO",
       {},
       200,
       "OK",
       R"({"GuidedAnnotationStatus":"Disabled","DatabaseVersion":7,"InstrumentList":[]})"},
      {"transfers of an unknown patient",
       "/GET/TRANSFERS",
       {{"patientIDx", "IDX9"}},
       400,
       "Patient is not found in database",
       ""},
      {"transfer dates",
       "/GET/TRANSFERS",
       {{"patientIDx", "IDX1"}},
       200,
       "OK",
       R"({"TransferList":["2021.03.25","2021.07.23"]})"},
      // 1 + 1 sacs; 1 and an unknown (-1) heart beat count; 0.5 + 2 births round to 3.
      {"transfer information with sums",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX1"}},
       200,
       "OK",
       R"({"TransferComment":"fresh","HCGTest":"Positive","GestationalSacs":2,)"
       R"("FetalHeartBeat":-1,"LiveBornBabies":3,"EmbryoIdList":[")" +
           kEmbryo1 + R"(","D2021.03.15_S0005_I001-2"]})"},
      {"no transfer on the date",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.3.26"}, {"patientIDx", "IDX1"}},
       204,
       "No transfers found for transfer date: 2021-03-26and patientIDx: IDX1",
       ""},
      {"transfer information of an unknown patient",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX9"}},
       400,
       "Patient is not found in database",
       ""},
  };
  for (const TCase& c : cases) Check(c);
}

TEST_F(TEmbryoE2ETest, HandMadeOutcomes) {
  StartHandMade({}, handmade::AddStandardRows);
  // Wraps the given members into a request for embryo 3. The members come without braces and
  // without a comma at either end.
  const auto body = [](const std::string& members) {
    return "{\"EmbryoID\":\"" + kEmbryo3 + "\"," + members + "}";
  };
  // A valid ending shared by the refused requests, so that each of them fails for the one reason
  // its case names.
  const std::string rest = R"("FetalHeartBeat":1,"LiveBornBabies":0,"TransferDate":"2021.03.25")";
  CheckPost("missing members in member order", body(R"("HCGTest":"Positive",)" + rest), 400,
            "Missing parameters: GestationalSacs, Abortion");
  // Accepted words are compared with regard to case, and the refusal repeats the value as it was
  // sent.
  CheckPost("HCG test in lower case",
            body(R"("HCGTest":"positive","GestationalSacs":1,"Abortion":"No",)" + rest), 400,
            "'HCGTest' value is invalid: positive. Accepted values are 'Positive', 'Negative', "
            "'Unknown'");
  CheckPost("abortion in lower case",
            body(R"("HCGTest":"Positive","GestationalSacs":1,"Abortion":"yes",)" + rest), 400,
            "'Abortion' value invalid: yes. Accepted values are 'No', 'Yes', 'Unknown'");
  // Written out in full because body() always names embryo 3. The slide exists, so the well number
  // alone makes the ID invalid.
  CheckPost("well 17",
            R"({"EmbryoID":")" + kSlide +
                R"(-17","HCGTest":"Positive","GestationalSacs":1,"Abortion":"No",)" + rest + "}",
            400, "EmbryoID is invalid: " + kSlide + "-17");
  // A text is not refused for being a text: "3" is accepted further down, but "two" holds no
  // number.
  CheckPost("a count sent as a text that is no number",
            body(R"("HCGTest":"Positive","GestationalSacs":"two","Abortion":"No",)" + rest), 400,
            "'GestationalSacs' value is invalid: two");
  // A value of the wrong JSON kind is quoted in the reason as compact JSON, and the request ends
  // in a normal 400.
  CheckPost("an object where a text belongs",
            body(R"("HCGTest":{"v":"Positive"},"GestationalSacs":1,"Abortion":"No",)" + rest), 400,
            R"('HCGTest' value is invalid: {"v":"Positive"})");
  // None of the refused requests may leave a row behind, not even for the members that were valid.
  EXPECT_EQ(OutcomeRows(), std::vector<std::string>{});

  // Guards against treating 0 like a missing member, which would be answered with 400.
  CheckPost("zero sacs is a value",
            body(R"("HCGTest":"Positive","GestationalSacs":0,"Abortion":"No",)" + rest), 201,
            "Outcome added");
  // Covers the values that change on the way in: a heart beat count of -1 is stored as Unknown,
  // and a date without leading zeros becomes a day number. The 1.5 births are stored unrounded.
  CheckPost("the second outcome replaces the first",
            body(R"("HCGTest":"Negative","GestationalSacs":2,"Abortion":"Unknown",)"
                 R"("FetalHeartBeat":-1,"LiveBornBabies":1.5,"TransferDate":"2021.4.1")"),
            201, "Outcome added");
  const std::string e = kEmbryo3 + " ";
  // Six rows after two accepted requests show that the first outcome was removed, not added to.
  // The rows follow a fixed order, not that of the request, where Abortion came before
  // FetalHeartBeat. 44287 is 2021.04.01.
  EXPECT_EQ(OutcomeRows(),
            (std::vector<std::string>{e + "HCGTest=Negative", e + "GestationalSacs=2",
                                      e + "FetalHeartBeat=Unknown", e + "LiveBorn=1.5",
                                      e + "Abortion=Unknown", e + "TransferDate=44287"}));
  // Reading reverses the storage forms: Unknown becomes -1 again, and Abortion returns under the
  // name Miscarriage. The 1.5 births are rounded to 2 here, at reading, while the row keeps its
  // fraction.
  Check({"the stored outcome reads back",
         "/GET/TRANSFERINFO",
         {{"transferDate", "2021.04.01"}, {"patientIDx", "IDX1"}},
         200,
         "OK",
         R"({"HCGTest":"Negative","GestationalSacs":2,"FetalHeartBeat":-1,"LiveBornBabies":2,)"
         R"("Miscarriage":"Unknown","EmbryoIdList":[")" +
             kEmbryo3 + R"("]})"});

  CheckPost("counts sent as texts that hold numbers",
            body(R"("HCGTest":"Positive","GestationalSacs":"3","Abortion":"No",)"
                 R"("FetalHeartBeat":"1","LiveBornBabies":"0.5","TransferDate":"2021.04.01")"),
            201, "Outcome added");
  // Counts sent as texts leave the same kind of rows as counts sent as numbers, and again replace
  // the earlier six.
  EXPECT_EQ(OutcomeRows(),
            (std::vector<std::string>{e + "HCGTest=Positive", e + "GestationalSacs=3",
                                      e + "FetalHeartBeat=1", e + "LiveBorn=0.5", e + "Abortion=No",
                                      e + "TransferDate=44287"}));
}

// Both wells are on one slide, so an answer gathered by slide instead of by embryo and date would
// mix them. The sac counts 1 and 2 differ to make that visible, as a mixed answer would show 3.
void FillTwoTransfersOfOneSlide(THandMadeInstallation& in) {
  handmade::AddStandardRows(in);
  // A fresh transfer of well 1, then a frozen-embryo transfer of well 3 four months later.
  const std::vector<std::tuple<int, std::string, std::string>> outcomes = {
      {1, "TransferDate", "44280"}, {1, "GestationalSacs", "1"}, {1, "HCGTest", "Negative"},
      {3, "TransferDate", "44400"}, {3, "GestationalSacs", "2"}, {3, "HCGTest", "Positive"}};
  for (const auto& [well, par, val] : outcomes) in.AddWellRow(kSlide, well, "Outcome", par, val);
}

// Each date answers with its own embryos and counts only.
TEST_F(TEmbryoE2ETest, TransferInfoOfASlideTransferredOnTwoDates) {
  StartHandMade({}, FillTwoTransfersOfOneSlide);
  // No heart beat or birth rows are stored here. These counts are then expected as 0, unlike a
  // stored -1, which means unknown, while text members without a row, such as the transfer
  // comment, are left out.
  const TCase cases[] = {
      {"fresh transfer",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX1"}},
       200,
       "OK",
       R"({"HCGTest":"Negative","GestationalSacs":1,"FetalHeartBeat":0,"LiveBornBabies":0,)"
       R"("EmbryoIdList":[")" +
           kEmbryo1 + R"("]})"},
      {"frozen-embryo transfer",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.07.23"}, {"patientIDx", "IDX1"}},
       200,
       "OK",
       R"({"HCGTest":"Positive","GestationalSacs":2,"FetalHeartBeat":0,"LiveBornBabies":0,)"
       R"("EmbryoIdList":[")" +
           kEmbryo3 + R"("]})"},
  };
  for (const TCase& c : cases) Check(c);
}

void FillScoresOnly(THandMadeInstallation& in) {
  handmade::AddStandardRows(in);
  // The time is stored as a text with a decimal comma and must still be read: 0.25 of a day is
  // 06:00:00 on 2021.03.15.
  in.AddScore(kSlide, 3, 0.5, 100, "v1", std::string("44270,25"));
}

// No ongoing file, and the score file under its older name.
TEST_F(TEmbryoE2ETest, HandMadeWithoutOngoingFileAndWithOlderScoreFile) {
  // The first option leaves out the ongoing file and the second sets the name of the score file.
  StartHandMade({false, "UloScoresDB.fdb"}, FillScoresOnly);
  const std::string score3 =
      R"({"Scores":[{"EmbryoID":")" + kEmbryo3 +
      R"(","Viability":0.5,"Time":100,"Version":"v1","Timestamp":"2021.03.15 06:00:00"}]})";
  // Without the ongoing file the system route answers 204. With the file present but no instrument
  // rows, as in the special cases above, it answers 200 with an empty list.
  const TCase cases[] = {
      {"system information needs the ongoing file",
       "/GET/SYSTEMINFO",
       {},
       204,
       "No information found about the instrument",
       ""},
      {"scores from the older file", "/GET/OXASCORE", {}, 200, "OK", score3},
  };
  for (const TCase& c : cases) Check(c);
}

TEST_F(TEmbryoE2ETest, HandMadeWithoutScores) {
  StartHandMade({}, handmade::AddStandardRows);
  // With no embryo named, the reason speaks of scores in general. A request for one embryo without
  // a score names that embryo instead.
  Check({"no scores stored", "/GET/OXASCORE", {}, 204, "No OxaScore values found", ""});
  // A client the project did not write sees the same status line.
  const e2e::TCurlResult curl =
      e2e::RunCurl({"-s", "-i", "-H", "API-token: " + FToken,
                    "https://127.0.0.1:" + std::to_string(Port()) + "/GET/OXASCORE"});
  // Curl must have finished normally before its output is worth comparing. The output is added to
  // the message to show what went wrong.
  ASSERT_EQ(curl.ExitCode, 0) << curl.Output;
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // output begins with the status line. The -i option makes curl print the response head.
  EXPECT_EQ(curl.Output.rfind("HTTP/1.1 204 No OxaScore values found\r\n", 0), 0u) << curl.Output;
}

}  // namespace

}  // namespace ovix
