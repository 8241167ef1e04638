#include "RequestAudit.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

#include "ApiVocabulary.h"
#include "HttpCodec.h"
#include "RequestParams.h"
#include "SlideId.h"
#include "Text.h"

namespace ovix {

namespace {

using TKind = TAuditRecords::TKind;

struct TNamedKind {
  std::string_view Name;
  TKind Kind;
};

constexpr TNamedKind kParams[] = {
    {ApiParam::PatientIDx, TAuditRecords::rkPatientIDx},
    {ApiParam::PatientID, TAuditRecords::rkPatientID},
    {ApiParam::TreatmentName, TAuditRecords::rkTreatmentName},
    {ApiParam::EmbryoID, TAuditRecords::rkEmbryoID},
    {ApiParam::Barcode, TAuditRecords::rkBarcode},
};

// Members holding one identifier.
constexpr TNamedKind kMembers[] = {
    {ApiKey::PatientIDx, TAuditRecords::rkPatientIDx},
    {ApiKey::PatientID, TAuditRecords::rkPatientID},
    {ApiKey::TreatmentName, TAuditRecords::rkTreatmentName},
    {ApiKey::EmbryoID, TAuditRecords::rkEmbryoID},
    {"Barcode", TAuditRecords::rkBarcode},
    {"SlideID", TAuditRecords::rkSlideID},
};

// Members holding an array of identifiers.
constexpr TNamedKind kLists[] = {
    {ApiKey::TreatmentList, TAuditRecords::rkTreatmentName},
    {ApiKey::EmbryoIDList, TAuditRecords::rkEmbryoID},
    {ApiKey::EmbryoIdList, TAuditRecords::rkEmbryoID},
};

template <std::size_t N>
std::optional<TKind> KindOf(const TNamedKind (&ATable)[N], std::string_view AName) {
  for (const TNamedKind& row : ATable)
    if (row.Name == AName) return row.Kind;
  return std::nullopt;
}

// Reads a JSON text once, without building it, and keeps the identifier values. What it read
// before a syntax error is kept: a broken body still named what it named.
class TIdentifierScanner : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TIdentifierScanner(TAuditRecords& ARecords) : FRecords(ARecords) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  // A number is turned into text only where it is an identifier: most numbers of an answer are
  // not.
  bool number_integer(number_integer_t AValue) override {
    if (const auto kind = CurrentKind()) FRecords.Add(*kind, std::to_string(AValue));
    return true;
  }
  bool number_unsigned(number_unsigned_t AValue) override {
    if (const auto kind = CurrentKind()) FRecords.Add(*kind, std::to_string(AValue));
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& AValue) override {
    if (const auto kind = CurrentKind()) FRecords.Add(*kind, AValue);
    return true;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return Open(std::nullopt, false); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    return Open(InObject() ? KindOf(kLists, FKey) : std::nullopt, true);
  }
  bool end_array() override { return Close(); }
  bool key(string_t& AKey) override {
    FKey = AKey;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct TFrame {
    bool Array;
    std::optional<TKind> ListKind;  // arrays of identifiers
  };

  bool InObject() const { return !FOpen.empty() && !FOpen.back().Array; }

  // The kind of identifier the value being read is, if any (TAuditRecords::Add leaves empty
  // texts out).
  std::optional<TKind> CurrentKind() const {
    if (FOpen.empty()) return std::nullopt;
    return FOpen.back().Array ? FOpen.back().ListKind : KindOf(kMembers, FKey);
  }

  bool Open(std::optional<TKind> AListKind, bool AArray) {
    // The answers are flat; a deeper text is not read further than this.
    if (FOpen.size() >= 64) return false;
    FOpen.push_back({AArray, AListKind});
    return true;
  }

  bool Close() {
    if (!FOpen.empty()) FOpen.pop_back();
    return true;
  }

  TAuditRecords& FRecords;
  std::vector<TFrame> FOpen;
  std::string FKey;
};

void ScanJSON(const std::string& AText, TAuditRecords& ARecords) {
  const std::size_t start = AText.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || (AText[start] != '{' && AText[start] != '[')) return;
  TIdentifierScanner scanner(ARecords);
  nlohmann::json::sax_parse(AText, &scanner, nlohmann::json::input_format_t::json, false);
}

// The password and the token of the request, wherever else in the request a client put them by
// mistake (a token pasted into the path), are not written into the event.
std::string Masked(std::string AText, const std::vector<std::string>& ASecrets) {
  for (const std::string& secret : ASecrets) {
    if (secret.empty()) continue;
    for (std::size_t at = AText.find(secret); at != std::string::npos;
         at = AText.find(secret, at + 3))
      AText.replace(at, secret.size(), "***");
  }
  return AText;
}

}  // namespace

std::optional<std::string> ClientText(const std::string& AAddress, unsigned short APort) {
  if (AAddress.empty()) return std::nullopt;
  const bool v6 = AAddress.find(':') != std::string::npos;
  return (v6 ? "[" + AAddress + "]" : AAddress) + ":" + std::to_string(APort);
}

void AddRequestRecords(const THTTPRequestInfo& ARequest, TAuditRecords& ARecords) {
  for (const TParam& param : ARequest.Params)
    for (const TNamedKind& row : kParams)
      if (SameText(param.Name, row.Name)) ARecords.Add(row.Kind, param.Value);
  if (ARequest.HasBody) ScanJSON(ARequest.Body, ARecords);
}

void AddAnswerRecords(const THTTPResponseInfo& AResponse, TAuditRecords& ARecords) {
  if (!SameText(AResponse.ContentType, ApiContent::JSON)) return;
  ScanJSON(AResponse.ContentBody, ARecords);
}

void AddSlidesOfEmbryos(TAuditRecords& ARecords) {
  // A copy: adding slides does not touch the embryo list, but the loop must not depend on it.
  const std::vector<std::string> embryos = ARecords.Values(TAuditRecords::rkEmbryoID);
  for (const std::string& embryo : embryos) {
    std::string slide;
    int well = 0;
    if (ParseEmbryoID(embryo, slide, well)) ARecords.Add(TAuditRecords::rkSlideID, slide);
  }
}

TAuditEvent MakeAuditEvent(const THTTPRequestInfo& ARequest, const THTTPResponseInfo& AResponse,
                           const std::string& AUser, double AMilliseconds) {
  const std::vector<std::string> secrets = {ARequest.Header(ApiKey::APIToken),
                                            ParamValue(ARequest.Params, ApiParam::Password)};
  // A client chooses how long what it sends is: the user, the route and the records are shown cut
  // as input is in the log and audit lines, so that one request cannot make one event fill the
  // disk. The reason phrase is already made of input shown cut.
  TAuditEvent event;
  if (!AUser.empty()) event.User = ShownInput(Masked(AUser, secrets));
  event.Client = ClientText(ARequest.RemoteIP, ARequest.RemotePort);
  event.Route = ShownInput(UpperCase(Masked(ARequest.Document, secrets)));
  event.Code = AuditCodeOfRoute(UpperCase(ARequest.Document));
  event.Status = AResponse.ResponseNo;
  // The reason phrase as the listener sends it.
  event.Reason = Masked(AResponse.ResponseText.empty() ? StandardReasonPhrase(AResponse.ResponseNo)
                                                       : SafeReasonPhrase(AResponse.ResponseText),
                        secrets);
  TAuditRecords records;
  AddRequestRecords(ARequest, records);
  AddAnswerRecords(AResponse, records);
  AddSlidesOfEmbryos(records);
  for (int kind = 0; kind < TAuditRecords::KindCount; ++kind) {
    const auto k = static_cast<TAuditRecords::TKind>(kind);
    for (const std::string& value : records.Values(k))
      event.Records.Add(k, ShownInput(Masked(value, secrets)));
  }
  event.Bytes = SameText(ARequest.Method, "HEAD") ? 0 : AResponse.ContentBody.size();
  event.Ms = AMilliseconds;
  return event;
}

}  // namespace ovix
