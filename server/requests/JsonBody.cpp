#include "JsonBody.h"

#include <limits>
#include <utility>
#include <vector>

#include "Text.h"

namespace ovix {

namespace {

// Builds the DOM of a request body while nlohmann's SAX parser reads it, so that two rules can be
// kept that the library's own DOM parser does not keep: the first member of a repeated name
// counts (the library keeps the last), and nesting is bounded (the pretty printer of the error
// lines recurses per level; an unbounded body would overflow the connection thread's stack).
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
    if (++FDepth > MaxJSONDepth) return false;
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

}  // namespace ovix
