// The API manager end to end: real TLS on a loopback port, a generated installation, the
// configuration from an INI file, the general log read back from its file, and the three timers
// fired by hand through the timer seam.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "ApiManager.h"
#include "AuthorizationManager.h"
#include "Clock.h"
#include "Configuration.h"
#include "Database.h"
#include "SampleInstallation.h"
#include "TestInstallation.h"
#include "TestTls.h"

namespace ovix {

namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace {

const std::string kKeyPass = "Self5ign";
const std::string kUserPassword = "Web-Pass1";

// A timer that never runs by itself. The manager sets it up as usual, and a test reads those
// settings or calls Tick in place of waiting.
class TManualTimer : public TTimer {
 public:
  void SetInterval(int AMilliseconds) override { FInterval = AMilliseconds; }
  int Interval() const override { return FInterval; }
  void SetEnabled(bool AEnabled) override { FEnabled = AEnabled; }
  bool Enabled() const override { return FEnabled; }
  // What the main loop does when the period is over.
  void Tick() {
    // A disabled timer ignores the tick, so a test cannot fire a timer that the manager has
    // switched off.
    if (FEnabled) Fire();
  }

 private:
  int FInterval = 1000;
  bool FEnabled = false;
};

// Hands ownership of each timer to the caller and keeps a plain pointer to it, so the entries in
// Timers are valid only as long as the owner keeps the timers.
class TManualTimerFactory : public ITimerFactory {
 public:
  std::unique_ptr<TTimer> CreateTimer() override {
    auto timer = std::make_unique<TManualTimer>();
    Timers.push_back(timer.get());
    return timer;
  }
  std::vector<TManualTimer*> Timers;  // in creation order: retry, counter, housekeeping
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after each match, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The certificate is shared by the whole suite, while the directory, the timers and the manager
// are new for each test. API is declared last and so is destroyed first, before the factory it was
// given and the directory with its files.
class APIManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that TearDownTestSuite can remove the directory at a definite moment and
    // not when the program's static objects are destroyed.
    CertDir = new TTempDir;
    Cert = MakeTestCertificate(CertDir->Path(), "server", kKeyPass);
  }
  static void TearDownTestSuite() {
    delete CertDir;
    CertDir = nullptr;
  }

  void TearDown() override {
    // The manager goes first, while its directory still exists. The INI file name is static and
    // would otherwise carry over into the next test.
    API.reset();
    TConfiguration::SetIniFileName("");
  }

  // Writes the INI and builds the API manager from it; extra lines go into their sections.
  void Build(const std::string& certificateLines = "", const std::string& connectionLines = "",
             int logLevel = 2) {
    // Creates only the empty directory. Without a call of Install there are no database files in
    // it, and the manager starts idle.
    fs::create_directories(DataDir());
    const fs::path ini = Dir.Path() / "OvixPublicAPI.ini";
    std::ofstream out(ini);
    // Port 0 lets the system choose a free port, which Port() reads back. A Port line in
    // connectionLines stands before it and therefore replaces it.
    out << "[Certificate]\n"
        << (certificateLines.empty()
                ? "CertificateFile=" + Cert.CertificateFile + "\nKeyFile=" + Cert.KeyFile +
                      "\nIntermediateCertificateFile=\nSelfSignedKeyPassword=" + kKeyPass + "\n"
                : certificateLines)
        << "[Log]\nLogFile=" << LogFile().string()
        << "\nAuditLogFiles=" << (Dir.Path() / "audit").string() << "\nLogLevel=" << logLevel
        << "\n"
        << "[Database]\nPath=" << DataDir().string() << "\n"
        << "[Connection]\n"
        << connectionLines << "Port=0\n";  // the first key of a name wins
    // The file has to be complete and its name set before the manager is constructed, because the
    // constructor already acts on the configuration.
    out.close();
    TConfiguration::SetIniFileName(ini.string());
    API = std::make_unique<TAPIManager>(Timers);
    API->Listener().BindAddress = "127.0.0.1";
  }

  // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
  void Install() {
    ovix::sample::TSampleInstallation installation;
    std::string error;
    ASSERT_TRUE(ovix::sample::GenerateInstallation(TinySample(DataDir(), kUserPassword),
                                                   installation, error))
        << error;
  }

  fs::path DataDir() const { return Dir.Path() / "data"; }
  fs::path LogFile() const { return Dir.Path() / "log" / "OvixPublicAPI.log"; }
  std::string Log() const { return ReadFile(LogFile()); }
  // The index relies on the order in which the manager creates its timers. Before Build the list
  // is empty and at() throws.
  TManualTimer& RetryTimer() { return *Timers.Timers.at(0); }
  TManualTimer& CounterTimer() { return *Timers.Timers.at(1); }
  TManualTimer& HousekeepingTimer() { return *Timers.Timers.at(2); }
  unsigned short Port() { return API->Listener().LocalPort(); }

  // One request on a connection of its own.
  TTestClient::TResponse Get(const std::string& target, const std::string& token = "") {
    // Open, Send and Receive return an error that is false on success, hence the EXPECT_FALSE
    // around them.
    TTestClient client;
    EXPECT_FALSE(client.Open(Port()));
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::user_agent, "apitest");
    // Without a token the header is left out entirely, which is the case that the server answers
    // with "Missing token".
    if (!token.empty()) req.set("API-token", token);
    EXPECT_FALSE(client.Send(req));
    TTestClient::TResponse res;
    EXPECT_FALSE(client.Receive(res)) << target;
    client.Shutdown();
    return res;
  }

  std::string Login() {
    const auto res = Get("/LOGIN?username=webuser&password=" + kUserPassword);
    EXPECT_EQ(res.result_int(), 200u) << res.reason();
    const std::string body = res.body();
    // The searched text is 9 characters long, so at + 9 is the first character of the token, and
    // 32 characters are taken from there. The result is empty when no token is found, which is why
    // tests check its size.
    const size_t at = body.find("\"Token\":\"");
    return at == std::string::npos ? "" : body.substr(at + 9, 32);
  }

  static TTempDir* CertDir;
  static TTestCertificate Cert;
  TTempDir Dir;
  TManualTimerFactory Timers;
  std::unique_ptr<TAPIManager> API;
};

TTempDir* APIManagerTest::CertDir = nullptr;
TTestCertificate APIManagerTest::Cert;

TEST_F(APIManagerTest, ConstructionReportsMissingFilesAndStartRaisesBeforeTheTimers) {
  const std::string missing = (Dir.Path() / "none").string();
  Build("CertificateFile=" + missing + ".crt\nKeyFile=" + missing +
        ".key\nIntermediateCertificateFile=" + missing + "-ca.crt\nKeyPassword=x\n");
  // Read before Start is called, so these messages come from the construction alone.
  const std::string log = Log();
  EXPECT_NE(log.find("ERROR   : 100 : Certificate file not found: " + missing + ".crt"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR   : 100 : Certificate Key file not found: " + missing + ".key"),
            std::string::npos);
  EXPECT_NE(
      log.find("ERROR   : 100 : Intermediate Certificate file not found: " + missing + "-ca.crt"),
      std::string::npos);
  EXPECT_FALSE(API->Listener().Active());
  ASSERT_EQ(Timers.Timers.size(), 3u);
  // In creation order and in milliseconds: five minutes for the retry, one second for the counter
  // and thirty seconds for housekeeping.
  const int intervals[] = {300000, 1000, 30000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Timers.Timers[i]->Enabled()) << i;
    EXPECT_EQ(Timers.Timers[i]->Interval(), intervals[i]) << i;
  }

  // With the database in place, missing data cannot be the reason why Start fails. The timers
  // still being off afterwards shows that it threw before enabling them.
  Install();
  EXPECT_THROW(API->Start(), std::runtime_error);
  EXPECT_FALSE(API->Listener().Active());
  EXPECT_FALSE(CounterTimer().Enabled());
  EXPECT_FALSE(HousekeepingTimer().Enabled());
  EXPECT_EQ(Log().find("Ovix Public API started..."), std::string::npos);
}

TEST_F(APIManagerTest, PortOutsideTheTCPRangeFailsStart) {
  Install();
  // The value must be refused as it stands. Cut down to 16 bits it would be 70000 - 65536 = 4464,
  // a usable port, and the server would listen there.
  Build("", "Port=70000\n");
  try {
    API->Start();
    // Reached only when Start does not throw, which must count as a failure.
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid Port in the configuration: 70000");
  }
  EXPECT_FALSE(API->Listener().Active());
}

TEST_F(APIManagerTest, IdleAnswers503UntilTheRetryFindsTheFiles) {
  Build();
  // Missing database files do not make Start fail: it returns true, the listener runs, and the
  // retry timer is left on to look again.
  ASSERT_TRUE(API->Start());
  EXPECT_FALSE(API->DatabaseReady());
  EXPECT_TRUE(RetryTimer().Enabled());
  EXPECT_TRUE(CounterTimer().Enabled());
  EXPECT_TRUE(HousekeepingTimer().Enabled());
  EXPECT_NE(Log().find("INFO    : 300 : DB files not found at path: " + DataDir().string() +
                       "/. API is idle"),
            std::string::npos);

  // Neither request carries a token, yet both get 503 and not 401, so the missing database is
  // noticed before any login or token is checked.
  for (const char* target : {"/LOGIN?username=webuser&password=x", "/GET/PATIENTS"}) {
    const auto res = Get(target);
    EXPECT_EQ(res.result_int(), 503u) << target;
    EXPECT_EQ(res.reason(), "No Ovix Database is available") << target;
    EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8") << target;
    EXPECT_EQ(res[http::field::connection], "keep-alive") << target;
    EXPECT_EQ(res.body(), "") << target;
  }
  RetryTimer().Tick();  // still nothing there
  // One message comes from Start and one from the tick.
  EXPECT_EQ(Count(Log(), "DB files not found at path: "), 2u);

  // The files appear while the server is running; the next tick must find them without a restart
  // and then switch its own timer off.
  Install();
  RetryTimer().Tick();
  EXPECT_TRUE(API->DatabaseReady());
  EXPECT_FALSE(RetryTimer().Enabled());
  EXPECT_NE(Log().find("INFO    : 300 : Access to Ovix Database initialized"), std::string::npos);
  const std::string token = Login();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(Get("/get/patients", token).result_int(), 200u);
}

TEST_F(APIManagerTest, RefusalsAreLoggedAndTheTimersDriveRateLimitAndExpiry) {
  Install();
  // Two requests per second, and tokens that expire after zero minutes without use.
  Build("", "RequestsPerSecond=2\nTokenExpirationTime_min=0\n");
  ASSERT_TRUE(API->Start());
  EXPECT_FALSE(RetryTimer().Enabled());

  const auto refused = Get("/Login?username=webuser&password=wrong");
  EXPECT_EQ(refused.result_int(), 401u);
  EXPECT_EQ(refused.reason(), "Invalid password");
  EXPECT_NE(Log().find("ERROR   : 130 : Invalid password"), std::string::npos);
  EXPECT_EQ(Get("/GET/PATIENTS").reason(), "Missing token");
  EXPECT_NE(Log().find("ERROR   : 140 : Missing token"), std::string::npos);

  const std::string token = Login();
  EXPECT_EQ(Get("/GET/PATIENTS", token).result_int(), 200u);
  EXPECT_EQ(Get("/GET/PATIENTS", token).result_int(), 200u);
  // The login does not use up the limit: two requests with the token pass and the third is
  // refused. Since the counter timer runs only by hand, a slow test run cannot reset the count.
  const auto limited = Get("/GET/PATIENTS", token);
  EXPECT_EQ(limited.result_int(), 429u);
  EXPECT_EQ(limited[http::field::content_type], "application/json; charset=utf-8");
  CounterTimer().Tick();
  EXPECT_EQ(Get("/GET/PATIENTS", token).result_int(), 200u);

  // Expiry 0: a token expires at the first run once any time has passed since its last use.
  const TDateTime lastAccess = API->AuthorizationManager().Authorizations().at(0).LastAccess;
  // Waits until the clock has moved past the last access, since no time would have passed
  // otherwise. The loop is bounded, so a clock that stands still cannot hang the test.
  for (int i = 0; i < 1000000 && NowUTC() <= lastAccess; ++i) std::this_thread::yield();
  HousekeepingTimer().Tick();
  const auto expired = Get("/GET/PATIENTS", token);
  EXPECT_EQ(expired.result_int(), 401u);
  EXPECT_EQ(expired.reason(), "Token has expired. New login is required");
}

TEST_F(APIManagerTest, NegativeExpiryKeepsTokensThroughHousekeeping) {
  Install();
  Build("", "TokenExpirationTime_min=-1\n");
  ASSERT_TRUE(API->Start());
  const std::string token = Login();
  // The counterpart of the test before: the same tick that ends a token with expiry 0 must leave
  // it alone with -1.
  HousekeepingTimer().Tick();
  EXPECT_EQ(Get("/GET/PATIENTS", token).result_int(), 200u);
}

TEST_F(APIManagerTest, VerboseLogHoldsTrafficButNoPasswordOrToken) {
  Install();
  // Level 4 adds the traffic lines, the place where a password in the login target or a token in a
  // header could show up.
  Build("", "", 4);
  ASSERT_TRUE(API->Start());
  const std::string token = Login();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(Get("/GET/PATIENTS", token).result_int(), 200u);

  const std::string log = Log();
  EXPECT_EQ(log.find(kUserPassword), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  // Two connections were made, one by Login and one by Get, so four lines each would give eight;
  // at least six are required.
  EXPECT_GE(Count(log, "VERBOSE  : 500 : "), 6u);  // per connection: Stat, Recv, Sent, Stat
  EXPECT_NE(log.find("DEBUG   : 400 : /LOGIN ('apitest')"), std::string::npos);
  EXPECT_NE(log.find("DEBUG   : 400 : Connection closed gracefully by client"), std::string::npos);
  // Both connections come from the same address, and only the first of them is reported.
  EXPECT_EQ(Count(log, "INFO    : 300 : First connect from client: 127.0.0.1"), 1u);
}

TEST_F(APIManagerTest, StopKeepsDatabaseAccessAndTokensForTheNextStart) {
  Install();
  Build();
  bool started = false, stopped = false;
  API->SetOnStarted([&](void*) { started = true; });
  API->SetOnStopped([&](void*) { stopped = true; });
  ASSERT_TRUE(API->Start());
  EXPECT_TRUE(started);
  const std::string token = Login();

  EXPECT_TRUE(API->Stop());
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(API->Listener().Active());
  for (TManualTimer* timer : Timers.Timers) EXPECT_FALSE(timer->Enabled());
  // Stop closes the listener and the timers but leaves the database open, so the second Start does
  // not initialize it again.
  EXPECT_TRUE(API->DatabaseReady());

  ASSERT_TRUE(API->Start());
  // Uses the token from before the stop, without a new login.
  EXPECT_EQ(Get("/GET/PATIENTS", token).result_int(), 200u);
  const std::string log = Log();
  // The log covers both runs: one initialization, two starts and one stop.
  EXPECT_EQ(Count(log, "Access to Ovix Database initialized"), 1u);
  EXPECT_EQ(Count(log, "Ovix Public API started..."), 2u);
  EXPECT_EQ(Count(log, "Ovix Public API stopped..."), 1u);

  // Done here and not left to TearDown, because the next line checks what the manager's end did to
  // the shared database object.
  API.reset();  // frees the database set with it
  EXPECT_FALSE(TOvixDatabase::Instance()->IsInitialized());
  TOvixDatabase::FreeInstance();
}

// A listener that cannot accept any more is an error in the log (which the window shows) and a
// notification (on which the headless program ends).
TEST_F(APIManagerTest, ListenerFailureIsLoggedAndNotified) {
  Install();
  Build();
  // Atomic because the test polls it while the handler may run on another thread. The handler sets
  // reason before it counts, so reason is complete once notified is seen as 1.
  std::atomic<int> notified{0};
  std::string reason;
  API->SetOnListenerFailed([&](const std::string& AReason) {
    reason = AReason;
    ++notified;
  });
  ASSERT_TRUE(API->Start());
  const int fd = ListeningSocketOf(Port());
  ASSERT_GE(fd, 0);
  // Shuts the listening socket down behind the manager's back. On Linux the waiting accept then
  // fails with "Invalid argument", the text expected below.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // Waits at most 1000 * 10 ms = 10 seconds and stops as soon as the handler has run.
  for (int i = 0; i < 1000 && notified == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(notified, 1);
  EXPECT_EQ(reason, "Accepting a connection: Invalid argument");
  EXPECT_EQ(Count(Log(),
                  "ERROR   : 110 : Accepting a connection: Invalid argument; no further "
                  "connections are accepted"),
            1u);
  // Stop and Start listen again.
  API->Stop();
  ASSERT_TRUE(API->Start());
  // A login without parameters is answered with 400; getting any answer at all shows that
  // connections are accepted again.
  EXPECT_EQ(Get("/LOGIN").result_int(), 400u);
}

TEST_F(APIManagerTest, UnusableDatabaseFilesFailStartAndStopARunningRetry) {
  Build();
  ASSERT_TRUE(API->Start());  // idle: no files yet
  // The files have the expected names but no usable content, so the retry gets past looking for
  // them and fails on opening them. Each stream is a temporary that closes at the end of its
  // statement, so the text is written before the tick.
  for (const char* name : {"MainDB.fdb", "PatientsDB.fdb"})
    std::ofstream(DataDir() / name) << "this is not a database file, just text";
  bool stopped = false;
  API->SetOnStopped([&](void*) { stopped = true; });
  // Tick calls the manager directly, so the stop has already happened when it returns and nothing
  // has to be waited for.
  RetryTimer().Tick();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(API->Listener().Active());
  EXPECT_FALSE(RetryTimer().Enabled());
  EXPECT_NE(Log().find("ERROR   : 102 : Unable to access Ovix Database"), std::string::npos);

  // With the bad files present from the beginning, Start reports failure by returning false; it
  // does not throw as it does for missing certificate files.
  EXPECT_FALSE(API->Start());
  EXPECT_FALSE(API->Listener().Active());
  EXPECT_FALSE(CounterTimer().Enabled());
}

}  // namespace

}  // namespace ovix
