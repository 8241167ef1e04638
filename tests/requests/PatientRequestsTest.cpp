// The patient and treatment routes and the request frame around them, against a small
// installation made with plain SQL.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "RequestFixture.h"

namespace ovix {

namespace {

using requesttest::CountContaining;
using requesttest::TRequestTest;

// What a request must be answered with. In these tests a refusal or confirmation carries its
// message in Text and has no body, while a 200 answer has an empty Text and its JSON in Body.
// Leaving Body out therefore asserts that the body is empty; it does not skip the check.
struct TExpected {
  int Status;
  std::string Text;
  std::string Body = "";
};

// EXPECT rather than ASSERT lets the remaining fields be compared after a mismatch and lets the
// caller's loop go on. Failures are reported at these lines, so the loops over case tables set a
// SCOPED_TRACE to tell which case was running.
void ExpectAnswer(const THTTPResponseInfo& response, const TExpected& expected) {
  EXPECT_EQ(response.ResponseNo, expected.Status);
  EXPECT_EQ(response.ResponseText, expected.Text);
  EXPECT_EQ(response.ContentBody, expected.Body);
}

// Joins the JSON without escaping, so the arguments must hold no quotes or backslashes. The name
// is fixed, which is why a patient posted through here is expected in IDTable as "Eva Fors".
std::string PatientBody(const std::string& idx, const std::string& id,
                        const std::string& dateOfBirth = "1985.06.15") {
  return R"({"PatientIDx":")" + idx + R"(","PatientID":")" + id +
         R"(","FirstName":"Eva","LastName":"Fors","DateOfBirth":")" + dateOfBirth + "\"}";
}

// Holds all four members the route requires, with a valid default date, so a case can vary one
// value at a time. Arguments are not escaped here either.
std::string TreatmentBody(const std::string& patient, const std::string& idx,
                          const std::string& name, const std::string& start = "2021.03.01") {
  return R"({"PatientIDx":")" + patient + R"(","TreatmentIDx":")" + idx + R"(","TreatmentName":")" +
         name + R"(","StartDate":")" + start + "\"}";
}

class TPatientRequestTest : public TRequestTest {
 protected:
  // The rows go in through a separate connection, so this works before or after Start.
  // GetPatientsAndPathCase calls it afterwards to see the same running manager go from no patients
  // to two.
  void AddDefaultPatients() {
    AddPatient("P1", "ID1", "Anna Berg", "29221");  // 1980.01.01
    // The three-word name shows where a stored name is divided: at the last space, giving
    // FirstName "Carl van" and LastName "Dahl". With no date row, the answer leaves the
    // DateOfBirth member out instead of sending it empty.
    AddPatient("P2", "ID2", "Carl van Dahl");       // no date of birth row
  }
};

TEST_F(TPatientRequestTest, GetPatient) {
  AddDefaultPatients();
  Start();
  struct TCase {
    TParamList Params;
    TExpected Answer;
  };
  // The number of parameters is judged before their names: none or two give "Missing parameter",
  // even when one of the two is a valid patientID. A single parameter of another name, such as
  // patientIDx, counts as an unspecified PatientID. Names match in any letter case, as PATIENTID
  // shows.
  const TCase cases[] = {
      {{}, {400, "Missing parameter: Expected ('PatientID')"}},
      {{{"patientID", "ID1"}, {"x", "1"}}, {400, "Missing parameter: Expected ('PatientID')"}},
      {{{"patientID", ""}}, {400, "PatientID is not specified"}},
      {{{"patientIDx", "P1"}}, {400, "PatientID is not specified"}},
      {{{"patientID", "NOPE"}}, {204, "No information found for PatientID: NOPE"}},
      {{{"PATIENTID", "ID1"}},
       {200, "",
        R"({"PatientIDx":"P1","PatientID":"ID1","FirstName":"Anna","LastName":"Berg","DateOfBirth":"1980.01.01"})"}},
      {{{"patientID", "ID2"}},
       {200, "",
        R"({"PatientIDx":"P2","PatientID":"ID2","FirstName":"Carl van","LastName":"Dahl"})"}},
  };
  for (const auto& c : cases) {
    // Either the text or the body is empty in each case, so the two joined describe the case.
    SCOPED_TRACE(c.Answer.Text + c.Answer.Body);
    ExpectAnswer(Send("/GET/PATIENT", c.Params), c.Answer);
  }
  // Every request, refused or not, leaves its audit line.
  EXPECT_EQ(CountContaining(AuditLines(), "AUDIT   : 601 : Getting patient"), std::size(cases));
}

TEST_F(TPatientRequestTest, GetPatientsAndPathCase) {
  Start();
  ExpectAnswer(Send("/GET/PATIENTS"), {204, "No patients found"});
  AddDefaultPatients();
  const std::string list =
      R"({"Patients":[{"PatientIDx":"P1","PatientID":"ID1","FirstName":"Anna","LastName":"Berg","DateOfBirth":"1980.01.01"},)"
      R"({"PatientIDx":"P2","PatientID":"ID2","FirstName":"Carl van","LastName":"Dahl"}]})";
  // An unneeded parameter is ignored here, whereas GET/PATIENT refuses a surplus one.
  ExpectAnswer(Send("/GET/PATIENTS", {{"ignored", "1"}}), {200, "", list});
  ExpectAnswer(Send("/get/Patients"), {200, "", list});
  // Three requests were sent, and the 204 for the empty list counts as well.
  EXPECT_EQ(CountContaining(AuditLines(), "601 : Getting patients"), 3);
}

TEST_F(TPatientRequestTest, GetOngoingPatients) {
  AddDefaultPatients();
  Start();
  ExpectAnswer(Send("/GET/ONGOINGPATIENTS"), {204, "No ongoing slides found"});

  // S9 has a row, but not an 'Active' one, and it gets no patient below. If it were taken as
  // ongoing, the request would end in "No patient found", as S4 shows further down, so the 200
  // answer also proves that S9 is passed over.
  Ongoing().Exec(
      "INSERT INTO Ongoing VALUES ('S1','Active',1);"
      "INSERT INTO Ongoing VALUES ('S9','Finished',1);"
      "INSERT INTO Ongoing VALUES ('S2','Active',1);"
      "INSERT INTO Ongoing VALUES ('S3','Active',1);");
  // The links are chosen so that slide order (S1, S2, S3) gives P2, P1, P2. Sorting by patient or
  // dropping repeats would give a different list.
  Patients().Exec(
      "INSERT INTO SlideID VALUES ('P2','S1');"
      "INSERT INTO SlideID VALUES ('P1','S2');"
      "INSERT INTO SlideID VALUES ('P2','S3');");
  // One entry per ongoing slide, in slide order: P2 twice.
  const std::string p1 =
      R"({"PatientIDx":"P1","PatientID":"ID1","FirstName":"Anna","LastName":"Berg","DateOfBirth":"1980.01.01"})";
  const std::string p2 =
      R"({"PatientIDx":"P2","PatientID":"ID2","FirstName":"Carl van","LastName":"Dahl"})";
  ExpectAnswer(Send("/GET/ONGOINGPATIENTS"),
               {200, "", R"({"Patients":[)" + p2 + "," + p1 + "," + p2 + "]}"});

  // One slide without a patient spoils the whole answer.
  Ongoing().Exec("INSERT INTO Ongoing VALUES ('S4','Active',1);");
  ExpectAnswer(Send("/GET/ONGOINGPATIENTS"), {204, "No patient found"});
  EXPECT_EQ(CountContaining(AuditLines(), "601 : Getting ongoing patients"), 3);
}

TEST_F(TPatientRequestTest, PostPatient) {
  AddDefaultPatients();
  Start();
  struct TCase {
    std::string Body;
    TExpected Answer;
  };
  // The cases share one database and run in order. P5 with ID5 must be refused for other reasons
  // before it is added, and only then can the same body be a duplicate. Member names are
  // case-sensitive, unlike query parameters: patientIDx leaves PatientIDx missing. An empty value
  // also counts as missing. Either a known PatientIDx or a known PatientID is enough for a 409.
  const TCase cases[] = {
      {"{\"PatientIDx\":", {400, "JSON content is invalid"}},
      {"[" + PatientBody("P5", "ID5") + "]", {400, "JSON content is invalid"}},
      {"{}", {400, "Missing parameters: PatientIDx, PatientID, FirstName, LastName, DateOfBirth"}},
      {R"({"PatientIDx":"P5","PatientID":"ID5","DateOfBirth":"1985.06.15"})",
       {400, "Missing parameters: FirstName, LastName"}},
      {R"({"patientIDx":"P5","PatientID":"ID5","FirstName":"A","LastName":"B","DateOfBirth":"1985.06.15"})",
       {400, "Missing parameters: PatientIDx"}},
      {R"({"PatientIDx":"P5","PatientID":"","FirstName":"A","LastName":"B","DateOfBirth":"1985.06.15"})",
       {400, "Missing parameters: PatientID"}},
      {PatientBody("P5", "ID5", "31.12.1980"), {400, "31.12.1980 is not a valid date"}},
      {PatientBody("P5", "ID5", "1899.12.30"), {400, "1899.12.30 is not a valid date"}},
      {PatientBody("P1", "ID5"), {409, "Patient already found in database"}},
      {PatientBody("P5", "ID1"), {409, "Patient already found in database"}},
      {PatientBody("P5", "ID5"), {201, "Patient added"}},
      {PatientBody("P5", "ID5"), {409, "Patient already found in database"}},
      // two members of one name: neither is taken, and the patient of neither is stored
      {R"({"PatientIDx":"P6","PatientIDx":"P1","PatientID":"ID6","FirstName":"Ida","LastName":"Lund","DateOfBirth":"1990.2.3"})",
       {400, "JSON content is invalid"}},
      {R"({"PatientIDx":"P6","PatientID":"ID6","FirstName":"Ida","LastName":"Lund","DateOfBirth":"1990.2.3"})",
       {201, "Patient added"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    ExpectAnswer(Post("/POST/PATIENT", c.Body), c.Answer);
  }
  // A body that is no JSON object writes no audit line; every other request writes one.
  EXPECT_EQ(CountContaining(AuditLines(), "601 : Posting patient"), std::size(cases) - 3);

  auto db = Patients();
  // One row for each patient shows that the refused posts stored nothing under these keys. Name is
  // FirstName and LastName joined by a space.
  EXPECT_EQ(db.Rows("SELECT IDx, ID, Name FROM IDTable WHERE IDx IN ('P5','P6') ORDER BY IDx"),
            (std::vector<std::string>{"P5|ID5|Eva Fors", "P6|ID6|Ida Lund"}));
  // Dates are stored as a count of days in which 1899.12.30 is day 0, the date refused above.
  // 1985.06.15 is day 31213, just as the fixture's 29221 is 1980.01.01.
  EXPECT_EQ(db.Rows("SELECT Par, Val FROM Patients WHERE IDx='P5'"),
            (std::vector<std::string>{"PatientID|ID5", "DateOfBirth|31213", "Origin|EMR System"}));
  // The date was posted as 1990.2.3. Reading it back as 1990.02.03 shows that single digits are
  // accepted and that the answer is formatted from the stored day, not from the text sent.
  ExpectAnswer(
      Send("/GET/PATIENT", {{"patientID", "ID6"}}),
      {200, "",
       R"({"PatientIDx":"P6","PatientID":"ID6","FirstName":"Ida","LastName":"Lund","DateOfBirth":"1990.02.03"})"});
}

// The client's mistake, not the server's: answered 400 with the value as sent.
TEST_F(TPatientRequestTest, MemberOfWrongKindIsRefused) {
  Start();
  const auto response = Post(
      "/POST/PATIENT",
      R"({"PatientIDx":"P5","PatientID":{"a":1},"FirstName":"A","LastName":"B","DateOfBirth":"1985.06.15"})");
  EXPECT_EQ(response.ResponseNo, 400);
  EXPECT_EQ(response.ResponseText, R"('PatientID' value is invalid: {"a":1})");
  EXPECT_TRUE(response.ContentBody.empty());
  EXPECT_EQ(response.ContentType, "application/json");
  EXPECT_EQ(CountContaining(LogLines(), "ERROR   : 120 : Request failed (400) : /POST/PATIENT"), 1);
}

TEST_F(TPatientRequestTest, PostAndGetTreatment) {
  AddDefaultPatients();
  Start();
  struct TCase {
    std::string Body;
    TExpected Answer;
  };
  // Order matters here too, as each case builds on the treatments left by those before it. T1 is
  // added as "Cycle A" and renamed to "Cycle B", which is what makes "Cycle B" a taken name when
  // T2 asks for it. Identifiers and names are compared within one patient, so P2 can use both
  // again.
  const TCase cases[] = {
      {"no json", {400, "JSON content is invalid"}},
      {"{}", {400, "Missing parameters: PatientIDx, TreatmentIDx, TreatmentName, StartDate"}},
      {R"({"PatientIDx":"P1","TreatmentName":"Cycle A"})",
       {400, "Missing parameters: TreatmentIDx, StartDate"}},
      {TreatmentBody("P1", "T1", "Cycle A", "2021.13.01"), {400, "2021.13.01 is not a valid date"}},
      {TreatmentBody("PX", "T1", "Cycle A"), {400, "Patient is not found in database"}},
      {TreatmentBody("P1", "T1", "Cycle A"), {201, "Treatment added"}},
      // the same clinic identifier under a new name renames the treatment, as often as posted
      {TreatmentBody("P1", "T1", "Cycle B"), {201, "Treatment updated"}},
      {TreatmentBody("P1", "T1", "Cycle B"), {201, "Treatment updated"}},
      // a new identifier with a name the patient has
      {TreatmentBody("P1", "T2", "Cycle B"), {409, "Treatment already found in database"}},
      {TreatmentBody("P1", "T2", "Cycle C", "2021.4.2"), {201, "Treatment added"}},
      // renaming onto the name of another treatment would merge the two
      {TreatmentBody("P1", "T2", "Cycle B"), {409, "Treatment already found in database"}},
      // the same names for another patient are no conflict
      {TreatmentBody("P2", "T1", "Cycle B"), {201, "Treatment added"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    ExpectAnswer(Post("/POST/TREATMENT", c.Body), c.Answer);
  }
  const auto audit = AuditLines();
  // Only the body that is no JSON goes unaudited. Even "{}" writes its line, with no name after
  // the colon.
  EXPECT_EQ(CountContaining(audit, "602 : Posting treatment: "), std::size(cases) - 1);
  // Two renames, two refusals and the post for P2 make five: refused posts are audited with their
  // name too.
  EXPECT_EQ(CountContaining(audit, "602 : Posting treatment: Cycle B"), 5);

  auto db = Patients();
  // T1 has one row for P1 despite three accepted posts, so a rename changes the row and adds none.
  // "Cycle A" is gone.
  EXPECT_EQ(db.Rows("SELECT TreatmentIDx, PatientIDx, TreatmentName FROM TreatmentID "
                    "ORDER BY PatientIDx, TreatmentIDx"),
            (std::vector<std::string>{"T1|P1|Cycle B", "T2|P1|Cycle C", "T1|P2|Cycle B"}));
  // The Created row is left out, so its value is not checked. 2021.4.2 is stored as day 44288.
  EXPECT_EQ(db.Rows("SELECT Par, Val FROM Treatments WHERE IDx='P1' AND Treatment='Cycle C' "
                    "AND Par<>'Created'"),
            (std::vector<std::string>{"StartDate|44288", "Origin|EMR System"}));

  struct TGetCase {
    TParamList Params;
    TExpected Answer;
  };
  // The same parameter rules as for GET/PATIENT. The list holds treatment names without their
  // identifiers, and only those of the patient asked for.
  const TGetCase gets[] = {
      {{}, {400, "Missing parameter: Expected ('PatientIDx')"}},
      {{{"patientIDx", "P1"}, {"x", ""}}, {400, "Missing parameter: Expected ('PatientIDx')"}},
      {{{"patientIDx", ""}}, {400, "PatientIDx is not specified"}},
      {{{"patientIDx", "P9"}}, {204, "No treatments found for PatientIDx: P9"}},
      {{{"PatientIDX", "P1"}}, {200, "", R"({"TreatmentList":["Cycle B","Cycle C"]})"}},
  };
  for (const auto& c : gets) {
    SCOPED_TRACE(c.Answer.Text);
    ExpectAnswer(Send("/GET/TREATMENT", c.Params), c.Answer);
  }
  EXPECT_EQ(CountContaining(AuditLines(), "602 : Getting treatment"), std::size(gets));
}

TEST_F(TPatientRequestTest, SimultaneousIdenticalPostsAddOnce) {
  AddDefaultPatients();
  Start();
  constexpr int kThreads = 8;
  // Sized before the threads start, so no element moves while they run. Each thread writes only
  // the elements at its own index, which needs no lock.
  std::vector<THTTPResponseInfo> patients(kThreads), treatments(kThreads);
  {
    // Declared in an inner block because a jthread joins when destroyed. All answers are therefore
    // complete before the counting below reads them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // The index is captured by value since the loop variable changes while the threads run.
        patients[i] = Post("/POST/PATIENT", PatientBody("P7", "ID7"));
        treatments[i] = Post("/POST/TREATMENT", TreatmentBody("P1", "T7", "Cycle 7"));
      });
  }
  auto count = [](const std::vector<THTTPResponseInfo>& answers, const std::string& text) {
    return std::count_if(answers.begin(), answers.end(),
                         [&](const auto& r) { return r.ResponseText == text; });
  };
  EXPECT_EQ(count(patients, "Patient added"), 1);
  // One success and seven conflicts account for all eight answers, so none may end in a 503 or
  // another error.
  EXPECT_EQ(count(patients, "Patient already found in database"), kThreads - 1);
  // A repeated treatment post renames the treatment to the name it has.
  EXPECT_EQ(count(treatments, "Treatment added"), 1);
  EXPECT_EQ(count(treatments, "Treatment updated"), kThreads - 1);
  auto db = Patients();
  EXPECT_EQ(db.Rows("SELECT count(*) FROM IDTable WHERE IDx='P7'"), std::vector<std::string>{"1"});
  EXPECT_EQ(db.Rows("SELECT count(*) FROM TreatmentID WHERE TreatmentIDx='T7'"),
            std::vector<std::string>{"1"});
  // A single add writes three rows: Created, StartDate and Origin. A second add slipping through
  // would show here as more rows, and the seven renames must not add any.
  EXPECT_EQ(db.Rows("SELECT count(*) FROM Treatments WHERE Treatment='Cycle 7'"),
            std::vector<std::string>{"3"});
}

// ---- The frame: retries, error lines, unknown routes ----

TEST_F(TPatientRequestTest, BusyDatabaseIsRetriedThenAnswered503) {
  Start();
  // Another process holds the write lock of the patients file for the whole test.
  auto other = Patients();
  // IMMEDIATE takes the write lock at once, without waiting for a first write, so every post in
  // the loop meets a locked file.
  other.Exec("BEGIN IMMEDIATE");

  // RetryAttempts counts the repeats after the first run, so Runs is one more: 3 gives 4 runs and
  // 0 gives 1.
  struct TCase {
    int RetryAttempts;
    int Runs;
  };
  // A negative count still runs the request once.
  const TCase cases[] = {{3, 4}, {0, 1}, {-1, 1}};
  // Running totals, because all three managers add to the same logs. After the cases the expected
  // audit lines are 4, 5 and 6, and the busy warnings 1, 2 and 3.
  int audits = 0, retries = 0, gaveUp = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.RetryAttempts);
    // Only the manager is replaced, to change its retry count. It gets the same audit folder, and
    // the database set opened by Start stays in use.
    FManager = std::make_unique<TDataManager>((FFolder / "audit").string(), c.RetryAttempts);
    ExpectAnswer(Post("/POST/PATIENT", PatientBody("P5", "ID5")),
                 {503, "Database is busy. Please wait a moment and try again"});
    audits += c.Runs;
    // The last run also logs its "Retrying" line, so there are as many of these as runs, not one
    // fewer. The single 202 line then marks giving up.
    retries += c.Runs;
    gaveUp += 1;
    const auto log = LogLines();
    EXPECT_EQ(CountContaining(AuditLines(), "AUDIT   : 601 : Posting patient"), audits);
    EXPECT_EQ(CountContaining(log, "WARNING : 201 : Request failed: /POST/PATIENT... Retrying"),
              retries);
    EXPECT_EQ(CountContaining(log, "WARNING : 202 : Database is busy: /POST/PATIENT"), gaveUp);
    // A busy database is logged as a warning only and never gets the error entry of a failed
    // request.
    EXPECT_EQ(CountContaining(log, ": 120 :"), 0);
  }
  other.Exec("ROLLBACK");
  // With the lock gone the same body gives 201 and not 409, so none of the six failed runs left a
  // patient behind.
  ExpectAnswer(Post("/POST/PATIENT", PatientBody("P5", "ID5")), {201, "Patient added"});
}

// The lines that follow the first line containing `header`, up to the empty line that ends them.
std::vector<std::string> DetailLines(const std::vector<std::string>& log,
                                     const std::string& header) {
  // Only the first match is used, so a header must be the first of its kind in the log to be
  // checked. An absent header and an entry without details both give an empty list.
  auto it = std::find_if(log.begin(), log.end(),
                         [&](const auto& line) { return line.find(header) != std::string::npos; });
  std::vector<std::string> details;
  if (it == log.end()) return details;
  for (++it; it != log.end() && !it->empty(); ++it) details.push_back(*it);
  return details;
}

TEST_F(TPatientRequestTest, FailedRequestsAreLoggedWithDetails) {
  Start();
  // Unknown route: the upper-cased path in the answer, the path as sent in the log, parameter
  // values kept on their lines.
  auto response = Send("/get/nothing", {{"a", "1"}, {"b", "x\r\nERROR   : forged"}});
  ExpectAnswer(response, {404, "Function not available: /GET/NOTHING"});
  EXPECT_TRUE(response.CloseConnection);
  EXPECT_EQ(response.Header("Connection"), "close");
  auto log = LogLines();
  EXPECT_EQ(DetailLines(log, "ERROR   : 120 : Request failed (404) : /get/nothing"),
            (std::vector<std::string>{"ResponseText: Function not available: /GET/NOTHING",
                                      "Parameters:", "a=1", "b=x\\r\\nERROR   : forged"}));

  // The path is matched as a whole: a trailing slash makes it a different, unknown route.
  ExpectAnswer(Send("/GET/PATIENTS/"), {404, "Function not available: /GET/PATIENTS/"});
  ExpectAnswer(Send("/LOGIN"), {404, "Function not available: /LOGIN"});

  // List and Inner are members the route does not ask for. They are neither refused nor dropped
  // from the log, which shows the whole body laid out with nested values, one element per line.
  Post("/POST/PATIENT", R"({"PatientIDx":"P5","List":[1,{"A":2}],"Inner":{"C":null}})");
  log = LogLines();
  EXPECT_EQ(DetailLines(log, "ERROR   : 120 : Request failed (400) : /POST/PATIENT"),
            (std::vector<std::string>{
                "ResponseText: Missing parameters: PatientID, FirstName, LastName, DateOfBirth",
                "JSON:", "{", R"(   "PatientIDx" : "P5",)", R"(   "List" : )", "      [",
                "         1,", "         {", R"(            "A" : 2)", "         }", "      ],",
                R"(   "Inner" : {)", R"(      "C" : null)", "   }", "}"}));

  // A body that is not JSON has no JSON section.
  Post("/POST/TREATMENT", "{not json");
  EXPECT_EQ(DetailLines(LogLines(), "ERROR   : 120 : Request failed (400) : /POST/TREATMENT"),
            std::vector<std::string>{"ResponseText: JSON content is invalid"});

  // Answered requests are not logged as failures.
  Send("/GET/PATIENTS");
  // Three unknown routes and two refused posts make five. The last request is answered 204, as no
  // patients were added, and that does not count as a failure.
  EXPECT_EQ(CountContaining(LogLines(), "ERROR   : 120 :"), 5);
}

}  // namespace

}  // namespace ovix
