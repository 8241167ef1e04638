#pragma once

// Turns a JSON value into indented lines for people to read: the demo client shows every answer
// this way and the server logs the body of a failed request with it. One level is 3 spaces.
//
// The text of keys and scalars is the JSON library's own dump() of that single value. An entry
// that holds a pair with an array value spans several lines joined by CR LF; split it
// (SplitLines) where each line must stand alone, as in a log.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ovix {

// Appends the rendering of AValue at indentation level ALevel (0 for a whole document).
void PrettyPrintJSON(const nlohmann::ordered_json& AValue, std::vector<std::string>& ALines,
                     int ALevel = 0);

}  // namespace ovix
