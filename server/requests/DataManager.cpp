#include "DataManager.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "Answers.h"
#include "ApiVocabulary.h"
#include "AuditLog.h"
#include "Configuration.h"
#include "Database.h"
#include "DatabaseFile.h"
#include "EmbryoRequests.h"
#include "GeneralLog.h"
#include "ImageRequests.h"
#include "JsonBody.h"
#include "LogCodes.h"
#include "OutcomeRequests.h"
#include "PatientRequests.h"
#include "PrettyPrinter.h"
#include "RequestContext.h"
#include "Text.h"

namespace ovix {

namespace {

// The subject class of a handler, from the type of its member pointer.
template <class TMember>
struct TSubjectOf;
template <class TSubject>
struct TSubjectOf<TDBResult (TSubject::*)(const TJSON*, const TParamList&, THTTPResponseInfo&)> {
  using Type = TSubject;
};

// A handler of a subject class as a row of the one dispatch table: the object is made for this
// attempt with its context and lives as long as the handler runs.
template <auto AHandler>
TDBResult Run(const TRequestContext& AContext, const TJSON* ABody, const TParamList& AParams,
              THTTPResponseInfo& AResponse) {
  using TSubject = typename TSubjectOf<decltype(AHandler)>::Type;
  return (TSubject(AContext).*AHandler)(ABody, AParams, AResponse);
}

// The dispatch table: one row per route, compared with the upper-cased path in this order (each
// comparison is exact, so the order decides nothing).
struct TRoute {
  std::string_view Route;
  TDataManager::THandler Handler;
};

const TRoute kDispatchTable[] = {
    {ApiRoute::PostPatient, Run<&TPatientRequests::HandlePostPatient>},
    {ApiRoute::GetPatient, Run<&TPatientRequests::HandleGetPatient>},
    {ApiRoute::GetPatients, Run<&TPatientRequests::HandleGetPatients>},
    {ApiRoute::GetOngoingPatients, Run<&TPatientRequests::HandleGetOngoingPatients>},
    {ApiRoute::PostTreatment, Run<&TPatientRequests::HandlePostTreatment>},
    {ApiRoute::GetTreatment, Run<&TPatientRequests::HandleGetTreatment>},
    {ApiRoute::GetEmbryoID, Run<&TEmbryoRequests::HandleGetEmbryoID>},
    {ApiRoute::GetFertilizationTime, Run<&TEmbryoRequests::HandleGetFertilizationTime>},
    {ApiRoute::GetImage, Run<&TImageRequests::HandleGetImage>},
    {ApiRoute::GetLastImage, Run<&TImageRequests::HandleGetLastImage>},
    {ApiRoute::GetAllImages, Run<&TImageRequests::HandleGetAllImages>},
    {ApiRoute::GetImageTime, Run<&TImageRequests::HandleGetImageTime>},
    {ApiRoute::GetImageRuns, Run<&TImageRequests::HandleGetImageRuns>},
    {ApiRoute::GetAnnotation, Run<&TEmbryoRequests::HandleGetAnnotation>},
    {ApiRoute::GetEvaluation, Run<&TEmbryoRequests::HandleGetEvaluation>},
    {ApiRoute::GetEmbryoFate, Run<&TEmbryoRequests::HandleGetEmbryoFate>},
    {ApiRoute::GetEmbryoDetails, Run<&TEmbryoRequests::HandleGetEmbryoDetails>},
    {ApiRoute::GetEmbryoData, Run<&TEmbryoRequests::HandleGetEmbryoData>},
    {ApiRoute::GetOxaScore, Run<&TEmbryoRequests::HandleGetOxaScore>},
    {ApiRoute::PostOutcome, Run<&TOutcomeRequests::HandlePostOutcome>},
    {ApiRoute::GetBarcodeInfo, Run<&TOutcomeRequests::HandleGetBarcodeInfo>},
    {ApiRoute::GetSystemInfo, Run<&TOutcomeRequests::HandleGetSystemInfo>},
    {ApiRoute::GetTransfers, Run<&TOutcomeRequests::HandleGetTransfers>},
    {ApiRoute::GetTransferInfo, Run<&TOutcomeRequests::HandleGetTransferInfo>},
};

TLog& GeneralLog() { return *TGeneralLog::Instance()->GetLog(); }

// The body as the error lines show it: every name and text value cut as request input is.
TDataManager::TJSON ShownJSON(const TDataManager::TJSON& AValue) {
  using TJSON = TDataManager::TJSON;
  if (AValue.is_string()) return ShownInput(AValue.get_ref<const std::string&>());
  if (AValue.is_array()) {
    TJSON shown = TJSON::array();
    for (const TJSON& item : AValue) shown.push_back(ShownJSON(item));
    return shown;
  }
  if (AValue.is_object()) {
    TJSON shown = TJSON::object();
    for (const auto& [key, item] : AValue.items()) shown[ShownInput(key)] = ShownJSON(item);
    return shown;
  }
  return AValue;
}

std::vector<std::string> MaskedLines(std::vector<std::string> ALines, const std::string& ASecret) {
  for (std::string& line : ALines) line = MaskSecret(std::move(line), ASecret);
  return ALines;
}

// The answer to a handler that threw; a picture route may have set its own content type already.
TDBResult SetExceptionAnswer(THTTPResponseInfo& AResponse, int AStatus, const std::string& AText) {
  AResponse.ContentType = ApiContent::JSON;
  AResponse.CharSet = ApiContent::CharSetUTF8;
  return SetAnswer(AResponse, dbError, AStatus, AText);
}

}  // namespace

TDataManager::TDataManager()
    : TDataManager(TConfiguration::Instance()->AuditLogFiles(),
                   TConfiguration::Instance()->RetryAttempts(),
                   TConfiguration::Instance()->LogRequestValues(),
                   TConfiguration::Instance()->AuditDaysToKeep()) {}

TDataManager::TDataManager(const std::string& AAuditFolder, int ARetryAttempts,
                           bool ALogRequestValues, int AAuditDaysToKeep)
    : FAuditLog(std::make_unique<TAuditLog>(AAuditFolder, AAuditDaysToKeep)),
      FRetryAttempts(ARetryAttempts),
      FLogRequestValues(ALogRequestValues),
      FOverlayFont(LoadOverlayFont()) {}

TDataManager::~TDataManager() = default;

void TDataManager::ProcessRequest(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse,
                                  IWriteRecorder* AWriteRecorder) {
  const std::string route = UpperCase(ARequest.Document);
  // The request's token, wherever else the client put it, is kept out of the log; looked for
  // only when there is a line to write.
  const auto token = [&ARequest] { return ARequest.Header(ApiKey::APIToken); };
  const auto path = [&] { return ShownInput(MaskSecret(ARequest.Document, token())); };
  const std::optional<TJSON> body = ParseJSONBody(ARequest);
  const TJSON* parsed = body ? &*body : nullptr;

  // A negative retry count would leave the request unanswered; it runs once instead.
  const int attempts = std::max(FRetryAttempts, 0) + 1;
  TDBResult result = dbError;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    result = DispatchRequest(route, parsed, ARequest.Params, AResponse, AWriteRecorder);
    if (result != dbBusy) break;
    FBusyRetries.fetch_add(1, std::memory_order_relaxed);
    GeneralLog().LogWarning(lcDatabaseBusyRetry, "Request failed: " + path() + "... Retrying");
  }

  if (result == dbBusy) {
    GeneralLog().LogWarning(lcDatabaseBusy, "Database is busy: " + path());
  } else if (result == dbError) {
    GeneralLog().LogErrorWithStrings(
        lcRequestFailed,
        "Request failed (" + std::to_string(AResponse.ResponseNo) + ") : " + path(),
        MaskedLines(
            FailedRequestDetails(ARequest, AResponse.ResponseText, parsed, FLogRequestValues),
            token()));
  }
}

namespace {

std::string Counted(std::size_t ACount, const char* AOne, const char* AMany) {
  return std::to_string(ACount) + " " + (ACount == 1 ? AOne : AMany);
}

// Code points of UTF-8 text (bytes that do not continue a sequence).
std::string CharacterCount(std::string_view AText) {
  const auto count = std::count_if(AText.begin(), AText.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return Counted(static_cast<std::size_t>(count), "character", "characters");
}

// What a value is and how long, without the value itself.
std::string ValueShape(const TDataManager::TJSON& AValue) {
  using TJSON = TDataManager::TJSON;
  switch (AValue.type()) {
    case TJSON::value_t::string:
      return "(text, " + CharacterCount(AValue.get_ref<const std::string&>()) + ")";
    case TJSON::value_t::object:
      return "(object, " + Counted(AValue.size(), "member", "members") + ")";
    case TJSON::value_t::array:
      return "(array, " + Counted(AValue.size(), "element", "elements") + ")";
    case TJSON::value_t::boolean: return "(true or false)";
    case TJSON::value_t::null: return "(null)";
    default: return "(number, " + CharacterCount(AValue.dump()) + ")";
  }
}

void AppendShapes(const TDataManager::TJSON& AContainer, int ALevel,
                  std::vector<std::string>& ALines) {
  const std::string indent(static_cast<std::size_t>(3 * ALevel), ' ');
  for (const auto& [key, value] : AContainer.items()) {
    const std::string name =
        AContainer.is_object()
            ? TDataManager::TJSON(ShownInput(key))
                      .dump(-1, ' ', false, TDataManager::TJSON::error_handler_t::replace) +
                  " : "
            : "";
    ALines.push_back(indent + name + ValueShape(value));
    if (value.is_structured()) AppendShapes(value, ALevel + 1, ALines);
  }
}

}  // namespace

std::vector<std::string> TDataManager::FailedRequestDetails(const THTTPRequestInfo& ARequest,
                                                            const std::string& AResponseText,
                                                            const TJSON* ABody, bool AWithValues) {
  // The header line is escaped by the log writer; the detail lines are ours to keep on one
  // line each, since parameter values and status texts carry request input.
  std::vector<std::string> details{"ResponseText: " + EscapeLineBreaks(AResponseText)};
  if (!ARequest.Params.empty()) {
    details.emplace_back("Parameters:");
    for (const auto& param : ARequest.Params)
      details.push_back(EscapeLineBreaks(
          ShownInput(param.Name) + "=" +
          (AWithValues ? ShownInput(param.Value) : "(" + CharacterCount(param.Value) + ")")));
  }
  if (ABody == nullptr) return details;
  details.emplace_back("JSON:");
  if (!AWithValues) {
    AppendShapes(*ABody, 0, details);
    return details;
  }
  std::vector<std::string> entries;
  PrettyPrintJSON(ShownJSON(*ABody), entries, 0);
  // A pair holding an array is one entry of several lines; the log wants one line each.
  for (const std::string& entry : entries) {
    std::vector<std::string> lines = SplitLines(entry);
    if (lines.empty()) details.emplace_back();
    for (std::string& line : lines) details.push_back(std::move(line));
  }
  return details;
}

TDBResult TDataManager::DispatchRequest(const std::string& ARoute, const TJSON* ABody,
                                        const TParamList& AParams, THTTPResponseInfo& AResponse,
                                        IWriteRecorder* AWriteRecorder) {
  for (const TRoute& row : kDispatchTable) {
    if (row.Route != ARoute) continue;
    try {
      // Left last, so that the request's audit lines are on file (or known lost) before it is
      // answered, and the database is given back before the wait.
      TAuditLines auditLines(*FAuditLog);
      // A reading route sees one snapshot of each file it reads (and pays for one transaction
      // per file, not one per statement); a writing route reads fresh at every step, as its
      // checks must.
      std::optional<TSharedReads> sharedReads;
      if (ARoute.starts_with("/GET/")) sharedReads.emplace();
      const TRequestContext context(*TOvixDatabase::Instance(), auditLines, FWriteLock,
                                    *FOverlayFont, FRetryAttempts, FLogRequestValues,
                                    AWriteRecorder);
      return row.Handler(context, ABody, AParams, AResponse);
    } catch (const EJSONMemberInvalid& e) {
      return SetExceptionAnswer(AResponse, 400,
                                "'" + e.Member() + "' value is invalid: " + ShownInput(e.Value()));
    } catch (const std::exception& e) {
      return SetExceptionAnswer(AResponse, 500, std::string("Exception: ") + e.what());
    } catch (...) {
      return SetExceptionAnswer(AResponse, 500, "Exception: unknown exception");
    }
  }
  // The connection is closed after this answer: a client that asks for routes that do not exist
  // is not served further on the same connection.
  AResponse.CloseConnection = true;
  AResponse.SetHeader("Connection", "close");
  return SetAnswer(AResponse, dbError, 404, "Function not available: " + ShownInput(ARoute));
}

}  // namespace ovix
