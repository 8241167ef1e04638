#include "RequestAudit.h"

#include <algorithm>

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

bool StartsAsContainer(const std::string& AText) {
  const std::size_t start = AText.find_first_not_of(" \t\r\n");
  return start != std::string::npos && (AText[start] == '{' || AText[start] == '[');
}

void ScanJSON(const std::string& AText, TAuditRecords& ARecords) {
  if (!StartsAsContainer(AText)) return;
  TIdentifierScanner scanner(ARecords);
  nlohmann::json::sax_parse(AText, &scanner, nlohmann::json::input_format_t::json, false);
}

// The same reading as ScanJSON for the texts the server writes itself, without making a string
// of every key and value: a list answer is most of a request's time otherwise. It reads plain
// JSON only (no escapes, no identifier given as a number, nothing nested deeper than ScanJSON
// reads, no number that could overflow) and gives up on anything else, leaving the text to
// ScanJSON; so wherever it finishes, it found what ScanJSON finds.
class TPlainScanner {
 public:
  explicit TPlainScanner(std::string_view AText)
      : FAt(AText.data()), FEnd(AText.data() + AText.size()) {}

  // False: the text is not one this reader takes; nothing was found then.
  bool Scan() {
    SkipSpace();
    if (!Value()) return false;
    while (!FOpen.empty()) {
      SkipSpace();
      if (FAt == FEnd) return false;
      const bool array = FOpen.back().Array;
      if (*FAt == (array ? ']' : '}')) {
        ++FAt;
        FOpen.pop_back();
        continue;
      }
      if (*FAt != ',') return false;
      ++FAt;
      SkipSpace();
      if (!array && !Key()) return false;
      if (!Value()) return false;
    }
    return true;  // what follows the text's value is not read, as by ScanJSON
  }

  const std::vector<std::pair<TKind, std::string_view>>& Found() const { return FFound; }

 private:
  struct TFrame {
    bool Array;
    std::optional<TKind> ListKind;
  };

  void SkipSpace() {
    while (FAt != FEnd && (*FAt == ' ' || *FAt == '\t' || *FAt == '\n' || *FAt == '\r')) ++FAt;
  }

  std::optional<TKind> CurrentKind() const {
    if (FOpen.empty()) return std::nullopt;
    return FOpen.back().Array ? FOpen.back().ListKind : KindOf(kMembers, FKey);
  }

  // "key" :
  bool Key() {
    if (FAt == FEnd || *FAt != '"' || !String(FKey)) return false;
    SkipSpace();
    if (FAt == FEnd || *FAt != ':') return false;
    ++FAt;
    SkipSpace();
    return true;
  }

  // One value; an object or array is opened and, when it is not empty, its first member or
  // element read, the rest being left to Scan.
  bool Value() {
    if (FAt == FEnd) return false;
    switch (*FAt) {
      case '{':
      case '[': {
        const bool array = *FAt == '[';
        if (FOpen.size() >= 64) return false;
        FOpen.push_back({array, array && !FOpen.empty() && !FOpen.back().Array
                                    ? KindOf(kLists, FKey)
                                    : std::nullopt});
        ++FAt;
        SkipSpace();
        if (FAt != FEnd && *FAt == (array ? ']' : '}')) return true;  // Scan closes it
        if (!array && !Key()) return false;
        return Value();
      }
      case '"': {
        std::string_view text;
        if (!String(text)) return false;
        if (const auto kind = CurrentKind()) FFound.emplace_back(*kind, text);
        return true;
      }
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return !CurrentKind() && Number();
    }
  }

  bool Word(std::string_view AWord) {
    if (static_cast<std::size_t>(FEnd - FAt) < AWord.size() ||
        std::string_view(FAt, AWord.size()) != AWord)
      return false;
    FAt += AWord.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)? without an exponent, and short enough never to overflow a
  // double.
  bool Number() {
    const char* start = FAt;
    const auto digits = [this] {
      const char* first = FAt;
      while (FAt != FEnd && *FAt >= '0' && *FAt <= '9') ++FAt;
      return FAt - first;
    };
    if (FAt != FEnd && *FAt == '-') ++FAt;
    if (FAt == FEnd || *FAt < '0' || *FAt > '9') return false;
    if (*FAt == '0')
      ++FAt;
    else
      digits();
    if (FAt != FEnd && *FAt == '.') {
      ++FAt;
      if (digits() == 0) return false;
    }
    if (FAt != FEnd && (*FAt == 'e' || *FAt == 'E')) return false;
    return FAt - start <= 300;
  }

  // A string without escapes whose bytes are well-formed UTF-8 (the same table as the JSON
  // reader's: no overlong forms, no surrogates, nothing above U+10FFFF) and no control
  // characters. The opening quote is at FAt.
  bool String(std::string_view& AText) {
    const char* begin = ++FAt;
    while (FAt != FEnd) {
      const auto c = static_cast<unsigned char>(*FAt);
      if (c == '"') {
        AText = std::string_view(begin, static_cast<std::size_t>(FAt - begin));
        ++FAt;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++FAt;
        continue;
      }
      const std::size_t length =
          UTF8SequenceLength(std::string_view(FAt, static_cast<std::size_t>(FEnd - FAt)));
      if (length == 0) return false;
      FAt += length;
    }
    return false;
  }

  const char* FAt;
  const char* const FEnd;
  std::vector<TFrame> FOpen;
  std::string_view FKey;
  std::vector<std::pair<TKind, std::string_view>> FFound;
};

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
  if (!SameText(AResponse.ContentType, ApiContent::JSON) ||
      !StartsAsContainer(AResponse.ContentBody))
    return;
  TPlainScanner plain(AResponse.ContentBody);
  if (!plain.Scan()) {
    ScanJSON(AResponse.ContentBody, ARecords);
    return;
  }
  for (const auto& [kind, value] : plain.Found()) ARecords.Add(kind, value);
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
  // Nearly always every value is shown as it is; the records are then taken over whole instead
  // of being made again (a list answer names hundreds of them).
  const auto asItIs = [&secrets](const std::string& AValue) {
    if (AValue.size() > ShownInputCharacters) return false;
    return std::none_of(secrets.begin(), secrets.end(), [&AValue](const std::string& ASecret) {
      return !ASecret.empty() && AValue.find(ASecret) != std::string::npos;
    });
  };
  bool allAsTheyAre = true;
  for (int kind = 0; kind < TAuditRecords::KindCount && allAsTheyAre; ++kind) {
    const auto& values = records.Values(static_cast<TAuditRecords::TKind>(kind));
    allAsTheyAre = std::all_of(values.begin(), values.end(), asItIs);
  }
  if (allAsTheyAre) {
    event.Records = std::move(records);
  } else {
    for (int kind = 0; kind < TAuditRecords::KindCount; ++kind) {
      const auto k = static_cast<TAuditRecords::TKind>(kind);
      for (const std::string& value : records.Values(k))
        event.Records.Add(k, ShownInput(Masked(value, secrets)));
    }
  }
  event.Bytes = SameText(ARequest.Method, "HEAD") ? 0 : AResponse.ContentBody.size();
  event.Ms = AMilliseconds;
  return event;
}

}  // namespace ovix
