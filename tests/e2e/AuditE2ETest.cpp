// The audit events through the whole server: one line per answered request with every member in
// its order, no secret in any of them, one chain across parallel requests and day changes, and a
// trail that cannot stop unseen.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "ApiManager.h"
#include "AuditEvents.h"
#include "Clock.h"
#include "DateTime.h"
#include "E2EFixture.h"
#include "TestCertificate.h"
#include "TrailHealth.h"

namespace ovix {

namespace {

namespace fs = std::filesystem;
using TJSON = nlohmann::ordered_json;
using e2e::TAnswer;

// The order counts as well as the names, since this list is compared with the members as they
// stand in the line.
const std::vector<std::string> kMembers = {"time",   "user",    "client", "route", "code", "status",
                                           "reason", "records", "bytes",  "ms",    "prev"};

// The line ends are dropped, and a newline at the end of the file adds no empty last line. The
// hash check of the day change test relies on getting the bare text.
std::vector<std::string> Lines(const fs::path& AFile) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(AFile));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text matches the pattern, where '9' stands for any digit and every other character for
// itself.
bool MatchesDigits(const std::string& AText, const std::string& APattern) {
  // Equal lengths come first, so that one index fits both strings. With the pattern "99:99",
  // "07:30" matches, while "7:30" fails here and "07-30" fails at the colon.
  if (AText.size() != APattern.size()) return false;
  for (std::size_t i = 0; i < AText.size(); ++i)
    if (APattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(AText[i]))
                           : AText[i] != APattern[i])
      return false;
  return true;
}

// The order is that of the text only because TJSON is ordered_json; plain nlohmann::json would
// give the names sorted.
std::vector<std::string> MemberNames(const TJSON& AEvent) {
  std::vector<std::string> names;
  for (auto it = AEvent.begin(); it != AEvent.end(); ++it) names.push_back(it.key());
  return names;
}

// The server runs inside the test process, so the tests can set its clock, read its failure
// counters and capture its standard error. The events themselves are read back from the files on
// disk.
class TAuditE2ETest : public e2e::TE2ETest {
 protected:
  // Done after each test, so that a clock set by a test that an ASSERT ended early does not carry
  // over into the next one.
  void TearDown() override { SetClockSource({}); }

  fs::path EventFolder() const { return Folder() / "audit" / "events"; }
  // The day files, oldest first.
  std::vector<std::string> EventFiles() const {
    std::vector<std::string> files;
    // Before the first event the folder may be missing, and directory_iterator would throw on it.
    if (!fs::is_directory(EventFolder())) return files;
    for (const auto& entry : fs::directory_iterator(EventFolder()))
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    // A directory is listed in no fixed order. The files are named by ISO date, so sorting by name
    // also sorts by day, which the chain check needs.
    std::sort(files.begin(), files.end());
    return files;
  }
  // All files are read again on each call, joined oldest first, so back() is the newest event.
  std::vector<std::string> EventLines() const {
    std::vector<std::string> lines;
    for (const std::string& file : EventFiles())
      for (std::string& line : Lines(file)) lines.push_back(std::move(line));
    return lines;
  }
  // The verifier gets the files in day order because each event refers to the one before it, also
  // across files. Its output is handed back for the failure message.
  bool ChainHolds(std::string& AOutput) const {
    std::ostringstream out;
    const bool intact = VerifyAuditEvents(EventFiles(), out);
    AOutput = out.str();
    return intact;
  }
  // The query must already be encoded, as it is sent as given. A connection that cannot be opened
  // gives status 0, which no HTTP answer has, together with the client's error.
  TAnswer Head(const std::string& APathAndQuery, const std::string& AToken) {
    e2e::TClient client(Port());
    if (!client.Open()) return TAnswer{0, {}, {}, {}, client.Error()};
    return client.Send("HEAD", APathAndQuery, {{"API-token", AToken}});
  }
  const sample::TSamplePatient& Patient() const { return Installation().Patients.at(0); }
  const sample::TSampleEmbryo& Embryo() const {
    return Patient().Treatments.at(0).Slides.at(0).Embryos.at(0);
  }
  std::string Slide() const { return Patient().Treatments.at(0).Slides.at(0).SlideID; }
};

TEST_F(TAuditE2ETest, OneEventPerRequestWithEveryMemberInOrder) {
  e2e::TServerOptions options;
  // Six is enough for the rows that send one request and low enough for the last row to exceed it
  // with seven.
  options.RequestsPerSecond = 6;
  StartServer(options);
  // Filled in by the "login" row and captured by reference, so the rows after it depend on the
  // order of the table.
  std::string token;
  const std::string idx = Patient().PatientIDx, id = Patient().PatientID;
  const std::string embryo = Embryo().EmbryoID;
  std::vector<std::string> treatments;
  for (const auto& treatment : Patient().Treatments) treatments.push_back(treatment.TreatmentName);
  const std::string newPatient =
      R"({"PatientIDx":"AUDIT-IDX-1","PatientID":"AUDIT-1","FirstName":"Ada","LastName":"Berg",)"
      R"("DateOfBirth":"1990.01.02"})";

  // An empty User or Code stands for JSON null in the event, which differs from an empty string or
  // a zero.
  struct TCase {
    const char* Name;
    std::function<TAnswer()> Send;
    int Requests;  // events the row writes; the last one is checked
    std::optional<std::string> User;
    std::string Route;
    std::optional<int> Code;
    int Status;
    std::string Reason;
    // Empty: records is null; else the kinds in their order, each with its values (any order).
    std::vector<std::pair<std::string, std::vector<std::string>>> Records;
  };
  const decltype(TCase::Records) none;
  const TCase cases[] = {
      {"login refused, unknown user",
       [&] {
         // The name is recorded as it was sent, although no such user exists.
         return Get("/LOGIN", {{"username", "mallory"}, {"password", "x1"}});
       },
       1, "mallory", "/LOGIN", std::nullopt, 401, "Unknown user: mallory", none},
      {"login refused, wrong password",
       [&] {
         return Get("/LOGIN", {{"username", UserName()}, {"password", "wrong-pass"}});
       },
       1, UserName(), "/LOGIN", std::nullopt, 401, "Invalid password", none},
      {"login refused, parameters",
       [&] {
         // The parameter is called "user" and not "username", so the event has no user. The
         // lower-case path is recorded in upper case, as in the other rows.
         return Get("/login", {{"user", UserName()}});
       },
       1, std::nullopt, "/LOGIN", std::nullopt, 400,
       "Missing parameter: Expected ('username', 'password)", none},
      {"login",
       [&] {
         const TAnswer answer = Get("/LOGIN", {{"username", UserName()}, {"password", Password()}});
         token = TJSON::parse(answer.Body)["Token"].get<std::string>();
         return answer;
       },
       1, UserName(), "/LOGIN", std::nullopt, 200, "Login successful", none},
      {"read, list",
       [&] {
         // The event names the patient asked for and also each treatment delivered, so the
         // expected values come from the sample data.
         return Get("/GET/TREATMENT", {{"patientIDx", idx}}, token);
       },
       1,
       UserName(),
       "/GET/TREATMENT",
       602,
       200,
       "OK",
       {{"PatientIDx", {idx}}, {"TreatmentName", treatments}}},
      {"read, by patient ID",
       [&] {
         // Asked by PatientID alone, the event also names the PatientIDx found for it, and puts it
         // first. Path and parameter are written in other cases to show that neither matters.
         return Get("/get/patient", {{"PATIENTID", id}}, token);
       },
       1,
       UserName(),
       "/GET/PATIENT",
       601,
       200,
       "OK",
       {{"PatientIDx", {idx}}, {"PatientID", {id}}}},
      {"read, embryo",
       [&] {
         // The request names only the embryo; the slide is added to the event.
         return Get("/GET/EMBRYOFATE", {{"embryoID", embryo}}, token);
       },
       1,
       UserName(),
       "/GET/EMBRYOFATE",
       603,
       200,
       "OK",
       {{"EmbryoID", {embryo}}, {"SlideID", {Slide()}}}},
      {"read, image",
       [&] {
         return Get("/GET/IMAGE", {{"embryoID", embryo}, {"imageRun", "1"}}, token);
       },
       1,
       UserName(),
       "/GET/IMAGE",
       605,
       200,
       "OK",
       {{"EmbryoID", {embryo}}, {"SlideID", {Slide()}}}},
      {"read, no data",
       [&] {
         // A search without a result still records the value that was searched for.
         return Get("/GET/TREATMENT", {{"patientIDx", "nobody"}}, token);
       },
       1,
       UserName(),
       "/GET/TREATMENT",
       602,
       204,
       "No treatments found for PatientIDx: nobody",
       {{"PatientIDx", {"nobody"}}}},
      {"read, bad input",
       [&] {
         // The refused value is recorded as sent, and no SlideID is given for it.
         return Get("/GET/EMBRYOFATE", {{"embryoID", "nonsense"}}, token);
       },
       1,
       UserName(),
       "/GET/EMBRYOFATE",
       603,
       400,
       "EmbryoID is invalid: nonsense",
       {{"EmbryoID", {"nonsense"}}}},
      {"write",
       [&] { return Post("/POST/PATIENT", newPatient, token); },
       1,
       UserName(),
       "/POST/PATIENT",
       601,
       201,
       "Patient added",
       {{"PatientIDx", {"AUDIT-IDX-1"}}, {"PatientID", {"AUDIT-1"}}}},
      {"write refused",
       [&] { return Post("/POST/PATIENT", newPatient, token); },
       1,
       UserName(),
       "/POST/PATIENT",
       601,
       409,
       "Patient already found in database",
       {{"PatientIDx", {"AUDIT-IDX-1"}}, {"PatientID", {"AUDIT-1"}}}},
      {"no token", [&] { return Get("/GET/PATIENTS"); }, 1, std::nullopt, "/GET/PATIENTS", 601, 401,
       "Missing token", none},
      {"unknown token",
       [&] {
         // No user is known for this token, but the event still shows which records the request
         // was after.
         return Get("/GET/EMBRYOFATE", {{"embryoID", embryo}}, "0123456789ABCDEF0123456789ABCDEF");
       },
       1,
       std::nullopt,
       "/GET/EMBRYOFATE",
       603,
       401,
       "Token is not recognized. Ensure a login is performed to obtain a valid token",
       {{"EmbryoID", {embryo}}, {"SlideID", {Slide()}}}},
      {"404", [&] { return Get("/GET/NOSUCHROUTE", {}, token); }, 1, UserName(), "/GET/NOSUCHROUTE",
       std::nullopt, 404, "Function not available: /GET/NOSUCHROUTE", none},
      {"429",
       [&] {
         // Six requests pass and the seventh gets 429. Only the last answer is returned, while all
         // seven must leave an event.
         TAnswer answer;
         for (int i = 0; i < 7; ++i) answer = Get("/GET/SYSTEMINFO", {}, token);
         return answer;
       },
       7, UserName(), "/GET/SYSTEMINFO", 609, 429,
       "Rate limit exceeded. Max 6 requests per second allowed", none},
  };

  std::size_t before = EventLines().size();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Timers().Fire(1000);  // a fresh counting period for every row
    const TAnswer answer = c.Send();
    ASSERT_EQ(answer.Status, c.Status) << answer.Reason;
    // The files are read as soon as the answer is here, without waiting, so an event has to be on
    // disk before its answer reaches the client.
    const std::vector<std::string> lines = EventLines();
    ASSERT_EQ(lines.size(), before + c.Requests);
    before = lines.size();
    const TJSON event = TJSON::parse(lines.back());
    EXPECT_EQ(MemberNames(event), kMembers);
    EXPECT_TRUE(MatchesDigits(event["time"].get<std::string>(), "9999-99-99T99:99:99.999Z"))
        << event["time"];
    EXPECT_EQ(event["user"], c.User ? TJSON(*c.User) : TJSON(nullptr));
    const std::string client = event["client"].get<std::string>();
    EXPECT_TRUE(client.starts_with("127.0.0.1:") && client.size() > 10 &&
                std::all_of(client.begin() + 10, client.end(), ::isdigit))
        << client;
    EXPECT_EQ(event["route"], c.Route);
    EXPECT_EQ(event["code"], c.Code ? TJSON(*c.Code) : TJSON(nullptr));
    EXPECT_EQ(event["status"], c.Status);
    EXPECT_EQ(event["reason"], c.Reason);
    // The event must repeat the reason that the client was sent, not merely a text of the same
    // meaning.
    EXPECT_EQ(event["reason"], answer.Reason);
    if (c.Records.empty()) {
      EXPECT_TRUE(event["records"].is_null()) << event["records"].dump();
    } else {
      ASSERT_TRUE(event["records"].is_object()) << lines.back();
      std::vector<std::string> kinds;
      for (const auto& [kind, values] : c.Records) {
        kinds.push_back(kind);
        const std::set<std::string> expected(values.begin(), values.end());
        // Comparing as sets leaves the order open but would hide repeats: ["A","A"] also becomes a
        // set of one. The size check below catches that.
        EXPECT_EQ(event["records"][kind].get<std::set<std::string>>(), expected) << kind;
        EXPECT_EQ(event["records"][kind].size(), expected.size()) << "each value once";
      }
      // This also fails when the event holds a kind that the row does not list.
      EXPECT_EQ(MemberNames(event["records"]), kinds);
    }
    EXPECT_EQ(event["bytes"], answer.Body.size());
    EXPECT_TRUE(event["ms"].is_number() && event["ms"].get<double>() >= 0);
  }

  // HEAD sends no body, whatever the answer's length.
  Timers().Fire(1000);
  // The same image request answered a GET in the table, so only the method makes the byte count 0.
  const TAnswer head = Head("/GET/IMAGE?embryoID=" + embryo + "&imageRun=1", token);
  ASSERT_EQ(head.Status, 200);
  const TJSON event = TJSON::parse(EventLines().back());
  EXPECT_EQ(event["route"], "/GET/IMAGE");
  EXPECT_EQ(event["bytes"], 0);

  // The chain is checked over the lines of all rows, refused requests included.
  std::string output;
  EXPECT_TRUE(ChainHolds(output)) << output;
  // Setting PEEK in the environment prints the event lines; no check depends on it.
  if (getenv("PEEK"))
    for (auto& l : EventLines()) printf("%s\n", l.c_str());
}

TEST_F(TAuditE2ETest, AnIdleServerRecordsIts503) {
  e2e::TServerOptions options;
  // Without a database no login can be checked, yet the request must leave its event, including
  // the user name sent.
  options.EmptyDataFolder = true;
  StartServer(options);
  const TAnswer answer = Get("/LOGIN", {{"username", UserName()}, {"password", Password()}});
  ASSERT_EQ(answer.Status, 503);
  const std::vector<std::string> lines = EventLines();
  ASSERT_EQ(lines.size(), 1u);
  const TJSON event = TJSON::parse(lines[0]);
  EXPECT_EQ(MemberNames(event), kMembers);
  EXPECT_EQ(event["user"], UserName());
  EXPECT_EQ(event["status"], 503);
  EXPECT_EQ(event["reason"], "No Ovix Database is available");
  // The first event of a new trail has no line before it to hash, so it carries the fixed start
  // value.
  EXPECT_EQ(event["prev"], std::string(AuditChainStart));
}

TEST_F(TAuditE2ETest, NoPasswordOrTokenInAnyEvent) {
  e2e::TServerOptions options;
  options.LogLevel = 4;  // verbose: the most the server ever writes
  // High enough that none of the requests here is answered 429 in place of the status being
  // tested.
  options.RequestsPerSecond = 1000;
  StartServer(options);
  // The wrong password differs from the real one but contains it, so an event that showed the
  // refused attempt would give away both.
  const std::string wrong = "Wr0ng-" + Password();
  ASSERT_EQ(Get("/LOGIN", {{"username", UserName()}, {"password", wrong}}).Status, 401);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  // Here the credentials travel in the request body and not in the query, which is a second way
  // for them to reach an event.
  e2e::TClient form(Port());
  ASSERT_TRUE(form.Open());
  EXPECT_EQ(form.Send("POST", "/LOGIN", {}, "username=" + UserName() + "&password=" + Password(),
                      "application/x-www-form-urlencoded")
                .Status,
            200);
  const std::string current = Login();  // the form login replaced the first token
  EXPECT_EQ(Get("/GET/PATIENTS", {}, current).Status, 200);
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 401);      // the replaced token
  EXPECT_EQ(Get("/GET/" + current, {}, current).Status, 404);  // a token pasted into the path
  // The surplus parameter makes the login fail while the query still carries the real password.
  EXPECT_EQ(Get("/LOGIN", {{"username", UserName()}, {"password", Password()}, {"x", "1"}}).Status,
            400);

  const std::vector<std::string> lines = EventLines();
  // Two tries by query and by form, the second plain login, three requests with tokens or without
  // success, and the surplus parameter make eight. The pasted token is the seventh, hence lines[6]
  // below.
  ASSERT_EQ(lines.size(), 8u);
  for (const std::string& line : lines)
    for (const std::string& secret : {Password(), wrong, token, current})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_EQ(TJSON::parse(lines[6])["route"], "/GET/***");
}

TEST_F(TAuditE2ETest, ParallelRequestsKeepOneChain) {
  e2e::TServerOptions options;
  options.RequestsPerSecond = 100000;
  options.LogLevel = 2;
  options.MaxConnections = 64;  // closed connections may still count while new ones open
  StartServer(options);
  const std::string token = Login();
  const std::string embryo = Embryo().EmbryoID;
  // 8 threads with 25 requests each make 200 events, and the login before them makes 201.
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Held by pointer so that the client can be replaced in the middle of the loop.
      auto client = std::make_unique<e2e::TClient>(Port());
      // A thread that cannot connect just ends; its missing answers then show in the count after
      // the join.
      if (!client->Open()) return;
      for (int i = 0; i < kEach; ++i) {
        // Adding the thread number staggers the routes: in the first round thread 0 asks for the
        // patients, thread 1 for an embryo and thread 2 for the unknown route. Successes and
        // failures so compete for the next place in the chain.
        const std::string target = (i + t) % 3 == 0   ? "/GET/PATIENTS"
                                   : (i + t) % 3 == 1 ? "/GET/EMBRYOFATE?embryoID=" + embryo
                                                      : "/GET/NOSUCHROUTE";
        // Any status counts as answered; 0 means that no answer came.
        if (client->Send("GET", target, {{"API-token", token}}).Status != 0) ++answered;
        if ((i + t) % 3 == 2) {  // the 404 closes its connection; a new one follows
          client = std::make_unique<e2e::TClient>(Port());
          if (!client->Open()) return;
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(EventLines().size(), 1u + kThreads * kEach);
  std::string output;
  // Two events written with the same predecessor would pass the count above but break the chain
  // here.
  EXPECT_TRUE(ChainHolds(output)) << output;
}

TEST_F(TAuditE2ETest, TheDayChangeContinuesTheChain) {
  // The last second of today (UTC) and the first of tomorrow: a day further away would delete
  // today's file as older than the days kept.
  using namespace std::chrono;
  const auto evening = floor<days>(system_clock::now()) + hours{23} + minutes{59} + seconds{59};
  // The clock stands still at this moment, so the times in the events can be compared exactly, to
  // the millisecond.
  SetClockSource([evening] { return evening; });
  StartServer();
  const std::string token = Login();
  ASSERT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
  // 23:59:59 plus two seconds is 00:00:01 of the next day. The server keeps running, so it has to
  // change files by itself.
  SetClockSource([evening] { return evening + seconds{2}; });
  ASSERT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
  SetClockSource({});

  const std::vector<std::string> files = EventFiles();
  ASSERT_EQ(files.size(), 2u);
  // The first 10 characters of an event time are the date, as in "9999-99-99".
  const std::string today = TAuditEvents::EventTime(evening).substr(0, 10);
  const std::string tomorrow = TAuditEvents::EventTime(evening + seconds{2}).substr(0, 10);
  EXPECT_EQ(fs::path(files[0]).filename(), today + ".jsonl");
  EXPECT_EQ(fs::path(files[1]).filename(), tomorrow + ".jsonl");
  const std::vector<std::string> day1 = Lines(files[0]), day2 = Lines(files[1]);
  ASSERT_EQ(day1.size(), 2u);  // the login and the first request
  ASSERT_EQ(day2.size(), 1u);
  EXPECT_EQ(TJSON::parse(day1[1])["time"], today + "T23:59:59.000Z");
  EXPECT_EQ(TJSON::parse(day2[0])["time"], tomorrow + "T00:00:01.000Z");
  // The hash covers the whole last line of the day before, without its newline, so the new file is
  // tied to the old one.
  EXPECT_EQ(TJSON::parse(day2[0])["prev"], Sha256Hex(day1[1]));
  std::string output;
  EXPECT_TRUE(ChainHolds(output)) << output;
}

// Root writes into read-only folders, so the tests make writes fail another way: the events
// folder replaced by a plain file, and a folder in the place of a day file or the log file.
TEST_F(TAuditE2ETest, AnUnwritableTrailIsReportedAndWithAuditRequiredAnswered503) {
  const fs::path events = EventFolder(), away = Folder() / "events.away";
  // Renaming keeps the events already written. With a plain file in the folder's place, opening a
  // day file below it fails with "Not a directory", for root too.
  const auto breakEvents = [&] {
    fs::rename(events, away);
    std::ofstream(events) << "not a folder";
  };
  // The plain file has to go first, since a folder cannot be renamed onto it. The old events are
  // then back in place for the server to continue.
  const auto mendEvents = [&] {
    fs::remove(events);
    fs::rename(away, events);
  };

  // Without AuditRequired the answers go on, and standard error says what is lost.
  StartServer();
  std::string token = Login();
  // Compared as a difference below, so failures counted earlier in the same process do not matter.
  const std::uint64_t lostBefore = TrailFailures(TTrail::AuditEvents);
  breakEvents();
  testing::internal::CaptureStderr();
  const TAnswer served = Get("/GET/PATIENTS", {}, token);
  const TAnswer servedAgain = Get("/GET/PATIENTS", {}, token);
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(served.Status, 200);
  EXPECT_FALSE(served.Body.empty());
  EXPECT_EQ(servedAgain.Status, 200);
  // Joining with "" adds a closing separator, so the check covers the folder and leaves the day
  // file's name open.
  const std::string dayFile = (events / "").string();
  EXPECT_NE(reported.find("OvixPublicAPIApplication: write failed, audit events, " + dayFile),
            std::string::npos)
      << reported;
  EXPECT_NE(reported.find(": Not a directory (entries are lost until it works again)\n"),
            std::string::npos)
      << reported;
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << "one line until it works";
  // Both lost events are counted, although only the first was reported.
  EXPECT_EQ(TrailFailures(TTrail::AuditEvents), lostBefore + 2);
  mendEvents();
  testing::internal::CaptureStderr();
  // The first write that succeeds reports the recovery, without a restart of the server.
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("write works again, audit events"),
            std::string::npos);
  StopServer();

  // With AuditRequired nothing is answered but the 503 until the events can be written again.
  e2e::TServerOptions required;
  required.AuditRequired = true;
  required.RequestsPerSecond = 1000;
  StartServer(required);
  // The token is fetched while the events can still be written, since a login is refused as well
  // once they cannot.
  token = Login();
  ASSERT_FALSE(token.empty());
  breakEvents();
  testing::internal::CaptureStderr();
  // Repeating a path shows that the refusal lasts beyond the first failed write, and the third
  // request that it is not tied to one route.
  for (const char* path : {"/GET/PATIENTS", "/GET/PATIENTS", "/GET/SYSTEMINFO"}) {
    const TAnswer refused = Get(path, {}, token);
    EXPECT_EQ(refused.Status, 503) << path;
    EXPECT_EQ(refused.Reason, "Audit trail not writable") << path;
    EXPECT_TRUE(refused.Body.empty()) << path;
    EXPECT_EQ(refused.Header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(Get("/LOGIN", {{"username", UserName()}, {"password", Password()}}).Status, 503);
  // The text is not needed, but the capture has to be ended: GoogleTest allows only one at a time.
  testing::internal::GetCapturedStderr();
  mendEvents();
  testing::internal::CaptureStderr();
  // The token from before the outage still works, and the answer comes back with its event
  // written.
  const TAnswer again = Get("/GET/PATIENTS", {}, token);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.Status, 200);
  EXPECT_FALSE(again.Body.empty());
  EXPECT_EQ(TJSON::parse(EventLines().back())["status"], 200);

  // The same for the daily audit file (a folder where today's file should be).
  const fs::path auditDay = Folder() / "audit" / (FormatDateISO(DateOf(NowLocal())) + ".log");
  fs::remove(auditDay);
  fs::create_directory(auditDay);
  testing::internal::CaptureStderr();
  // One request is the first to meet the blocked file, the other comes when the failure is already
  // known. Both must get 503, and the first must not give out its data.
  const TAnswer lostAudit = Get("/GET/PATIENTS", {}, token);
  const TAnswer refusedAtEntry = Get("/GET/SYSTEMINFO", {}, token);
  const std::string auditReport = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lostAudit.Status, 503);
  EXPECT_TRUE(lostAudit.Body.empty());
  EXPECT_EQ(refusedAtEntry.Status, 503);
  EXPECT_NE(auditReport.find("write failed, audit file, " + auditDay.string()), std::string::npos)
      << auditReport;
  fs::remove(auditDay);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Get("/GET/SYSTEMINFO", {}, token).Status, 200);
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("write works again, audit file"),
            std::string::npos);

  // The general log is reported too; it does not hold the answers back.
  const fs::path log = Folder() / "general.log";
  fs::remove(log);
  fs::create_directory(log);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("write failed, general log, " + log.string()),
      std::string::npos);
  fs::remove(log);
  testing::internal::CaptureStderr();
  // Removing the folder is not enough: the log counts as writable again after a request has
  // written to it.
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(TrailWritable(TTrail::GeneralLog));

  std::string output;
  // The chain must hold over both server runs and across each outage, so the first event after a
  // failure has to follow the last one that reached the disk.
  EXPECT_TRUE(ChainHolds(output)) << output;
}

}  // namespace

}  // namespace ovix
