#pragma once

// The JSON body of a request and the reading of its members.
//
// A member of the wrong kind (an object where a text belongs, a text that is no number where a
// number belongs) is the client's mistake: the readers throw EJSONMemberInvalid, which the frame
// answers 400 "'<member>' value is invalid: " + the value as sent, and never lets pass as a
// server fault.

#include <optional>
#include <stdexcept>
#include <string>

#include "HttpMessage.h"
#include "Json.h"

namespace ovix {

// The deepest nesting a body may have; the body object itself is level 1.
inline constexpr int MaxJSONDepth = 256;

// The body as a JSON object; nullopt when there is no body, it is not valid UTF-8 JSON, it is not
// an object, it is nested deeper than MaxJSONDepth, or one of its objects (at any level) holds a
// member name twice.
std::optional<TJSON> ParseJSONBody(const THTTPRequestInfo& ARequest);

class EJSONMemberInvalid : public std::runtime_error {
 public:
  EJSONMemberInvalid(const std::string& AMember, std::string AValue);
  const std::string& Member() const { return FMember; }
  // A string's content, any other value as compact JSON text; not cut.
  const std::string& Value() const { return FValue; }

 private:
  std::string FMember;
  std::string FValue;
};

// The text of a member: a string's content, a number's digits, "true"/"false"; "" when absent
// or null. An object or an array throws EJSONMemberInvalid.
std::string JSONText(const TJSON& AObject, const std::string& AKey);
// A number member as double; NaN when absent or null. A string that holds a number ("2", "1.5")
// is read as that number; any other string and any other kind throws EJSONMemberInvalid.
double JSONFloat(const TJSON& AObject, const std::string& AKey);
// A member as the client sent it, for an answer that refuses its value: as in EJSONMemberInvalid.
// "" when absent.
std::string JSONSentValue(const TJSON& AObject, const std::string& AKey);

}  // namespace ovix
