#pragma once

// End-to-end fixture: the real server (API manager, HTTPS listener, authorization and data
// managers, database set) started on a free loopback port over TLS 1.2, against an installation
// made by the sample generator, with a certificate made on the spot. Each test gets its own
// folder, port, log and audit files, so tests run in parallel and in any order.
//
//   class TMyTest : public e2e::TE2ETest {};
//   TEST_F(TMyTest, Something) {
//     StartServer();                                  // or StartServer(options)
//     const std::string token = Login();              // the generated web user
//     auto answer = Get("/GET/PATIENTS", {}, token);
//     EXPECT_EQ(answer.Status, 200);
//   }
//
// The client side is a small Beast client whose every step is bounded in time, and curl for the
// checks that must hold for a client the project did not write.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HttpMessage.h"
#include "SampleInstallation.h"
#include "ServerTimer.h"

namespace ovix {

class TAPIManager;

namespace e2e {

// "a=1&b=x%20y": names and values percent-encoded.
std::string EncodeQuery(const TParamList& params);

struct TAnswer {
  int Status = 0;      // 0 when no answer arrived
  std::string Reason;  // the reason phrase of the status line
  THeaderList Headers;
  std::string Body;
  std::string Error;  // what went wrong on the wire, empty when the answer arrived

  std::string Header(std::string_view name) const;
};

struct TClientTLS {
  int MinVersion = 0x0303;  // TLS 1.2
  int MaxVersion = 0x0303;
  std::string Ciphers = "AES128-GCM-SHA256";
};

// One client connection (keep-alive: requests go one after the other on it). Every step waits
// at most Timeout, so a server that does not answer fails the test instead of hanging it.
class TClient {
 public:
  explicit TClient(unsigned short port, TClientTLS tls = {});
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // Connects and shakes hands; false with Error() set when the server refuses.
  bool Open();
  TAnswer Send(const std::string& method, const std::string& target,
               const THeaderList& headers = {}, const std::string& body = {},
               const std::string& contentType = {});
  // True when the server has closed the connection (read gives end of stream or an error).
  bool ClosedByServer();
  const std::string& Error() const { return FError; }

  std::chrono::milliseconds Timeout{10'000};
  // The local address the connection comes from ("127.0.0.2": another client of the loopback
  // network); empty: the system's choice.
  std::string SourceAddress;
  // The socket's receive buffer, set before it connects; 0: the system's. A small one keeps a
  // long answer waiting at the server for as long as the client does not read.
  int ReceiveBufferBytes = 0;
  // Called by Send once the head of an answer has arrived and before its body is read: a client
  // that takes its time. Send then returns the head's status even when the body does not arrive
  // whole, with Error set and the body as far as it came.
  std::function<void(const TAnswer& AHead)> AfterHead;

 private:
  class TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::string FError;
};

struct TCurlResult {
  int ExitCode = -1;
  std::string Output;  // with -i: status line, headers, blank line, body
};
// Runs curl with the given arguments after the TLS 1.2 / cipher options every client of the
// server needs (and -k for the self-signed certificate).
TCurlResult RunCurl(const std::vector<std::string>& arguments);

struct TServerOptions {
  int RetryAttempts = 3;
  int BusyTimeout_ms = 10000;
  int RequestsPerSecond = 10;
  int TokenExpirationTime_min = 60;
  int MaxConnections = 10;
  int LogLevel = 3;              // debug
  bool LogRequestValues = true;  // [Log] LogRequestValues
  bool EmptyDataFolder = false;  // start with no database files (the API is idle)
  // Web users besides UserName(), with the same password.
  std::vector<std::string> MoreWebUserNames;
  // Further "Key=value" lines, each ending in "\n", at the end of section "Connection".
  std::string ExtraConnectionSettings;
  bool AuditRequired = false;
  // Further INI lines, appended with their section lines ("[Certificate]\nTLS13=1\n"); the
  // first occurrence of a key wins, so only keys the fixture does not write belong here.
  std::string ExtraIni;
  // Called after construction, before Start: listener settings the INI file has no key for
  // (time-outs, limits).
  std::function<void(TAPIManager&)> BeforeStart;
  ovix::sample::TSampleOptions Sample = SmallSample();

  static ovix::sample::TSampleOptions SmallSample();
};

// Timers that fire only when the test says so, so that periods (the rate limit's second, the
// five-minute retry) are steps of the test, not waits.
class TManualTimerFactory : public ITimerFactory {
 public:
  std::unique_ptr<TTimer> CreateTimer() override;
  // Fires every enabled timer of that interval once, on the calling (main) thread; returns how
  // many fired.
  int Fire(int AIntervalMilliseconds);
  // Whether a timer of that interval exists and is enabled.
  bool Enabled(int AIntervalMilliseconds) const;

 private:
  class TManualTimer;
  std::vector<TManualTimer*> FTimers;  // owned by the API manager; they unregister themselves
};

class TE2ETest : public ::testing::Test {
 protected:
  TE2ETest();
  ~TE2ETest() override;

  // Generates the installation, the certificate and the INI file, builds the API manager and
  // starts it on a free port of 127.0.0.1; fails the test when Start does.
  void StartServer(const TServerOptions& options = {});
  // Stops and destroys the server (also done at the end of the test); StartServer may follow.
  void StopServer();

  // The generated web user with its password.
  const std::string& UserName() const { return FUserName; }
  const std::string& Password() const { return FPassword; }
  unsigned short Port() const { return FPort; }
  TAPIManager& Manager() { return *FManager; }
  // The main thread's timers: Timers().Fire(1000) ends the rate limit's counting period,
  // Fire(30000) runs the housekeeping, Fire(300000) the retry of the database files.
  TManualTimerFactory& Timers() { return FTimers; }
  const ovix::sample::TSampleInstallation& Installation() const { return FInstallation; }
  const std::filesystem::path& Folder() const { return FFolder; }
  // The server's self-signed certificate (PEM), valid for localhost and 127.0.0.1: what a
  // client that checks the server has to trust.
  const std::string& CertificateFile() const { return FCertificateFile; }
  std::filesystem::path DataFolder() const { return FFolder / "data"; }

  // One request on a fresh connection; token "" sends no "API-token" header.
  TAnswer Get(const std::string& path, const TParamList& params = {},
              const std::string& token = "");
  TAnswer Post(const std::string& path, const std::string& body, const std::string& token);
  // Logs in as the generated web user (or the given one); "" when refused.
  std::string Login();
  std::string Login(const std::string& user, const std::string& password);

  std::string LogText() const;
  std::vector<std::string> LogLines() const;
  std::vector<std::string> AuditLines() const;

 private:
  std::filesystem::path FFolder;
  TManualTimerFactory FTimers;  // outlives the manager
  std::unique_ptr<TAPIManager> FManager;
  ovix::sample::TSampleInstallation FInstallation;
  std::string FUserName = "webuser";
  std::string FPassword;
  std::string FCertificateFile;
  unsigned short FPort = 0;
};

// Lines containing the text.
int CountContaining(const std::vector<std::string>& lines, const std::string& text);

}  // namespace e2e

}  // namespace ovix
