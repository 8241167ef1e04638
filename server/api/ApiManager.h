#pragma once

// TAPIManager: the spine of the server. It owns the HTTPS listener with its TLS settings, the
// authorization manager, the data manager, three timers and the list of known clients, and it
// decides when the database set is opened.
//
// States:
//   constructed    listener inactive, no timers                 -> Start
//   running, idle  listening, every request answered 503,
//                  counter + housekeeping + retry timers         -> retry finds the files: ready
//                                                                -> retry meets unusable files:
//                                                                stopped
//   running, ready listening, normal pipeline, counter + housekeeping timers
//   stopped        listener inactive, no timers; database set and tokens kept -> Start
// Transitions are made by Start, Stop and RetryTimerTimer, all on the main thread.
//
// Thread-safety: construction, destruction, Start, Stop, InitializeDatabaseAccess and the timer
// handlers run on the main thread (the thread that drives the timer factory's timers). The
// listener's events run on connection threads; they touch only FKnownClients (under FLock),
// FDatabaseReady (atomic), the managers and the refusal limit, which lock what they share, and the
// audit events, which serialize their writes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DatabaseGate.h"
#include "HttpMessage.h"
#include "HttpsServer.h"
#include "Metrics.h"
#include "RefusalLimit.h"
#include "ServerTimer.h"

namespace ovix {

class TAuditEvents;
class TAuthorizationManager;
class TDataManager;

class TAPIManager {
 public:
  using TNotifyEvent = std::function<void(void* ASender)>;

  // Reads the configuration and creates the general log on first use, reports missing
  // certificate files (error 100) and builds everything; nothing listens yet. The timer
  // factory must outlive the manager.
  explicit TAPIManager(ITimerFactory& ATimerFactory);
  // Stops listening and frees everything, then the database set, the configuration and the
  // general log.
  ~TAPIManager();
  TAPIManager(const TAPIManager&) = delete;
  TAPIManager& operator=(const TAPIManager&) = delete;

  // Opens database access if needed and starts listening, and serving the metrics when a
  // MetricsPort is set. False when the database files exist but cannot be opened. Throws
  // std::runtime_error when the listener or the metrics port cannot start (TLS context, pass
  // phrase, busy port); the timers are then not enabled and nothing listens.
  bool Start();
  // Stops listening (metrics included) and every timer; database access and tokens stay.
  // Always true.
  bool Stop();
  // Opens the database set; false only when its files exist but cannot be opened.
  bool InitializeDatabaseAccess(bool AForce);
  // Reads the certificate, key and chain files again for the connections that come next (a
  // renewed certificate without a restart): info 300 when it worked, error 100 with the reason
  // when it did not, and then the files loaded before stay in use. True when it worked.
  bool ReloadCertificate();

  bool DatabaseReady() const { return FDatabaseReady.load(); }
  void SetOnStarted(TNotifyEvent AEvent) { FOnStarted = std::move(AEvent); }
  void SetOnStopped(TNotifyEvent AEvent) { FOnStopped = std::move(AEvent); }
  // Called on the listener's accept thread when the listener cannot accept connections any more
  // (the failure is already logged as error 110); the server then serves nobody new until it is
  // stopped and started again.
  void SetOnListenerFailed(std::function<void(const std::string& AReason)> AEvent) {
    FOnListenerFailed = std::move(AEvent);
  }

  // The listener, for what the configuration does not set: the bind address (tests listen on
  // the loopback address only), the time-outs, and the bound port after Start with port 0.
  THTTPSServer& Listener() { return *FHTTPServer; }
  TAuthorizationManager& AuthorizationManager() { return *FAuthorizationManager; }
  // What the metrics port serves; counts from construction on, served or not.
  const TMetrics& Metrics() const { return FMetrics; }
  // The bound metrics port while it serves (0 otherwise).
  unsigned short MetricsPort() const { return FMetricsServer ? FMetricsServer->LocalPort() : 0; }

  // Every request holds a pass of this gate while it may use the database set; the window's
  // restore closes it while it frees the database set and replaces its files.
  TDatabaseGate& DatabaseGate() { return FDatabaseGate; }

 private:
  class TRequestRecord;
  void HTTPServerCommandGet(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse);
  // The pipeline proper; HTTPServerCommandGet wraps it with the audit event. False when the
  // answer is not to be recorded on its own (a refusal beyond the address's limit).
  bool AnswerRequest(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse,
                     TRequestRecord& ARecord);
  // Counts a refusal for want of a valid token against the address's limit; beyond it the answer
  // becomes 429 unless AKeepAnswer. False when the refusal is neither logged nor recorded on its
  // own.
  bool LimitRefusal(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse,
                    bool AKeepAnswer);
  // One audit event per address and second for the refusals that had no record of their own.
  void RecordSummaries(const std::vector<TRefusalLimit::TSummary>& ASummaries);
  // Writes the audit event of an answered request, unless a write recorded this very answer
  // before its commit. With AuditRequired, an answer whose audit line or event was lost becomes a
  // 503.
  void RecordRequest(THTTPResponseInfo& AResponse, TRequestRecord& ARecord);
  // Both audit trails can be written: none failed, or the failed files can be opened again and
  // their folders have room.
  bool AuditWritable();
  static void BeginAnswer(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse);
  void AnswerHealth(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse);
  void StartMetrics();
  void HTTPServerConnect(const std::string& APeerIP);
  void HTTPServerException(bool AGraceful, const std::string& AMessage);
  void TrafficLogString(const std::string& AText);
  // The values read at scrape time, on the metrics thread.
  std::vector<TMetrics::TSample> MetricsSamples() const;
  std::string SSLGetPassword() const;

  void RetryTimerTimer();
  void CounterTimerTimer();
  void HousekeepingTimerTimer();

  TNotifyEvent FOnStarted;
  TNotifyEvent FOnStopped;
  std::function<void(const std::string&)> FOnListenerFailed;  // set before Start
  std::mutex FLock;                                           // guards FKnownClients
  // The listener holds what the TLS handler and the traffic interceptor did elsewhere: its TLS
  // settings and its traffic event.
  std::unique_ptr<THTTPSServer> FHTTPServer;
  std::unique_ptr<TAuthorizationManager> FAuthorizationManager;
  std::unique_ptr<TDataManager> FDataManager;
  std::unique_ptr<TAuditEvents> FAuditEvents;
  std::unique_ptr<TRefusalLimit> FRefusalLimit;
  bool FAuditRequired = false;
  std::string FAuditFolder;  // of the daily audit files
  std::unique_ptr<TTimer> FRetryTimer;
  std::unique_ptr<TTimer> FCounterTimer;
  std::unique_ptr<TTimer> FHousekeepingTimer;
  std::vector<std::string> FKnownClients;
  std::atomic<bool> FDatabaseReady{false};
  TDatabaseGate FDatabaseGate;
  TMetrics FMetrics;
  // Exists while the metrics are served, from Start to Stop; stopped before anything it reads.
  std::unique_ptr<TMetricsServer> FMetricsServer;
};

}  // namespace ovix
