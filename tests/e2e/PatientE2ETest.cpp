// Login, tokens, the request frame and the patient and treatment routes over real TLS, against a
// generated installation.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "ApiManager.h"
#include "Clock.h"
#include "E2EFixture.h"
#include "Text.h"

namespace ovix {

namespace {

using e2e::CountContaining;
using e2e::TAnswer;

// Adds a lookup by user type to the shared end-to-end fixture. The tests call StartServer
// themselves, because several of them fill a TServerOptions first and one restarts the server in a
// loop.
class TPatientE2ETest : public e2e::TE2ETest {
 protected:
  // The name of a generated user of the given type.
  std::string UserOfType(int type) const {
    // The first match wins, so with several users of one type the result is the earliest in the
    // list.
    for (const auto& user : Installation().Users)
      if (user.UserType == type) return user.UserName;
    // An ASSERT cannot stand in a function that returns a value, so this records the failure and
    // the caller goes on with an empty name.
    ADD_FAILURE() << "no user of type " << type;
    return {};
  }
};

// Uses EXPECT, so a wrong header does not end the calling test. The status and reason are printed
// on failure because the check runs inside loops, where the line number alone does not tell which
// answer was meant.
void ExpectJSONHeaders(const TAnswer& answer, const std::string& connection = "keep-alive") {
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8")
      << answer.Status << " " << answer.Reason;
  EXPECT_EQ(answer.Header("Connection"), connection) << answer.Status << " " << answer.Reason;
}

// Takes one server from idle to ready without a restart: two refused requests, a retry that finds
// nothing, then a retry that finds the files.
TEST_F(TPatientE2ETest, IdleWithoutDatabaseFilesUntilTheyAppear) {
  e2e::TServerOptions options;
  options.EmptyDataFolder = true;
  StartServer(options);

  // Both requests are sent while the list is built, before the first check runs. The second
  // carries a token no login gave out and still gets 503, not 401, so the missing database is
  // reported ahead of the token check.
  for (const auto& answer : {Get("/LOGIN", {{"username", UserName()}, {"password", Password()}}),
                             Get("/GET/PATIENTS", {}, "0123456789ABCDEF0123456789ABCDEF")}) {
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(answer.Reason, "No Ovix Database is available");
    EXPECT_TRUE(answer.Body.empty());
    ExpectJSONHeaders(answer);
  }
  // One line in total after two refused requests: a request does not add a line of its own.
  EXPECT_EQ(CountContaining(LogLines(), "DB files not found at path: "), 1);

  // Timers are addressed by their interval, and Fire runs one on demand, so the test need not wait
  // for it.
  ASSERT_TRUE(Timers().Enabled(300000)) << "the retry timer runs while the API is idle";
  Timers().Fire(300000);  // still nothing there
  EXPECT_EQ(CountContaining(LogLines(), "DB files not found at path: "), 2);

  // The copy is complete before the timer fires again, so the retry meets the whole set of files.
  // Without the recursive option subfolders would be left out.
  std::filesystem::copy(Folder() / "staging", DataFolder(),
                        std::filesystem::copy_options::recursive);
  EXPECT_EQ(Timers().Fire(300000), 1);
  // A retry that succeeds switches its timer off.
  EXPECT_FALSE(Timers().Enabled(300000));
  EXPECT_EQ(CountContaining(LogLines(), "INFO    : 300 : Access to Ovix Database initialized"), 1);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
}

// Runs the login refusals and one success from a table, comparing status, reason, headers, body
// and log line.
TEST_F(TPatientE2ETest, LoginAnswers) {
  StartServer();
  struct TCase {
    TParamList Params;
    int Status;
    std::string Reason;
  };
  const std::string reader = UserOfType(3);
  // A missing and a surplus parameter get the same 400 text. Unknown name, wrong password and
  // wrong user type are all 401 and differ in the reason. The last row writes the parameter names
  // in other letter case and must still succeed.
  const TCase cases[] = {
      {{{"username", UserName()}}, 400, "Missing parameter: Expected ('username', 'password)"},
      {{{"username", UserName()}, {"password", Password()}, {"extra", "1"}},
       400,
       "Missing parameter: Expected ('username', 'password)"},
      {{{"username", "nobody"}, {"password", Password()}}, 401, "Unknown user: nobody"},
      {{{"username", UserName()}, {"password", Password() + "x"}}, 401, "Invalid password"},
      {{{"username", reader}, {"password", Password()}},
       401,
       "User type does not have access to Ovix Public API. WEB user is required"},
      {{{"UserName", UserName()}, {"PASSWORD", Password()}}, 200, "Login successful"},
  };
  // Counts how often each reason was expected so far, since the log keeps growing over the loop.
  // The first two rows share one text, so the first expects 1 line and the second 2.
  std::map<std::string, int> refusals;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reason);
    const TAnswer answer = Get("/LOGIN", c.Params);
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Reason, c.Reason);
    ExpectJSONHeaders(answer);
    if (c.Status == 200) {
      const auto body = nlohmann::json::parse(answer.Body);
      // Exactly one member is allowed, so a field added to the login answer fails here.
      ASSERT_EQ(body.size(), 1u);
      EXPECT_EQ(body["Token"].get<std::string>().size(), 32u);
      // Compares the raw text as well, which pins the compact form without spaces that parsing
      // would hide.
      EXPECT_EQ(answer.Body, "{\"Token\":\"" + body["Token"].get<std::string>() + "\"}");
    } else {
      EXPECT_TRUE(answer.Body.empty());
      // every refusal is logged once with its text
      EXPECT_EQ(CountContaining(LogLines(), "ERROR   : 130 : " + c.Reason), ++refusals[c.Reason]);
    }
  }
  // The login route in other letter case; a path with more behind it is no login route.
  EXPECT_EQ(Get("/login", {{"username", UserName()}, {"password", Password()}}).Status, 200);
  const TAnswer slash = Get("/LOGIN/", {{"username", UserName()}, {"password", Password()}});
  // The path is treated like any other route and meets the token check before the route lookup,
  // hence 401 and not 404.
  EXPECT_EQ(slash.Status, 401);
  EXPECT_EQ(slash.Reason, "Missing token");
}

// Three logins, then five requests that show which of the tokens still count.
TEST_F(TPatientE2ETest, TokensAreCheckedExactlyAndReplacedByNewLogin) {
  StartServer();
  const std::string first = Login();
  // This login lies between the two of the same spelling. If names were matched without regard to
  // case, the login after it would replace this token too, and the last row of the table would
  // fail.
  const std::string otherCase = Login("WEBUSER", Password());
  const std::string second = Login();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(otherCase.empty());
  ASSERT_FALSE(second.empty());
  // The valid token in lower case: its refusal shows that tokens are compared with regard to case,
  // unlike paths and header names.
  const std::string lower = LowerCase(second);

  const std::string unknown =
      "Token is not recognized. Ensure a login is performed to obtain a valid token";
  struct TCase {
    std::string Token;
    int Status;
    std::string Reason;
  };
  const TCase cases[] = {
      {"", 401, "Missing token"},
      {first, 401, unknown},  // replaced by the second login of the same name
      {lower, 401, unknown},
      {second, 200, ""},
      {otherCase, 200, ""},  // a name in other case has a token of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Token + " " + c.Reason);
    const TAnswer answer = Get("/GET/PATIENTS", {}, c.Token);
    EXPECT_EQ(answer.Status, c.Status);
    if (c.Status != 200) {
      EXPECT_EQ(answer.Reason, c.Reason);
      EXPECT_TRUE(answer.Body.empty());
      ExpectJSONHeaders(answer);
    }
  }
  // Two lines, for the replaced token and the lower-case one. The empty token is logged under its
  // own text, so it is counted separately.
  EXPECT_EQ(CountContaining(LogLines(), "ERROR   : 140 : " + unknown), 2);
  EXPECT_EQ(CountContaining(LogLines(), "ERROR   : 140 : Missing token"), 1);

  // The header name is matched without regard to case.
  e2e::TClient client(Port());
  // The plain client is used here so that the test can choose the spelling of the header name
  // itself.
  ASSERT_TRUE(client.Open()) << client.Error();
  EXPECT_EQ(client.Send("GET", "/GET/PATIENTS", {{"api-TOKEN", second}}).Status, 200);
}

TEST_F(TPatientE2ETest, RateLimitUntilTheCountingPeriodEnds) {
  e2e::TServerOptions options;
  options.RequestsPerSecond = 3;
  StartServer(options);
  const std::string token = Login();
  // One connection, so the answers come one after the other without new handshakes.
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  // With a limit of 3, requests 0 to 2 pass and the next one is the first over it. ASSERT stops at
  // the first surprise, as the refusal below means nothing if an earlier request already failed.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(client.Send("GET", "/GET/PATIENTS", {{"API-token", token}}).Status, 200) << i;
  const TAnswer refused = client.Send("GET", "/GET/PATIENTS", {{"API-token", token}});
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Reason, "Rate limit exceeded. Max 3 requests per second allowed");
  EXPECT_TRUE(refused.Body.empty());
  // The default "keep-alive" is expected: a refusal for the rate leaves the connection open, and
  // the same client goes on using it below.
  ExpectJSONHeaders(refused);
  // Logins are not counted.
  EXPECT_FALSE(Login().empty());

  EXPECT_EQ(Timers().Fire(1000), 1);  // the end of the counting period
  // The login gives a new token in place of the old one, so the request after it must carry this
  // one. The connection opened before that login still serves it.
  const std::string renewed = Login();
  EXPECT_EQ(client.Send("GET", "/GET/PATIENTS", {{"API-token", renewed}}).Status, 200);
}

// Moves the server's clock forward by whole minutes for the rest of the test.
class TClockOffset {
 public:
  TClockOffset() {
    // The lambda holds its own shared pointer to the counter, so a call to the clock stays valid
    // even if it outlives this object. The member is initialized before the constructor body runs,
    // although it is declared further down.
    SetClockSource([minutes = FMinutes] {
      return std::chrono::system_clock::now() + std::chrono::minutes(minutes->load());
    });
  }
  // Clears the source when the scope ends, also after a failed ASSERT, so the offset does not leak
  // into the next case or test.
  ~TClockOffset() { SetClockSource({}); }
  // Replaces the offset and does not add to it: Set(59) followed by Set(120) means 120 minutes
  // ahead of the real time, not 179.
  void Set(long long minutes) { FMinutes->store(minutes); }

 private:
  // Atomic, because server threads may read the clock while the test thread sets it.
  std::shared_ptr<std::atomic<long long>> FMinutes = std::make_shared<std::atomic<long long>>(0);
};

// Runs the same timeline twice, with expiry after 60 minutes and with expiry off, on a fresh
// server each time.
TEST_F(TPatientE2ETest, IdleTokenExpiresAtHousekeeping) {
  struct TCase {
    int ExpiryMinutes;
    bool Expires;
  };
  // A negative expiry time switches expiry off.
  for (const auto& c : {TCase{60, true}, TCase{-1, false}}) {
    SCOPED_TRACE(c.ExpiryMinutes);
    e2e::TServerOptions options;
    options.TokenExpirationTime_min = c.ExpiryMinutes;
    StartServer(options);
    // Created at offset 0 before the login, so the token's age counts from the real time. It is
    // destroyed at the end of each pass, which starts the second case without the first one's
    // offset.
    TClockOffset clock;
    const std::string token = Login();
    clock.Set(59);
    // Fires the housekeeping that looks for idle tokens. At 59 minutes the token is still within
    // the limit of 60.
    Timers().Fire(30000);
    ASSERT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);  // in use again at minute 59
    // Minute 120 is 61 minutes after the last use at minute 59, one more than the limit allows.
    clock.Set(59 + 61);
    Timers().Fire(30000);
    const TAnswer answer = Get("/GET/PATIENTS", {}, token);
    if (c.Expires) {
      EXPECT_EQ(answer.Status, 401);
      // The text differs from the one for an unknown token, so the server can still tell an
      // expired token from one it never gave out.
      EXPECT_EQ(answer.Reason, "Token has expired. New login is required");
      ExpectJSONHeaders(answer);
      EXPECT_EQ(Get("/GET/PATIENTS", {}, Login()).Status, 200);
    } else {
      EXPECT_EQ(answer.Status, 200);
    }
    // The next pass calls StartServer again with other options, so this server has to end first.
    StopServer();
  }
}

// Paths and parameter names are matched without regard to case, and a path that fits no route ends
// the connection.
TEST_F(TPatientE2ETest, RoutesAndNames) {
  StartServer();
  const std::string token = Login();
  const auto& patient = Installation().Patients.at(0);

  const TAnswer upper = Get("/GET/PATIENTS", {}, token);
  ASSERT_EQ(upper.Status, 200);
  ExpectJSONHeaders(upper);
  const auto list = nlohmann::json::parse(upper.Body);
  // ASSERT, because the next check indexes the first entry. That check also pins the order: the
  // first patient generated is the first one listed.
  ASSERT_EQ(list["Patients"].size(), Installation().Patients.size());
  EXPECT_EQ(list["Patients"][0]["PatientIDx"], patient.PatientIDx);
  EXPECT_EQ(Get("/get/patients", {}, token).Body, upper.Body);

  const TAnswer one = Get("/GET/PATIENT", {{"PATIENTID", patient.PatientID}}, token);
  ASSERT_EQ(one.Status, 200);
  EXPECT_EQ(nlohmann::json::parse(one.Body)["PatientID"], patient.PatientID);

  // Each path needs a client of its own, since the server closes the connection after this 404.
  // The first path shows that a trailing slash is not ignored.
  for (const std::string path : {"/GET/PATIENTS/", "/get/nothing"}) {
    const std::string upperPath = UpperCase(path);
    e2e::TClient client(Port());
    ASSERT_TRUE(client.Open());
    const TAnswer missing = client.Send("GET", path + "?a=1", {{"API-token", token}});
    EXPECT_EQ(missing.Status, 404);
    // The reason names the path in upper case and without the query string, although it was sent
    // with "?a=1".
    EXPECT_EQ(missing.Reason, "Function not available: " + upperPath);
    EXPECT_TRUE(missing.Body.empty());
    ExpectJSONHeaders(missing, "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  const auto log = LogLines();
  // The log line keeps the path as the client wrote it, while the response text logged with it has
  // the upper-case form.
  EXPECT_EQ(CountContaining(log, "ERROR   : 120 : Request failed (404) : /get/nothing"), 1);
  EXPECT_EQ(CountContaining(log, "ResponseText: Function not available: /GET/NOTHING"), 1);
}

// Sends a table of requests to one server. The rows build on each other: later ones rely on the
// patient and treatments that earlier ones stored, so their order must be kept.
TEST_F(TPatientE2ETest, PatientAndTreatmentRoutes) {
  e2e::TServerOptions options;
  options.RequestsPerSecond = 1000;  // the table is longer than one counting period allows
  StartServer(options);
  const std::string token = Login();
  const auto& known = Installation().Patients.at(0);
  const std::string patient =
      R"({"PatientIDx":"E2E-1","PatientID":"CLINIC-1","FirstName":"J\u00f6rg","LastName":"N\u00e4f","DateOfBirth":"1984.2.29"})";
  struct TCase {
    std::string Path;
    std::string Body;  // empty: GET with Params
    TParamList Params;
    int Status;
    std::string Reason;
    // Stays empty for rows that expect no body, which covers the refusals, the 201 answers and the
    // 204 answers.
    std::string Answer = "";
  };
  // The treatment rows follow two IDs. T1 is added as "First", then posted again as "Renamed",
  // which updates it. T2 may not take the name "Renamed" while T1 has it, is added as "Second",
  // and may not be renamed to "Renamed" later either. The list at the end is therefore "Renamed",
  // "Second", which also shows that the refused posts changed nothing.
  const TCase cases[] = {
      {"/POST/PATIENT", "not json", {}, 400, "JSON content is invalid"},
      {"/POST/PATIENT",
       R"({"PatientIDx":"E2E-1","PatientID":"CLINIC-1","DateOfBirth":"1984.2.29"})",
       {},
       400,
       "Missing parameters: FirstName, LastName"},
      {"/POST/PATIENT",
       R"({"PatientIDx":"E2E-1","PatientID":"CLINIC-1","FirstName":"A","LastName":"B","DateOfBirth":"31.12.1980"})",
       {},
       400,
       "31.12.1980 is not a valid date"},
      {"/POST/PATIENT", patient, {}, 201, "Patient added"},
      {"/POST/PATIENT", patient, {}, 409, "Patient already found in database"},
      {"/GET/PATIENT",
       "",
       {{"patientID", "CLINIC-1"}, {"x", "1"}},
       400,
       "Missing parameter: Expected ('PatientID')"},
      {"/GET/PATIENT", "", {{"patientID", ""}}, 400, "PatientID is not specified"},
      {"/GET/PATIENT",
       "",
       {{"patientID", "NONE"}},
       204,
       "No information found for PatientID: NONE"},
      {"/GET/PATIENT",
       "",
       {{"patientID", "CLINIC-1"}},
       200,
       "",
       "{\"PatientIDx\":\"E2E-1\",\"PatientID\":\"CLINIC-1\",\"FirstName\":\"J\xC3\xB6rg\","
       "\"LastName\":\"N\xC3\xA4"
       "f\",\"DateOfBirth\":\"1984.02.29\"}"},
      {"/POST/TREATMENT",
       R"({"PatientIDx":"E2E-1","TreatmentIDx":"T1","TreatmentName":"First"})",
       {},
       400,
       "Missing parameters: StartDate"},
      {"/POST/TREATMENT",
       R"({"PatientIDx":"NOBODY","TreatmentIDx":"T1","TreatmentName":"First","StartDate":"2024.01.05"})",
       {},
       400,
       "Patient is not found in database"},
      {"/POST/TREATMENT",
       R"({"PatientIDx":"E2E-1","TreatmentIDx":"T1","TreatmentName":"First","StartDate":"2024.01.05"})",
       {},
       201,
       "Treatment added"},
      {"/POST/TREATMENT",
       R"({"PatientIDx":"E2E-1","TreatmentIDx":"T1","TreatmentName":"Renamed","StartDate":"2024.01.05"})",
       {},
       201,
       "Treatment updated"},
      {"/POST/TREATMENT",
       R"({"PatientIDx":"E2E-1","TreatmentIDx":"T2","TreatmentName":"Renamed","StartDate":"2024.01.06"})",
       {},
       409,
       "Treatment already found in database"},
      {"/POST/TREATMENT",
       R"({"PatientIDx":"E2E-1","TreatmentIDx":"T2","TreatmentName":"Second","StartDate":"2024.01.06"})",
       {},
       201,
       "Treatment added"},
      {"/POST/TREATMENT",
       R"({"PatientIDx":"E2E-1","TreatmentIDx":"T2","TreatmentName":"Renamed","StartDate":"2024.01.06"})",
       {},
       409,
       "Treatment already found in database"},
      {"/GET/TREATMENT", "", {}, 400, "Missing parameter: Expected ('PatientIDx')"},
      {"/GET/TREATMENT", "", {{"patientIDx", ""}}, 400, "PatientIDx is not specified"},
      {"/GET/TREATMENT",
       "",
       {{"patientIDx", "NOBODY"}},
       204,
       "No treatments found for PatientIDx: NOBODY"},
      {"/GET/TREATMENT",
       "",
       {{"PatientIDx", "E2E-1"}},
       200,
       "",
       R"({"TreatmentList":["Renamed","Second"]})"},
      {"/GET/TREATMENT",
       "",
       {{"patientIDx", known.PatientIDx}},
       200,
       "",
       nlohmann::ordered_json{{"TreatmentList",
                               [&] {
                                 // Builds the expected list from the generated treatments in their
                                 // stored order. The lambda is called on the spot because the
                                 // value is needed inside the table's initializer.
                                 std::vector<std::string> names;
                                 for (const auto& t : known.Treatments)
                                   names.push_back(t.TreatmentName);
                                 return names;
                               }()}}
           .dump()},
  };
  for (const auto& c : cases) {
    // Path, body and expected reason together identify the row, as many rows share a path.
    SCOPED_TRACE(c.Path + " " + c.Body + " " + c.Reason);
    const TAnswer answer =
        c.Body.empty() ? Get(c.Path, c.Params, token) : Post(c.Path, c.Body, token);
    EXPECT_EQ(answer.Status, c.Status);
    // The standard phrase stands where the route sets no text of its own.
    EXPECT_EQ(answer.Reason, c.Reason.empty() ? "OK" : c.Reason);
    // Compared as text, so member order and spacing count too, not just the values.
    EXPECT_EQ(answer.Body, c.Answer);
    ExpectJSONHeaders(answer);
  }
}

TEST_F(TPatientE2ETest, OngoingPatients) {
  StartServer();
  const std::string token = Login();
  const TAnswer answer = Get("/GET/ONGOINGPATIENTS", {}, token);
  // A generated installation may have no ongoing slide, so the test accepts either outcome but
  // demands the answer that fits the data.
  if (Installation().OngoingSlideIDs.empty()) {
    EXPECT_EQ(answer.Status, 204);
    EXPECT_EQ(answer.Reason, "No ongoing slides found");
    return;
  }
  ASSERT_EQ(answer.Status, 200);
  const auto patients = nlohmann::json::parse(answer.Body)["Patients"];
  // The length is compared with the ongoing slides, not with the number of patients.
  EXPECT_EQ(patients.size(), Installation().OngoingSlideIDs.size());
}

// Holds a lock for the length of one post, counts the attempts in the log, then repeats the post
// with the lock gone.
TEST_F(TPatientE2ETest, BusyDatabaseIsRetriedThen503) {
  e2e::TServerOptions options;
  options.RetryAttempts = 2;
  // A short wait per attempt keeps the test quick, since the lock is not released until the post
  // has given up.
  options.BusyTimeout_ms = 20;
  StartServer(options);
  const std::string token = Login();

  // Another program holds the write lock of the patients file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((DataFolder() / "PatientsDB.fdb").c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take none before its first
  // statement, and the post would go through.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string body =
      R"({"PatientIDx":"B1","PatientID":"B-1","FirstName":"A","LastName":"B","DateOfBirth":"2000.01.01"})";
  const TAnswer busy = Post("/POST/PATIENT", body, token);
  // The lock must be gone before the same patient is posted again at the end.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(busy.Status, 503);
  EXPECT_EQ(busy.Reason, "Database is busy. Please wait a moment and try again");
  ExpectJSONHeaders(busy);
  const auto log = LogLines();
  // Two retries after the first attempt make three attempts, each with its own warning 201. Giving
  // up is logged once, as 202.
  EXPECT_EQ(CountContaining(log, "WARNING : 201 : Request failed: /POST/PATIENT... Retrying"), 3);
  EXPECT_EQ(CountContaining(log, "WARNING : 202 : Database is busy: /POST/PATIENT"), 1);
  // The audit line is written per attempt too, so one post from a client can leave several.
  EXPECT_EQ(CountContaining(AuditLines(), "AUDIT   : 601 : Posting patient"), 3);

  // "Patient added" and not "Patient already found in database" shows that none of the busy
  // attempts stored the patient.
  EXPECT_EQ(Post("/POST/PATIENT", body, token).Reason, "Patient added");
}

// Pins the lines that follow a failed request in the log when values are logged, which is the
// default.
TEST_F(TPatientE2ETest, FailedRequestIsLoggedWithParametersAndBody) {
  StartServer();
  const std::string token = Login();
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open());
  // The post carries both a query string and a body, so that both parts of the log entry are
  // filled. The nested array shows how deeper JSON is indented.
  const TAnswer answer = client.Send("POST", "/POST/PATIENT?source=e2e", {{"API-token", token}},
                                     R"({"PatientIDx":"X","Tags":["a"]})", "application/json");
  EXPECT_EQ(answer.Status, 400);
  const auto log = LogLines();
  auto it = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.find("ERROR   : 120 : Request failed (400) : /POST/PATIENT") != std::string::npos;
  });
  // ASSERT, because the iterator is used for arithmetic below and must not be the end.
  ASSERT_NE(it, log.end());
  // Takes the ten lines after the headline, offsets 1 to 10. The closing brace of the JSON is at
  // offset 11 and is checked on its own.
  const std::vector<std::string> details(it + 1, it + 11);
  EXPECT_EQ(details,
            (std::vector<std::string>{
                "ResponseText: Missing parameters: PatientID, FirstName, LastName, DateOfBirth",
                "Parameters:", "source=e2e", "JSON:", "{", R"(   "PatientIDx" : "X",)",
                R"(   "Tags" : )", "      [", R"(         "a")", "      ]"}));
  EXPECT_EQ(it[11], "}");
}

// The counterpart of the test above with LogRequestValues off: names stay in the log, values are
// replaced by their lengths.
TEST_F(TPatientE2ETest, FailedRequestWithoutValuesLogsOnlyNamesAndLengths) {
  e2e::TServerOptions options;
  options.LogRequestValues = false;
  StartServer(options);
  const std::string token = Login();
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open());
  const TAnswer answer =
      client.Send("POST", "/POST/PATIENT?source=e2e", {{"API-token", token}},
                  R"({"PatientIDx":"X","FirstName":"Evangeline","DateOfBirth":"1988.04.21"})",
                  "application/json");
  EXPECT_EQ(answer.Status, 400);
  const auto log = LogLines();
  auto it = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.find("ERROR   : 120 : Request failed (400) : /POST/PATIENT") != std::string::npos;
  });
  ASSERT_NE(it, log.end());
  // Seven lines this time, as the JSON is written flat with one line per member and no braces.
  const std::vector<std::string> details(it + 1, it + 8);
  // The lengths follow from the request: "e2e" has 3 characters, "X" has 1 and takes the singular,
  // "Evangeline" and "1988.04.21" have 10 each.
  EXPECT_EQ(
      details,
      (std::vector<std::string>{
          "ResponseText: Missing parameters: PatientID, LastName",
          "Parameters:", "source=(3 characters)", "JSON:", R"("PatientIDx" : (text, 1 character))",
          R"("FirstName" : (text, 10 characters))", R"("DateOfBirth" : (text, 10 characters))"}));
  // An empty line ends the entry, so no further member follows the three.
  EXPECT_EQ(it[8], "");
  // The query string is part of the debug request line (400), which is off by default.
  for (const char* value : {"Evangeline", "1988.04.21"})
    EXPECT_EQ(CountContaining(log, value), 0) << value;
}

// Uses an independent client, so a mistake shared by the test client and the server cannot hide.
TEST_F(TPatientE2ETest, CurlLogsInAndReadsPatients) {
  StartServer();
  const std::string base = "https://127.0.0.1:" + std::to_string(Port());
  // The -i option puts the status line and headers into the output, where the checks below look
  // for them. Name and password go into the URL as they are, so they must not contain characters
  // that need escaping there.
  const auto login =
      e2e::RunCurl({"-i", base + "/LOGIN?username=" + UserName() + "&password=" + Password()});
  ASSERT_EQ(login.ExitCode, 0) << login.Output;
  EXPECT_NE(login.Output.find("HTTP/1.1 200 Login successful\r\n"), std::string::npos)
      << login.Output;
  // The body starts after the first empty line; the 4 skips the "\r\n\r\n" itself.
  const std::string body = login.Output.substr(login.Output.find("\r\n\r\n") + 4);
  const std::string token = nlohmann::json::parse(body)["Token"];
  const auto patients = e2e::RunCurl({"-i", "-H", "API-token: " + token, base + "/GET/PATIENTS"});
  EXPECT_NE(patients.Output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << patients.Output;
  EXPECT_NE(patients.Output.find("Content-Type: application/json; charset=utf-8"),
            std::string::npos);
  EXPECT_NE(patients.Output.find("{\"Patients\":["), std::string::npos);
}

// Produces a login, a request with a token and a failed login at log level 4, then searches the
// whole log text for the password and the token.
TEST_F(TPatientE2ETest, NoPasswordOrTokenInTheVerboseLog) {
  e2e::TServerOptions options;
  options.LogLevel = 4;
  StartServer(options);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
  // The wrong password begins with the right one, so the search for the right one below would also
  // find this attempt.
  EXPECT_EQ(Login(UserName(), Password() + "-wrong"), "");
  const std::string log = LogText();
  // Shows that verbose traffic was really written. Without this check the two searches below would
  // pass on a log that holds no traffic at all.
  EXPECT_NE(log.find("VERBOSE  : 500 : "), std::string::npos) << "traffic is logged";
  EXPECT_EQ(log.find(Password()), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

}  // namespace

}  // namespace ovix
