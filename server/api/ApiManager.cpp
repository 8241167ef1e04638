#include "ApiManager.h"

#include <clocale>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ApiVocabulary.h"
#include "AuditEvents.h"
#include "AuditLog.h"
#include "AuthorizationManager.h"
#include "Clock.h"
#include "Configuration.h"
#include "DataManager.h"
#include "Database.h"
#include "GeneralLog.h"
#include "LogCodes.h"
#include "Paths.h"
#include "Platform.h"
#include "RequestAudit.h"
#include "RequestContext.h"
#include "RequestParams.h"
#include "Text.h"
#include "TrailHealth.h"

namespace ovix {

namespace {

constexpr int kRetryInterval_ms = 300000;
constexpr int kCounterInterval_ms = 1000;
constexpr int kHousekeepingInterval_ms = 30000;
constexpr std::string_view UnauthenticatedLimitText =
    "Too many requests without a valid token. Try again later";

TLog& Log() { return *TGeneralLog::Instance()->GetLog(); }

// A body made after the request's pass is gone reads the database set piece by piece, as a stream
// of the gate: a restore gives it a while to end, and once the database set was replaced the body
// ends, since its rest would come from other files than its beginning. The stream ends with its
// last piece, or when the listener drops the producer (the client went away).
void GuardBodyProducer(const TDatabaseGate::TPass& ARequestPass, const THTTPRequestInfo& ARequest,
                       THTTPResponseInfo& AResponse) {
  AResponse.BodyProducer = [stream = std::make_shared<TDatabaseGate::TStream>(ARequestPass),
                            path = ARequest.Document, produce = std::move(AResponse.BodyProducer)](
                               std::string& APiece, THTTPResponseInfo& AFailure) {
    const TDatabaseGate::TStream::TPiece piece(*stream);
    if (piece.Entered()) {
      const TBodyStep step = produce(APiece, AFailure);
      if (step != TBodyStep::More) stream->End();
      return step;
    }
    stream->End();
    AFailure.ResponseNo = 503;
    AFailure.ResponseText = "No Ovix Database is available";
    AFailure.ContentType = "application/json";
    AFailure.CharSet = "utf-8";
    Log().LogErrorWithStrings(lcRequestFailed, "Request failed (503) : " + path,
                              {"ResponseText: " + AFailure.ResponseText,
                               "The installation's files were restored while the answer was made"});
    return TBodyStep::Failed;
  };
}

// A trail that failed counts as writable again only where its folder has room: on a full disk a
// file still opens for appending, and only the write fails.
bool HasRoom(const std::string& AFolder) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(PathOf(AFolder), ec);
  return ec || space.available > 0;
}

}  // namespace

// The audit event of one request. It is written once the answer is known, unless a POST route
// wrote it already, before its commit, with the answer that commit gets (RequestContext.h): then
// the trail holds the write before the file does, and a write whose event is lost while an audit
// is required is not committed.
class TAPIManager::TRequestRecord final : public IWriteRecorder {
 public:
  TRequestRecord(TAPIManager& AOwner, const THTTPRequestInfo& ARequest)
      : FOwner(AOwner),
        FRequest(ARequest),
        FStarted(std::chrono::steady_clock::now()),
        FAuditLost(TrailFailures(TTrail::AuditFile)) {}

  bool RecordAnswer(const THTTPResponseInfo& AAnswer) override {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - FStarted)
            .count();
    const std::string user =
        SameText(FRequest.Document, ApiRoute::Login)
            ? ParamValue(FRequest.Params, ApiParam::UserName)
            : FOwner.FAuthorizationManager->UserNameOfToken(FRequest.Header(ApiKey::APIToken));
    FRecorded = FOwner.FAuditEvents->Write(MakeAuditEvent(FRequest, AAnswer, user, ms));
    if (FRecorded) {
      FRecordedStatus = AAnswer.ResponseNo;
      FRecordedText = AAnswer.ResponseText;
    }
    return FRecorded;
  }
  bool AuditRequired() const override { return FOwner.FAuditRequired; }

  // The last event on file is of this answer.
  bool Recorded(const THTTPResponseInfo& AAnswer) const {
    return FRecorded && FRecordedStatus == AAnswer.ResponseNo &&
           FRecordedText == AAnswer.ResponseText;
  }
  // The audit file's failure count at the entry of the request.
  std::uint64_t AuditLost() const { return FAuditLost; }

 private:
  TAPIManager& FOwner;
  const THTTPRequestInfo& FRequest;
  const std::chrono::steady_clock::time_point FStarted;
  const std::uint64_t FAuditLost;
  bool FRecorded = false;
  int FRecordedStatus = 0;
  std::string FRecordedText;
};

TAPIManager::TAPIManager(ITimerFactory& ATimerFactory) {
  // Every number is formatted with to_chars/from_chars, but a library that still asks the C
  // locale must see "." too, whatever the desktop set.
  std::setlocale(LC_NUMERIC, "C");
  TConfiguration& config = *TConfiguration::Instance();

  if (!PathExists(config.CertificateFile()))
    Log().LogError(lcCertificateFile, "Certificate file not found: " + config.CertificateFile());
  if (!PathExists(config.KeyFile()))
    Log().LogError(lcCertificateFile, "Certificate Key file not found: " + config.KeyFile());
  if (config.HasIntermediateCertificate() && !PathExists(config.IntermediateCertificateFile()))
    Log().LogError(lcCertificateFile, "Intermediate Certificate file not found: " +
                                          config.IntermediateCertificateFile());

  FHTTPServer = std::make_unique<THTTPSServer>();
  THTTPSServer& server = *FHTTPServer;
  server.CertificateFile = config.CertificateFile();
  server.KeyFile = config.KeyFile();
  server.IntermediateCertificateFile = config.IntermediateCertificateFile();
  server.GetPassword = [this] { return SSLGetPassword(); };
  server.CipherList = config.TLSCiphers();
  server.TLS13 = config.TLS13();
  server.BindAddress = config.ListenAddress();
  server.Port = static_cast<unsigned short>(config.Port());
  server.MaxConnections = config.MaxConnections();
  server.OnRequest = [this](const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse) {
    HTTPServerCommandGet(ARequest, AResponse);
  };
  server.OnConnect = [this](const std::string& APeerIP) { HTTPServerConnect(APeerIP); };
  server.OnException = [this](bool AGraceful, const std::string& AMessage) {
    HTTPServerException(AGraceful, AMessage);
  };
  server.OnTraffic = [this](const std::string& AText) { TrafficLogString(AText); };
  server.OnListenerFailed = [this](const std::string& AReason) {
    if (FOnListenerFailed) FOnListenerFailed(AReason);
  };
  server.OnAnswered = [this](const std::string& APath, int AStatus, double ASeconds,
                             std::uint64_t ABytes) {
    FMetrics.RecordRequest(APath, AStatus, ASeconds, ABytes);
  };
  server.OnRefused = [this] { FMetrics.RecordRefusedConnection(); };
  FMetrics.SetSampleSource([this] { return MetricsSamples(); });
  server.TrafficWanted = [] { return Log().LogLevel() >= llVerbose; };

  FAuthorizationManager = std::make_unique<TAuthorizationManager>(config.TokenExpirationTime_min(),
                                                                  config.RequestsPerSecond());
  FAuthorizationManager->SetLoginThrottle(
      {config.LoginFailuresAllowed(), config.LoginFailureWindow_min(), config.LoginLockout_s(),
       config.AddressLoginFailuresAllowed(), config.UserLoginFailuresAllowed()});
  FRefusalLimit = std::make_unique<TRefusalLimit>(config.UnauthenticatedRequestsPerSecond(),
                                                  [] { return NowUTC(); });
  FDataManager = std::make_unique<TDataManager>();
  FAuditEvents = std::make_unique<TAuditEvents>(config.AuditEventFiles(), config.AuditDaysToKeep(),
                                                config.AuditKeyFile());
  FAuditRequired = config.AuditRequired();
  FAuditFolder = config.AuditLogFiles();

  const auto makeTimer = [&](int AInterval, void (TAPIManager::*AHandler)()) {
    std::unique_ptr<TTimer> timer = ATimerFactory.CreateTimer();
    timer->SetEnabled(false);
    timer->SetInterval(AInterval);
    timer->SetOnTimer([this, AHandler] { (this->*AHandler)(); });
    return timer;
  };
  FRetryTimer = makeTimer(kRetryInterval_ms, &TAPIManager::RetryTimerTimer);
  FCounterTimer = makeTimer(kCounterInterval_ms, &TAPIManager::CounterTimerTimer);
  FHousekeepingTimer = makeTimer(kHousekeepingInterval_ms, &TAPIManager::HousekeepingTimerTimer);
}

TAPIManager::~TAPIManager() {
  FMetricsServer.reset();
  FHTTPServer->Deactivate();
  FCounterTimer->SetEnabled(false);
  FHousekeepingTimer->SetEnabled(false);
  FHTTPServer.reset();
  RecordSummaries(FRefusalLimit->TakeAll());
  FDataManager.reset();
  FAuditEvents.reset();
  FAuthorizationManager.reset();
  FRetryTimer.reset();
  FCounterTimer.reset();
  FHousekeepingTimer.reset();
  FKnownClients.clear();
  TOvixDatabase::FreeInstance();
  TConfiguration::FreeInstance();
  TGeneralLog::FreeInstance();
}

// Opens the database and sets the state that requests check. Missing files are not an error: the
// result is true, the server runs idle, answers 503 and looks again on the retry timer. Only
// dbError returns false, which makes Start give up and the retry timer stop the server.
bool TAPIManager::InitializeDatabaseAccess(bool AForce) {
  // Without AForce an open database is left alone, so the call can be repeated at no cost; AForce
  // opens it again even then.
  if (FDatabaseReady.load() && !AForce) return true;
  const TConfiguration& config = *TConfiguration::Instance();
  const TDBResult result = TOvixDatabase::Instance()->Initialize(
      config.Path(), config.AltSlidePaths(), config.BusyTimeout_ms());
  if (result == dbOK) {
    FRetryTimer->SetEnabled(false);
    Log().LogInfo(lcLifeCycle, "Access to Ovix Database initialized");
  } else if (result == dbNoData) {
    FRetryTimer->SetEnabled(true);
    Log().LogInfo(lcLifeCycle, "DB files not found at path: " + config.Path() + ". API is idle");
  } else {
    Log().LogError(lcDatabaseUnavailable, "Unable to access Ovix Database");
  }
  // Set only after Initialize has returned, so no request gets past the check while the files are
  // still being opened for the first time. A forced attempt that fails also clears it.
  FDatabaseReady.store(result == dbOK);
  return result != dbError;
}

// Returns false when the database cannot be opened, but throws for an invalid port or a listener
// that cannot start, so callers have to handle both.
bool TAPIManager::Start() {
  if (!InitializeDatabaseAccess(false)) return false;
  // A port outside the TCP range would otherwise be cut to 16 bits and bind somewhere else.
  const int port = TConfiguration::Instance()->Port();
  if (port < 0 || port > 65535)
    throw std::runtime_error("Invalid Port in the configuration: " + std::to_string(port));
  // Comes before the HTTPS port, so that a metrics port that cannot be opened stops the start
  // before any client is served.
  StartMetrics();
  try {
    FHTTPServer->Activate();
  } catch (...) {
    // Undoes StartMetrics: after a failed start no metrics port stays open, and the next Start
    // creates the server afresh.
    FMetricsServer.reset();
    throw;
  }
  // Enabled only once the listener is up, so the failure path above has no timer of these two to
  // switch off.
  FCounterTimer->SetEnabled(true);
  FHousekeepingTimer->SetEnabled(true);
  Log().LogInfo(lcLifeCycle, "Ovix Public API started...");
  if (FOnStarted) FOnStarted(nullptr);
  return true;
}

// Reports failure as false and a log line instead of an exception, so a running server is not
// brought down by a bad file.
bool TAPIManager::ReloadCertificate() {
  try {
    FHTTPServer->ReloadTLS();
  } catch (const std::exception& e) {
    Log().LogError(
        lcCertificateFile,
        std::string("Certificate not reloaded, the previous one stays in use: ") + e.what());
    return false;
  }
  Log().LogInfo(lcLifeCycle, "Certificate reloaded for new connections: " +
                                 TConfiguration::Instance()->CertificateFile());
  return true;
}

bool TAPIManager::Stop() {
  FMetricsServer.reset();
  FHTTPServer->Deactivate();
  // No request is answered any more: what the running seconds counted is complete.
  RecordSummaries(FRefusalLimit->TakeAll());
  FRetryTimer->SetEnabled(false);
  FCounterTimer->SetEnabled(false);
  FHousekeepingTimer->SetEnabled(false);
  Log().LogInfo(lcLifeCycle, "Ovix Public API stopped...");
  if (FOnStopped) FOnStopped(nullptr);
  return true;
}

// The entry of every GET, POST and HEAD request, on its connection thread: every request that
// gets here leaves one audit event, refused and failed ones included.
void TAPIManager::HTTPServerCommandGet(const THTTPRequestInfo& ARequest,
                                       THTTPResponseInfo& AResponse) {
  // A monitor asks every few seconds: its answers would bury the audit trail and tell it nothing.
  if (SameText(ARequest.Document, ApiRoute::Health)) {
    AnswerHealth(ARequest, AResponse);
    return;
  }
  TRequestRecord record(*this, ARequest);
  // False for a refusal beyond the address's limit, which has no record of its own.
  bool recorded = true;
  try {
    recorded = AnswerRequest(ARequest, AResponse, record);
  } catch (...) {
    // The listener answers 500 with the exception's text; the event records that answer.
    THTTPResponseInfo failed = AResponse;
    failed.ResponseNo = 500;
    failed.ResponseText = "Exception: unknown";
    try {
      throw;
    } catch (const std::exception& e) {
      failed.ResponseText = std::string("Exception: ") + e.what();
    } catch (...) {
    }
    failed.ContentBody.clear();
    RecordRequest(failed, record);
    throw;
  }
  if (recorded) RecordRequest(AResponse, record);
}

// The request line of the log and the headers every answer carries unless it replaces them.
void TAPIManager::BeginAnswer(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse) {
  if (Log().LogLevel() >= llDebug) {
    // The request's token, pasted into its path, is kept out of the log as in its traffic.
    const std::string token = ARequest.Header(ApiKey::APIToken);
    Log().LogDebug(lcRequest, ShownInput(MaskSecret(ARequest.Document, token)) + " ('" +
                                  ShownInput(MaskSecret(ARequest.UserAgent, token)) + "')");
  }
  AResponse.ContentType = "application/json";
  AResponse.CharSet = "utf-8";
  AResponse.SetHeader("Connection", "keep-alive");
  AResponse.CloseConnection = false;
}

bool TAPIManager::AnswerRequest(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse,
                                TRequestRecord& ARecord) {
  BeginAnswer(ARequest, AResponse);

  // No data leaves, and nothing is changed, while it could not be recorded.
  if (FAuditRequired && !AuditWritable()) {
    AResponse.ResponseNo = 503;
    AResponse.ResponseText = "Audit trail not writable";
    return true;
  }

  // Held here while a restore replaces the database set; the state seen below is the new one.
  const TDatabaseGate::TPass databasePass(FDatabaseGate);
  const std::string route = UpperCase(ARequest.Document);
  if (!FDatabaseReady.load()) {
    AResponse.ResponseNo = 503;
    AResponse.ResponseText = "No Ovix Database is available";
    return true;
  }
  bool record = true;
  if (route == ApiRoute::Login) {
    if (!FAuthorizationManager->Login(ARequest, AResponse)) {
      // A wrong password is bounded by the login throttle; what was refused without looking at
      // the password (a malformed login, a locked one) costs a guesser nothing but the trail, so
      // only the trail is limited: the answer stays the login's own.
      if (AResponse.ResponseNo == 401 || LimitRefusal(ARequest, AResponse, true))
        Log().LogError(lcLoginRefused, AResponse.ResponseText);
      else
        record = false;
    }
  } else if (FAuthorizationManager->CheckToken(ARequest, AResponse)) {
    FDataManager->ProcessRequest(ARequest, AResponse, &ARecord);
    if (AResponse.BodyProducer) GuardBodyProducer(databasePass, ARequest, AResponse);
  } else {
    // A 429 of the token's own rate came with a valid token: that client is not limited here.
    if (AResponse.ResponseNo == 429 || LimitRefusal(ARequest, AResponse, false))
      Log().LogError(lcTokenRefused, AResponse.ResponseText);
    else
      record = false;
  }
  // The rate counters start afresh every second, so that is when to come back; a refusal that
  // knows a later time has set its own.
  if (AResponse.ResponseNo == 429 && AResponse.Header("Retry-After").empty())
    AResponse.SetHeader("Retry-After", "1");
  return record;
}

bool TAPIManager::LimitRefusal(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse,
                               bool AKeepAnswer) {
  int retryAfter = 0;
  std::vector<TRefusalLimit::TSummary> due;
  const TRefusalLimit::TVerdict verdict = FRefusalLimit->Count(ARequest.RemoteIP, retryAfter, due);
  RecordSummaries(due);
  if (verdict == TRefusalLimit::TVerdict::Within) return true;
  if (!AKeepAnswer) {
    AResponse.ResponseNo = 429;
    AResponse.ResponseText = std::string(UnauthenticatedLimitText);
    AResponse.ContentBody.clear();
    AResponse.SetHeader("Retry-After", std::to_string(retryAfter));
  }
  return verdict == TRefusalLimit::TVerdict::FirstBeyond;
}

void TAPIManager::RecordSummaries(const std::vector<TRefusalLimit::TSummary>& ASummaries) {
  for (const TRefusalLimit::TSummary& summary : ASummaries) {
    TAuditEvent event;
    // Many connections of the address: port 0 stands for all of them.
    event.Client = ClientText(summary.Address, 0);
    event.Status = 429;
    event.Reason = std::string(UnauthenticatedLimitText) + ": " +
                   std::to_string(summary.Unrecorded) + " more refused";
    // A summary the trail cannot take is counted as lost there; it holds nothing back.
    FAuditEvents->Write(event);
  }
}

// Tells a load balancer or monitor whether requests can be served, and nothing else about the
// installation: no token, no audit entry, no rate count.
void TAPIManager::AnswerHealth(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse) {
  BeginAnswer(ARequest, AResponse);
  // The state after a restore that is replacing the database set right now.
  const TDatabaseGate::TPass databasePass(FDatabaseGate);
  // In the order the other routes are refused in: the audit first.
  const bool audited = !FAuditRequired || AuditWritable();
  const bool ready = FDatabaseReady.load();
  AResponse.ResponseNo = audited && ready ? 200 : 503;
  const char* const status = !audited ? ApiHealth::AuditUnavailable
                             : ready  ? ApiHealth::Ready
                                      : ApiHealth::Idle;
  AResponse.ContentBody = nlohmann::ordered_json{{ApiHealth::Status, status}}.dump();
}

// Port 0 switches the metrics off, and a server that is already running is kept. A value outside 0
// to 65535 throws before it could be cut to 16 bits.
void TAPIManager::StartMetrics() {
  const TConfiguration& config = *TConfiguration::Instance();
  const int port = config.MetricsPort();
  if (port == 0 || FMetricsServer) return;
  if (port < 0 || port > 65535)
    throw std::runtime_error("Invalid MetricsPort in the configuration: " + std::to_string(port));
  // Kept in a local until it has started: if Start throws, FMetricsServer stays empty and a later
  // attempt is not mistaken for a running server.
  auto server = std::make_unique<TMetricsServer>(FMetrics);
  server->Start(config.MetricsAddress(), static_cast<unsigned short>(port));
  FMetricsServer = std::move(server);
}

// Reads live objects through pointers, so it may run only between the end of the constructor and
// the release of those objects; the metrics server is reset before them for that reason. The audit
// counter adds up the audit file and the audit events and leaves out the general log.
std::vector<TMetrics::TSample> TAPIManager::MetricsSamples() const {
  return {
      {"ovix_connections_open", "Client connections being served.", "gauge",
       static_cast<double>(FHTTPServer->ConnectionCount())},
      {"ovix_tokens_active", "Tokens issued and not expired.", "gauge",
       static_cast<double>(FAuthorizationManager->ActiveTokenCount())},
      {"ovix_database_busy_retries_total",
       "Requests run again because the database was busy (warning 201).", "counter",
       static_cast<double>(FDataManager->BusyRetries())},
      {"ovix_audit_write_failures_total", "Audit lines and audit events that could not be written.",
       "counter",
       static_cast<double>(TrailFailures(TTrail::AuditFile) + TrailFailures(TTrail::AuditEvents))},
  };
}

void TAPIManager::RecordRequest(THTTPResponseInfo& AResponse, TRequestRecord& ARecord) {
  // A write recorded before its commit, or a commit that failed after it: the event on file is of
  // this answer, and the request's own lines were awaited before it was written.
  if (ARecord.Recorded(AResponse)) return;
  const auto refuse = [&AResponse] {
    AResponse.ResponseNo = 503;
    AResponse.ResponseText = "Audit trail not writable";
    AResponse.ContentType = "application/json";
    AResponse.CharSet = "utf-8";
    AResponse.ContentBody.clear();
    AResponse.BodyProducer = nullptr;
  };
  // A line of the audit file lost while this request ran may be this request's own.
  if (FAuditRequired && TrailFailures(TTrail::AuditFile) != ARecord.AuditLost()) refuse();
  if (!ARecord.RecordAnswer(AResponse) && FAuditRequired) refuse();
}

bool TAPIManager::AuditWritable() {
  const bool file =
      TrailWritable(TTrail::AuditFile) || (ProbeTrail(TTrail::AuditFile) && HasRoom(FAuditFolder));
  const bool events = TrailWritable(TTrail::AuditEvents) ||
                      (FAuditEvents->Probe() && HasRoom(FAuditEvents->Folder()));
  return file && events;
}

void TAPIManager::HTTPServerConnect(const std::string& APeerIP) {
  FMetrics.RecordConnectionOpened();
  bool first = false;
  {
    std::lock_guard lock(FLock);
    bool known = false;
    // Once known is true, the short circuit skips the remaining comparisons.
    for (const std::string& client : FKnownClients) known = known || SameText(client, APeerIP);
    if (!known) {
      FKnownClients.push_back(APeerIP);
      // Decided under the lock together with the insertion, so two simultaneous connections from
      // one address log a single line. Stop does not clear the list, so a restart does not
      // announce the same clients again.
      first = true;
    }
  }
  // Logged outside FLock: this lock is never held together with another.
  if (first) Log().LogInfo(lcLifeCycle, "First connect from client: " + APeerIP);
}

// A client that simply closes is normal and appears only at debug level; anything else is logged
// as an error with its message.
void TAPIManager::HTTPServerException(bool AGraceful, const std::string& AMessage) {
  if (AGraceful)
    Log().LogDebug(lcRequest, "Connection closed gracefully by client");
  else
    Log().LogError(lcConnectionFailure, AMessage);
}

void TAPIManager::TrafficLogString(const std::string& AText) { Log().LogVerbose(lcTraffic, AText); }

std::string TAPIManager::SSLGetPassword() const {
  const TConfiguration& config = *TConfiguration::Instance();
  // The configuration entry decides, not whether the intermediate file exists: with one configured
  // the key uses KeyPassword, otherwise SelfSignedKeyPassword.
  return config.HasIntermediateCertificate() ? config.KeyPassword()
                                             : config.SelfSignedKeyPassword();
}

// Success switches the timer off inside InitializeDatabaseAccess, and files that are still missing
// leave it running. Only files that are there but cannot be opened end in Stop.
void TAPIManager::RetryTimerTimer() {
  if (!InitializeDatabaseAccess(false)) Stop();
}

void TAPIManager::CounterTimerTimer() {
  FAuthorizationManager->ResetRequestCounts();
  RecordSummaries(FRefusalLimit->TakeEnded());
}

// Idle slide databases are looked for on each run, while tokens are expired only if the
// configuration enables it. With 30 seconds between runs, either can happen up to that much after
// its time is reached.
void TAPIManager::HousekeepingTimerTimer() {
  const TConfiguration& config = *TConfiguration::Instance();
  TOvixDatabase::Instance()->CloseIdleSlideDatabases(config.IdleTimeout_min());
  if (config.TokenExpirationEnabled()) FAuthorizationManager->ExpireTokens();
}

}  // namespace ovix
