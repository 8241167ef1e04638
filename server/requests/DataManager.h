#pragma once

// TDataManager turns an authorized request into database calls and an answer. The API manager
// owns one and calls ProcessRequest on the connection thread of every request other than
// "/LOGIN" that passed the token and rate check.
//
// The frame around every handler:
//   ProcessRequest  parses the JSON body once, then runs DispatchRequest again at once while the
//                   database answers busy (up to RetryAttempts + 1 times in all) and logs the
//                   outcome: warnings 201/202 for a busy database, error 120 with detail lines for
//                   a failed request.
//   DispatchRequest picks the handler by the upper-cased path from the dispatch table in
//                   DataManager.cpp; an unknown path is answered 404, an exception 500.
//   handlers        write their audit entry, check their input and answer; each returns the
//                   TDBResult that tells the frame what happened (dbBusy: run me again).
//
// Adding a route: declare its handler below (same signature as the others) and add one row to
// the dispatch table in DataManager.cpp. Keep the handlers of one subject in one file.
//
// Thread safety: ProcessRequest runs on many connection threads at once. The data manager holds
// no per-request state: its fields are only read after construction, the audit log serializes
// its writes and the database set serializes every call. The one lock of its own, FWriteLock,
// makes the existence check and the write of a POST route one step, so that two identical posts
// arriving together cannot both add; it is only ever taken before the database lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "DateTime.h"
#include "DbResult.h"
#include "HttpMessage.h"
#include "Records.h"

namespace ovix {

class TAuditLog;
class TOverlayFont;

class TDataManager {
 public:
  using TEmbryoIDData = ovix::TEmbryoIDData;
  using TJSON = nlohmann::ordered_json;
  // Every handler: the parsed body (null when there is none or it is not a JSON object), the
  // decoded parameters, the response to fill.
  using THandler = TDBResult (TDataManager::*)(const TJSON* ABody, const TParamList& AParams,
                                               THTTPResponseInfo& AResponse);

  // Audit folder, retry count, LogRequestValues and audit days kept from the configuration.
  TDataManager();
  // For tests and tools: another audit folder and retry count; ALogRequestValues false writes the
  // detail lines of failed requests without the values (FailedRequestDetails).
  TDataManager(const std::string& AAuditFolder, int ARetryAttempts, bool ALogRequestValues = true,
               int AAuditDaysToKeep = 7);
  ~TDataManager();
  TDataManager(const TDataManager&) = delete;
  TDataManager& operator=(const TDataManager&) = delete;

  // Fills the whole answer of one authorized request.
  void ProcessRequest(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse);

  // How often a request found the database busy (each warning 201), since construction.
  std::uint64_t BusyRetries() const { return FBusyRetries.load(std::memory_order_relaxed); }

  // Runs the handler of the upper-cased route once; 404 for an unknown route, 500 for an
  // exception.
  TDBResult DispatchRequest(const std::string& ARoute, const TJSON* ABody,
                            const TParamList& AParams, THTTPResponseInfo& AResponse);

  // ---- Answers ----
  // Sets the status; the status text only when AText is not empty (else the standard phrase).
  // Drops any content: these answers have an empty body. Returns AResult unchanged.
  static TDBResult SetAnswer(THTTPResponseInfo& AResponse, TDBResult AResult, int AStatus,
                             const std::string& AText);
  // The answer to a failed database call: dbNoData 204 with ANoDataText, dbBusy 503 (and the frame
  // runs the request again), anything else 500 with AErrorText. Returns AResult unchanged.
  static TDBResult SetDBFailureAnswer(THTTPResponseInfo& AResponse, TDBResult AResult,
                                      const std::string& ANoDataText,
                                      const std::string& AErrorText);
  // 200 with the object as compact UTF-8 JSON.
  static TDBResult SetJSONAnswer(THTTPResponseInfo& AResponse, const TJSON& AObject);
  // "Missing parameters: " + the names whose flag is set, in the given order, joined by ", ";
  // empty when nothing is missing.
  static std::string MissingMembersMessage(
      const std::vector<std::pair<std::string_view, bool>>& AMembers);

  // ---- Parameters (each answers 400 itself and returns dbError when the input is not usable) --
  static TDBResult GetPatientIDxParam(const TParamList& AParams, THTTPResponseInfo& AResponse,
                                      std::string& APatientIDx);
  static TDBResult GetPatientAndTreatmentParams(const TParamList& AParams,
                                                THTTPResponseInfo& AResponse,
                                                std::string& APatientIDx,
                                                std::string& ATreatmentName);
  static TDBResult GetEmbryoIDParam(const TParamList& AParams, THTTPResponseInfo& AResponse,
                                    TEmbryoIDData& AEmbryo);
  // The input date rule: a date text of a request, or 400 "<text> is not a valid date".
  static TDBResult GetInputDate(const std::string& AText, THTTPResponseInfo& AResponse,
                                TDateTime& ADate);

  // ---- Small helpers ----
  // Hours from the fertilization to the time, to one decimal: the difference is taken as a
  // single-precision number of hours and its tenths are rounded half to even, as the installation's
  // own software shows these times.
  static double HoursSinceFertilization(TDateTime AFertilizationTime, TDateTime ATime);
  // The body as a JSON object; nullopt when there is no body, it is not valid UTF-8 JSON, it is not
  // an object or it is nested deeper than MaxJSONDepth. The first member of a repeated name counts.
  static std::optional<TJSON> ParseJSONBody(const THTTPRequestInfo& ARequest);
  static constexpr int MaxJSONDepth = 256;
  // The detail lines of error 120: "ResponseText: " + the status text; "Parameters:" and one
  // "name=value" line each; "JSON:" and the body pretty-printed. Without AWithValues a parameter
  // reads "name=(9 characters)" and the body is one line per member at any depth, indented three
  // blanks a level, with the kind and length of its value, such as
  //     "FirstName" : (text, 3 characters)
  static std::vector<std::string> FailedRequestDetails(const THTTPRequestInfo& ARequest,
                                                       const std::string& AResponseText,
                                                       const TJSON* ABody, bool AWithValues);
  // The text of a member: a string's content, a number's digits, "true"/"false"; "" when absent
  // or null. An object or array member throws (answered 500 by the frame).
  static std::string JSONText(const TJSON& AObject, const std::string& AKey);
  // A number member as double; NaN when absent or null. Any other kind throws.
  static double JSONFloat(const TJSON& AObject, const std::string& AKey);
  // The compact JSON text of the object, UTF-8 (invalid UTF-8 in stored texts becomes U+FFFD).
  static std::string JSONToStream(const TJSON& AObject);

  // ---- Patients and treatments (PatientRequests.cpp) ----
  TDBResult HandlePostPatient(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);
  TDBResult HandleGetPatient(const TJSON* ABody, const TParamList& AParams,
                             THTTPResponseInfo& AResponse);
  TDBResult HandleGetPatients(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);
  TDBResult HandleGetOngoingPatients(const TJSON* ABody, const TParamList& AParams,
                                     THTTPResponseInfo& AResponse);
  TDBResult HandlePostTreatment(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetTreatment(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);

  // ---- Embryos (EmbryoRequests.cpp) ----
  TDBResult HandleGetEmbryoID(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);
  TDBResult HandleGetFertilizationTime(const TJSON* ABody, const TParamList& AParams,
                                       THTTPResponseInfo& AResponse);
  TDBResult HandleGetAnnotation(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetEvaluation(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetEmbryoFate(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetEmbryoDetails(const TJSON* ABody, const TParamList& AParams,
                                   THTTPResponseInfo& AResponse);
  TDBResult HandleGetEmbryoData(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetOxaScore(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);

  // ---- Outcomes, barcodes, system, transfers (OutcomeRequests.cpp) ----
  TDBResult HandlePostOutcome(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);
  TDBResult HandleGetBarcodeInfo(const TJSON* ABody, const TParamList& AParams,
                                 THTTPResponseInfo& AResponse);
  TDBResult HandleGetSystemInfo(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetTransfers(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);
  TDBResult HandleGetTransferInfo(const TJSON* ABody, const TParamList& AParams,
                                  THTTPResponseInfo& AResponse);

  // ---- Images (server/images/ImageRequests.cpp) ----
  TDBResult HandleGetImage(const TJSON* ABody, const TParamList& AParams,
                           THTTPResponseInfo& AResponse);
  TDBResult HandleGetLastImage(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);
  TDBResult HandleGetAllImages(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);
  TDBResult HandleGetImageTime(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);
  TDBResult HandleGetImageRuns(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);

 private:
  // The embryo builders answer their own failures and return the result; on dbOK the value is
  // set. Shared by the single-embryo routes and "/GET/EMBRYODATA".
  using TEmbryoIDList = std::vector<TEmbryoIDData>;
  static TDBResult CollectEmbryoIDs(const std::string& APatientIDx,
                                    const std::string& ATreatmentName, TEmbryoIDList& AEmbryos,
                                    THTTPResponseInfo& AResponse);
  static TDBResult BuildEmbryoIDList(const std::string& APatientIDx,
                                     const std::string& ATreatmentName, TJSON& AObject,
                                     THTTPResponseInfo& AResponse);
  static TDBResult BuildFertilizationTime(const TEmbryoIDData& AEmbryo, TJSON& AObject,
                                          THTTPResponseInfo& AResponse);
  static TDBResult BuildAnnotationArray(const TEmbryoIDData& AEmbryo,
                                        const std::string& AAnnotationName, TJSON& AArray,
                                        THTTPResponseInfo& AResponse);
  static TDBResult BuildAnnotationList(const TEmbryoIDData& AEmbryo,
                                       const std::string& AAnnotationName, TJSON& AObject,
                                       THTTPResponseInfo& AResponse);
  static TDBResult BuildEvaluation(const TEmbryoIDData& AEmbryo, TJSON& AObject,
                                   THTTPResponseInfo& AResponse);
  static TDBResult BuildEmbryoFate(const TEmbryoIDData& AEmbryo, TJSON& AObject,
                                   THTTPResponseInfo& AResponse);
  static TDBResult BuildEmbryoDetails(const TEmbryoIDData& AEmbryo, TJSON& AObject,
                                      THTTPResponseInfo& AResponse);
  // The routes that answer one object about one embryo: the embryo parameter, the builder, the
  // JSON answer.
  using TEmbryoBuilder = TDBResult (*)(const TEmbryoIDData&, TJSON&, THTTPResponseInfo&);
  static TDBResult AnswerForEmbryo(const TParamList& AParams, THTTPResponseInfo& AResponse,
                                   TEmbryoBuilder ABuild);

  // One audit line of the request; every attempt of a retried request writes its own.
  void Audit(int ACode, const std::string& AText);
  TDBResult UpdateTreatment(const TTreatmentInfo& ATreatment, const std::string& AOldName,
                            THTTPResponseInfo& AResponse);
  TDBResult AddTreatment(const TTreatmentInfo& ATreatment, THTTPResponseInfo& AResponse);

  // The picture of "/GET/IMAGE" and "/GET/IMAGETIME" by run or by hours after fertilization,
  // with the fertilization time; answers its own failures.
  TDBResult FindImage(const TParamList& AParams, THTTPResponseInfo& AResponse, TImageData& AImage,
                      TDateTime& AFertilizationTime);
  // A focal plane step (1: the next plane above the central one) as the well's focal value.
  TDBResult ResolveFocalPlane(const std::string& ASlideID, int AWell, int AStep, int& AFocal);
  // Hours after fertilization drawn into the picture, which is encoded again; throws with the
  // decoder's message when the picture cannot be decoded.
  void DrawImageOverlay(TImageData& AImage, TDateTime AFertilizationTime);

  std::unique_ptr<TAuditLog> FAuditLog;
  int FRetryAttempts;
  std::atomic<std::uint64_t> FBusyRetries{0};
  bool FLogRequestValues;
  std::shared_ptr<const TOverlayFont> FOverlayFont;  // read once here, shared by all threads
  // Held from the existence check to the end of the write of a POST route.
  std::mutex FWriteLock;
};

}  // namespace ovix
