#include "JsonBody.h"

#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Text.h"

namespace ovix {

namespace {

// Builds the DOM of a request body while nlohmann's SAX parser reads it, so that two rules can be
// kept that the library's own DOM parser does not keep: a member name that occurs twice in one
// object makes the body unusable (the library keeps the last; whichever one a handler took, the
// audit trail and the stored row could disagree about what was sent), and nesting is bounded
// (the pretty printer of the error lines recurses per level; an unbounded body would overflow the
// connection thread's stack).
//
// The names already seen are kept in a hash set per open object, and a new member is appended
// without the model's own look-up, which is linear: a body of many distinct names would
// otherwise cost time growing with the square of their count.
class TBodyBuilder : public nlohmann::json_sax<TJSON> {
 public:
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
    if (!FOpen.back().Names.insert(AKey).second) return false;
    FKey = AKey;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct TOpen {
    TJSON* Container;
    std::unordered_set<std::string> Names;  // objects only
  };

  // The place of the next value in the innermost open container.
  TJSON* Add(TJSON AValue) {
    if (FOpen.empty()) {
      Root = std::move(AValue);
      return &Root;
    }
    TJSON& container = *FOpen.back().Container;
    if (container.is_array()) {
      container.push_back(std::move(AValue));
      return &container.back();
    }
    // The name is new to this object (key() saw to it), so it is appended as it stands.
    auto& members = container.get_ref<TJSON::object_t&>();
    using TMembers = TJSON::object_t::Container;
    return &static_cast<TMembers&>(members).emplace_back(FKey, std::move(AValue)).second;
  }

  template <class V>
  bool Put(V&& AValue) {
    Add(TJSON(std::forward<V>(AValue)));
    return true;
  }

  bool Open(TJSON AContainer) {
    if (static_cast<int>(FOpen.size()) >= MaxJSONDepth) return false;
    // Pointers into the open containers stay valid: only the innermost one grows.
    FOpen.push_back({Add(std::move(AContainer)), {}});
    return true;
  }

  bool Close() {
    FOpen.pop_back();
    return true;
  }

  std::vector<TOpen> FOpen;
  std::string FKey;
};

// The value as the client wrote it, for the answer that refuses it: a string without its quotes,
// as the other "value is invalid" answers show texts.
std::string SentValue(const TJSON& AValue) {
  if (AValue.is_string()) return AValue.get<std::string>();
  return AValue.dump(-1, ' ', false, TJSON::error_handler_t::replace);
}

}  // namespace

std::optional<TJSON> ParseJSONBody(const THTTPRequestInfo& ARequest) {
  if (!ARequest.HasBody) return std::nullopt;
  TBodyBuilder builder;
  // The SAX parser checks the UTF-8 of every string and keeps no recursion of its own.
  if (!TJSON::sax_parse(ARequest.Body, &builder, nlohmann::detail::input_format_t::json, true))
    return std::nullopt;
  if (!builder.Root.is_object()) return std::nullopt;
  return std::move(builder.Root);
}

EJSONMemberInvalid::EJSONMemberInvalid(const std::string& AMember, std::string AValue)
    : std::runtime_error("JSON member " + AMember + " is of the wrong kind"),
      FMember(AMember),
      FValue(std::move(AValue)) {}

std::string JSONText(const TJSON& AObject, const std::string& AKey) {
  const auto it = AObject.find(AKey);
  if (it == AObject.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  throw EJSONMemberInvalid(AKey, SentValue(*it));
}

double JSONFloat(const TJSON& AObject, const std::string& AKey) {
  const auto it = AObject.find(AKey);
  if (it == AObject.end() || it->is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (it->is_number()) return it->get<double>();
  // A count sent as a text ("2") means that count.
  double value = 0;
  if (it->is_string() && TryStrToFloat(it->get_ref<const std::string&>(), value)) return value;
  throw EJSONMemberInvalid(AKey, SentValue(*it));
}

std::string JSONSentValue(const TJSON& AObject, const std::string& AKey) {
  const auto it = AObject.find(AKey);
  return it == AObject.end() ? std::string() : SentValue(*it);
}

}  // namespace ovix
