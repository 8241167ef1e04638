#pragma once

// TDataManager is the request frame: it turns an authorized request into database calls and an
// answer. The API manager owns one and calls ProcessRequest on the connection thread of every
// request other than "/LOGIN" that passed the token and rate check.
//
//   ProcessRequest  parses the JSON body once (JsonBody.h), then runs DispatchRequest again at
//                   once while the database answers busy (up to RetryAttempts + 1 times in all)
//                   and logs the outcome: warnings 201/202 for a busy database, error 120 with
//                   detail lines for a failed request.
//   DispatchRequest picks the handler by the upper-cased path from the one dispatch table in
//                   DataManager.cpp and runs it with a TRequestContext; an unknown path is answered
//                   404, a body member of the wrong kind 400, an exception 500.
//   handlers        one class per subject (PatientRequests.h, EmbryoRequests.h,
//                   OutcomeRequests.h, ImageRequests.h), made for one attempt with the context.
//                   Each writes its audit entry, checks its input, answers (Answers.h) and returns
//                   the TDBResult that tells the frame what happened (dbBusy: run me again).
//
// Adding a route: a handler in the class of its subject (same signature as the others) and one
// row in the dispatch table.
//
// Thread safety: ProcessRequest runs on many connection threads at once. The data manager holds
// no per-request state: its fields are only read after construction, except the write lock it
// lends to the POST routes through the context. The audit log serializes its writes; the
// database set may be called from any thread at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DbResult.h"
#include "HttpMessage.h"
#include "Json.h"
#include "Records.h"

namespace ovix {

class IWriteRecorder;
class TAuditLog;
class TOverlayFont;
class TRequestContext;

class TDataManager {
 public:
  using TEmbryoIDData = ovix::TEmbryoIDData;
  using TJSON = ovix::TJSON;
  // A row of the dispatch table: the parsed body (null when there is none or it is not a JSON
  // object), the decoded parameters, the response to fill.
  using THandler = TDBResult (*)(const TRequestContext& AContext, const TJSON* ABody,
                                 const TParamList& AParams, THTTPResponseInfo& AResponse);

  // Audit folder, retry count, LogRequestValues and audit days kept from the configuration.
  TDataManager();
  // For tests and tools: another audit folder and retry count; ALogRequestValues false writes the
  // detail lines of failed requests without the values (FailedRequestDetails).
  TDataManager(const std::string& AAuditFolder, int ARetryAttempts, bool ALogRequestValues = true,
               int AAuditDaysToKeep = 7);
  ~TDataManager();
  TDataManager(const TDataManager&) = delete;
  TDataManager& operator=(const TDataManager&) = delete;

  // Fills the whole answer of one authorized request. AWriteRecorder (may be null) records a
  // POST route's write in the audit events before it is committed (RequestContext.h).
  void ProcessRequest(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse,
                      IWriteRecorder* AWriteRecorder = nullptr);

  // How often a request found the database busy (each warning 201), since construction.
  std::uint64_t BusyRetries() const { return FBusyRetries.load(std::memory_order_relaxed); }

  // Runs the handler of the upper-cased route once; 404 for an unknown route, 400 for a body
  // member of the wrong kind, 500 for any other exception.
  TDBResult DispatchRequest(const std::string& ARoute, const TJSON* ABody,
                            const TParamList& AParams, THTTPResponseInfo& AResponse,
                            IWriteRecorder* AWriteRecorder = nullptr);

  // The detail lines of error 120: "ResponseText: " + the status text; "Parameters:" and one
  // "name=value" line each; "JSON:" and the body pretty-printed. Without AWithValues a parameter
  // reads "name=(9 characters)" and the body is one line per member at any depth, indented three
  // blanks a level, with the kind and length of its value, such as
  //     "FirstName" : (text, 3 characters)
  static std::vector<std::string> FailedRequestDetails(const THTTPRequestInfo& ARequest,
                                                       const std::string& AResponseText,
                                                       const TJSON* ABody, bool AWithValues);

 private:
  std::unique_ptr<TAuditLog> FAuditLog;
  int FRetryAttempts;
  std::atomic<std::uint64_t> FBusyRetries{0};
  bool FLogRequestValues;
  std::shared_ptr<const TOverlayFont> FOverlayFont;  // read once here, shared by all threads
  // Held from the existence check to the end of the write of a POST route.
  std::mutex FWriteLock;
};

}  // namespace ovix
