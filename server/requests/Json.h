#pragma once

// The JSON model of request bodies and answers. Objects keep their members in the order they were
// written, which is the order the API documents for every answer.

#include <nlohmann/json.hpp>

namespace ovix {

using TJSON = nlohmann::ordered_json;

}  // namespace ovix
