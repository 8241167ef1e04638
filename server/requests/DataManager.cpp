#include "DataManager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>

#include "ApiVocabulary.h"
#include "AuditLog.h"
#include "Configuration.h"
#include "GeneralLog.h"
#include "ImageRequests.h"
#include "PrettyPrinter.h"
#include "RequestParams.h"
#include "SlideId.h"
#include "Text.h"

namespace ovix {

namespace {

// The dispatch table: one row per route, compared with the upper-cased path in this order (each
// comparison is exact, so the order decides nothing). A route of a new subject is one row here
// plus its handler's declaration in DataManager.h.
struct TRoute {
  std::string_view Route;
  TDataManager::THandler Handler;
};

const TRoute kDispatchTable[] = {
    {ApiRoute::PostPatient, &TDataManager::HandlePostPatient},
    {ApiRoute::GetPatient, &TDataManager::HandleGetPatient},
    {ApiRoute::GetPatients, &TDataManager::HandleGetPatients},
    {ApiRoute::GetOngoingPatients, &TDataManager::HandleGetOngoingPatients},
    {ApiRoute::PostTreatment, &TDataManager::HandlePostTreatment},
    {ApiRoute::GetTreatment, &TDataManager::HandleGetTreatment},
    {ApiRoute::GetEmbryoID, &TDataManager::HandleGetEmbryoID},
    {ApiRoute::GetFertilizationTime, &TDataManager::HandleGetFertilizationTime},
    {ApiRoute::GetImage, &TDataManager::HandleGetImage},
    {ApiRoute::GetLastImage, &TDataManager::HandleGetLastImage},
    {ApiRoute::GetAllImages, &TDataManager::HandleGetAllImages},
    {ApiRoute::GetImageTime, &TDataManager::HandleGetImageTime},
    {ApiRoute::GetImageRuns, &TDataManager::HandleGetImageRuns},
    {ApiRoute::GetAnnotation, &TDataManager::HandleGetAnnotation},
    {ApiRoute::GetEvaluation, &TDataManager::HandleGetEvaluation},
    {ApiRoute::GetEmbryoFate, &TDataManager::HandleGetEmbryoFate},
    {ApiRoute::GetEmbryoDetails, &TDataManager::HandleGetEmbryoDetails},
    {ApiRoute::GetEmbryoData, &TDataManager::HandleGetEmbryoData},
    {ApiRoute::GetOxaScore, &TDataManager::HandleGetOxaScore},
    {ApiRoute::PostOutcome, &TDataManager::HandlePostOutcome},
    {ApiRoute::GetBarcodeInfo, &TDataManager::HandleGetBarcodeInfo},
    {ApiRoute::GetSystemInfo, &TDataManager::HandleGetSystemInfo},
    {ApiRoute::GetTransfers, &TDataManager::HandleGetTransfers},
    {ApiRoute::GetTransferInfo, &TDataManager::HandleGetTransferInfo},
};

// Builds the DOM of a request body while nlohmann's SAX parser reads it, so that two rules can be
// kept that the library's own DOM parser does not keep: the first member of a repeated name
// counts (the library keeps the last), and nesting is bounded (the pretty printer of the error
// lines recurses per level; an unbounded body would overflow the connection thread's stack).
class TBodyBuilder : public nlohmann::json_sax<TDataManager::TJSON> {
 public:
  using TJSON = TDataManager::TJSON;

  TJSON Root;

  bool null() override { return Put(nullptr); }
  bool boolean(bool AValue) override { return Put(AValue); }
  bool number_integer(number_integer_t AValue) override { return Put(AValue); }
  bool number_unsigned(number_unsigned_t AValue) override { return Put(AValue); }
  bool number_float(number_float_t AValue, const string_t&) override { return Put(AValue); }
  bool string(string_t& AValue) override { return Put(AValue); }
  bool binary(binary_t&) override { return false; }  // JSON text never has binary values

  bool start_object(std::size_t) override { return Open(TJSON::object()); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(TJSON::array()); }
  bool end_array() override { return Close(); }

  bool key(string_t& AKey) override {
    if (FSkipDepth > 0) return true;
    if (FOpen.back()->contains(AKey))
      FSkipNext = true;
    else
      FKey = AKey;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The place of the next value in the innermost open container.
  TJSON* Add(TJSON AValue) {
    if (FOpen.empty()) {
      Root = std::move(AValue);
      return &Root;
    }
    TJSON& container = *FOpen.back();
    if (container.is_array()) {
      container.push_back(std::move(AValue));
      return &container.back();
    }
    TJSON& slot = container[FKey];
    slot = std::move(AValue);
    return &slot;
  }

  // A value of a repeated member is read but dropped, containers included.
  bool Skipping() {
    if (FSkipDepth > 0) return true;
    if (FSkipNext) {
      FSkipNext = false;
      return true;
    }
    return false;
  }

  template <class V>
  bool Put(V&& AValue) {
    if (!Skipping()) Add(TJSON(std::forward<V>(AValue)));
    return true;
  }

  bool Open(TJSON AContainer) {
    if (++FDepth > TDataManager::MaxJSONDepth) return false;
    if (FSkipDepth > 0) {
      ++FSkipDepth;
    } else if (FSkipNext) {
      FSkipNext = false;
      FSkipDepth = 1;
    } else {
      // Pointers into the open containers stay valid: only the innermost one grows.
      FOpen.push_back(Add(std::move(AContainer)));
    }
    return true;
  }

  bool Close() {
    --FDepth;
    if (FSkipDepth > 0)
      --FSkipDepth;
    else
      FOpen.pop_back();
    return true;
  }

  std::vector<TJSON*> FOpen;
  std::string FKey;
  int FDepth = 0;
  int FSkipDepth = 0;  // > 0 while inside a dropped container
  bool FSkipNext = false;
};

TLog& GeneralLog() { return *TGeneralLog::Instance()->GetLog(); }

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

void TDataManager::Audit(int ACode, const std::string& AText) {
  FAuditLog->WriteEntry(ACode, AText);
}

void TDataManager::ProcessRequest(const THTTPRequestInfo& ARequest, THTTPResponseInfo& AResponse) {
  const std::string& path = ARequest.Document;
  const std::string route = UpperCase(path);
  const std::optional<TJSON> body = ParseJSONBody(ARequest);
  const TJSON* parsed = body ? &*body : nullptr;

  // A negative retry count would leave the request unanswered; it runs once instead.
  const int attempts = std::max(FRetryAttempts, 0) + 1;
  TDBResult result = dbError;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    result = DispatchRequest(route, parsed, ARequest.Params, AResponse);
    if (result != dbBusy) break;
    FBusyRetries.fetch_add(1, std::memory_order_relaxed);
    GeneralLog().LogWarning(201, "Request failed: " + path + "... Retrying");
  }

  if (result == dbBusy) {
    GeneralLog().LogWarning(202, "Database is busy: " + path);
  } else if (result == dbError) {
    GeneralLog().LogErrorWithStrings(
        120, "Request failed (" + std::to_string(AResponse.ResponseNo) + ") : " + path,
        FailedRequestDetails(ARequest, AResponse.ResponseText, parsed, FLogRequestValues));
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
            ? TDataManager::TJSON(key).dump(-1, ' ', false,
                                            TDataManager::TJSON::error_handler_t::replace) +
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
      details.push_back(
          EscapeLineBreaks(param.Name + "=" +
                           (AWithValues ? param.Value : "(" + CharacterCount(param.Value) + ")")));
  }
  if (ABody == nullptr) return details;
  details.emplace_back("JSON:");
  if (!AWithValues) {
    AppendShapes(*ABody, 0, details);
    return details;
  }
  std::vector<std::string> entries;
  PrettyPrintJSON(*ABody, entries, 0);
  // A pair holding an array is one entry of several lines; the log wants one line each.
  for (const std::string& entry : entries) {
    std::vector<std::string> lines = SplitLines(entry);
    if (lines.empty()) details.emplace_back();
    for (std::string& line : lines) details.push_back(std::move(line));
  }
  return details;
}

TDBResult TDataManager::DispatchRequest(const std::string& ARoute, const TJSON* ABody,
                                        const TParamList& AParams, THTTPResponseInfo& AResponse) {
  for (const TRoute& row : kDispatchTable) {
    if (row.Route != ARoute) continue;
    try {
      return (this->*row.Handler)(ABody, AParams, AResponse);
    } catch (const std::exception& e) {
      AResponse.ContentType = ApiContent::JSON;
      AResponse.CharSet = ApiContent::CharSetUTF8;
      return SetAnswer(AResponse, dbError, 500, std::string("Exception: ") + e.what());
    } catch (...) {
      AResponse.ContentType = ApiContent::JSON;
      AResponse.CharSet = ApiContent::CharSetUTF8;
      return SetAnswer(AResponse, dbError, 500, "Exception: unknown exception");
    }
  }
  // The connection is closed after this answer: a client that asks for routes that do not exist
  // is not served further on the same connection.
  AResponse.CloseConnection = true;
  AResponse.SetHeader("Connection", "close");
  return SetAnswer(AResponse, dbError, 404, "Function not available: " + ARoute);
}

// ---- Answers ----

TDBResult TDataManager::SetAnswer(THTTPResponseInfo& AResponse, TDBResult AResult, int AStatus,
                                  const std::string& AText) {
  AResponse.ResponseNo = AStatus;
  AResponse.ResponseText = AText;  // empty: the listener sends the standard phrase
  AResponse.ContentBody.clear();
  return AResult;
}

TDBResult TDataManager::SetDBFailureAnswer(THTTPResponseInfo& AResponse, TDBResult AResult,
                                           const std::string& ANoDataText,
                                           const std::string& AErrorText) {
  switch (AResult) {
    case dbNoData: return SetAnswer(AResponse, AResult, 204, ANoDataText);
    case dbBusy:
      return SetAnswer(AResponse, AResult, 503,
                       "Database is busy. Please wait a moment and try again");
    default: return SetAnswer(AResponse, AResult, 500, AErrorText);
  }
}

TDBResult TDataManager::SetJSONAnswer(THTTPResponseInfo& AResponse, const TJSON& AObject) {
  SetAnswer(AResponse, dbOK, 200, "");
  AResponse.ContentBody = JSONToStream(AObject);
  return dbOK;
}

std::string TDataManager::MissingMembersMessage(
    const std::vector<std::pair<std::string_view, bool>>& AMembers) {
  std::string names;
  for (const auto& [name, missing] : AMembers) {
    if (!missing) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names.empty() ? names : "Missing parameters: " + names;
}

// ---- Parameters ----

TDBResult TDataManager::GetPatientIDxParam(const TParamList& AParams, THTTPResponseInfo& AResponse,
                                           std::string& APatientIDx) {
  if (AParams.size() != 1)
    return SetAnswer(AResponse, dbError, 400, "Missing parameter: Expected ('PatientIDx')");
  APatientIDx = ParamValue(AParams, ApiParam::PatientIDx);
  if (APatientIDx.empty()) return SetAnswer(AResponse, dbError, 400, "PatientIDx is not specified");
  return dbOK;
}

TDBResult TDataManager::GetPatientAndTreatmentParams(const TParamList& AParams,
                                                     THTTPResponseInfo& AResponse,
                                                     std::string& APatientIDx,
                                                     std::string& ATreatmentName) {
  if (AParams.size() != 2)
    return SetAnswer(AResponse, dbError, 400,
                     "Missing parameter: Expected ('PatientIDx', 'TreatmentName')");
  APatientIDx = ParamValue(AParams, ApiParam::PatientIDx);
  ATreatmentName = ParamValue(AParams, ApiParam::TreatmentName);
  const std::string missing = MissingMembersMessage(
      {{"PatientIDx", APatientIDx.empty()}, {"TreatmentName", ATreatmentName.empty()}});
  if (!missing.empty()) return SetAnswer(AResponse, dbError, 400, missing);
  return dbOK;
}

TDBResult TDataManager::GetEmbryoIDParam(const TParamList& AParams, THTTPResponseInfo& AResponse,
                                         TEmbryoIDData& AEmbryo) {
  if (AParams.empty())
    return SetAnswer(AResponse, dbError, 400, "Missing parameter: Expected ('EmbryoID')");
  const std::string text = ParamValue(AParams, ApiParam::EmbryoID);
  if (text.empty()) return SetAnswer(AResponse, dbError, 400, "EmbryoID is not specified");
  std::string slideID;
  int well = -1;
  if (!ParseEmbryoID(text, slideID, well))
    return SetAnswer(AResponse, dbError, 400, "EmbryoID is invalid: " + text);
  AEmbryo = TEmbryoIDData(text, slideID, well);
  return dbOK;
}

TDBResult TDataManager::GetInputDate(const std::string& AText, THTTPResponseInfo& AResponse,
                                     TDateTime& ADate) {
  if (!TryParseInputDate(AText, ADate))
    return SetAnswer(AResponse, dbError, 400, AText + " is not a valid date");
  return dbOK;
}

// ---- Small helpers ----

double TDataManager::HoursSinceFertilization(TDateTime AFertilizationTime, TDateTime ATime) {
  const float hours = static_cast<float>((ATime - AFertilizationTime) * 24.0);
  const long double tenths = static_cast<long double>(hours) * 10.0L;
  // Ties to even, whatever rounding mode the thread runs in.
  long double rounded = std::floor(tenths);
  const long double fraction = tenths - rounded;
  if (fraction > 0.5L || (fraction == 0.5L && std::fmod(rounded, 2.0L) != 0.0L)) rounded += 1.0L;
  return static_cast<double>(rounded * 0.1L);
}

std::optional<TDataManager::TJSON> TDataManager::ParseJSONBody(const THTTPRequestInfo& ARequest) {
  if (!ARequest.HasBody) return std::nullopt;
  TBodyBuilder builder;
  // The SAX parser checks the UTF-8 of every string and keeps no recursion of its own.
  if (!TJSON::sax_parse(ARequest.Body, &builder, nlohmann::detail::input_format_t::json, true))
    return std::nullopt;
  if (!builder.Root.is_object()) return std::nullopt;
  return std::move(builder.Root);
}

std::string TDataManager::JSONText(const TJSON& AObject, const std::string& AKey) {
  const auto it = AObject.find(AKey);
  if (it == AObject.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  throw std::runtime_error("JSON member " + AKey + " is not a text");
}

double TDataManager::JSONFloat(const TJSON& AObject, const std::string& AKey) {
  const auto it = AObject.find(AKey);
  if (it == AObject.end() || it->is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (it->is_number()) return it->get<double>();
  throw std::runtime_error("JSON member " + AKey + " is not a number");
}

std::string TDataManager::JSONToStream(const TJSON& AObject) {
  return AObject.dump(-1, ' ', false, TJSON::error_handler_t::replace);
}

}  // namespace ovix
