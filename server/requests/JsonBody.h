#pragma once

// The JSON body of a request and the reading of its members.

#include <optional>
#include <string>

#include "HttpMessage.h"
#include "Json.h"

namespace ovix {

// The deepest nesting a body may have; the body object itself is level 1.
inline constexpr int MaxJSONDepth = 256;

// The body as a JSON object; nullopt when there is no body, it is not valid UTF-8 JSON, it is not
// an object or it is nested deeper than MaxJSONDepth. The first member of a repeated name counts.
std::optional<TJSON> ParseJSONBody(const THTTPRequestInfo& ARequest);

// The text of a member: a string's content, a number's digits, "true"/"false"; "" when absent
// or null. An object or array member throws (answered 500 by the frame).
std::string JSONText(const TJSON& AObject, const std::string& AKey);
// A number member as double; NaN when absent or null. Any other kind throws.
double JSONFloat(const TJSON& AObject, const std::string& AKey);

}  // namespace ovix
