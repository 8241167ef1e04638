#pragma once

// A small checker of JSON values against the schemas of an OpenAPI 3.0 document read from YAML:
// the keywords the API description uses ($ref, type, properties, required,
// additionalProperties: false, items, enum, pattern (POSIX extended), minimum, maximum,
// minLength), and the order of an object's members, which must follow the order of its
// properties.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ovix {

namespace openapi {

using TJSON = nlohmann::ordered_json;

// The document as JSON; YAML scalars that read as booleans or numbers become such.
TJSON LoadYAML(const std::string& fileName);

// Follows a local "$ref" ("#/components/...") until the node is no reference.
const TJSON& Resolve(const TJSON& document, const TJSON& node);

// The problems of the value against the schema, each with its JSON path; empty when it conforms.
std::vector<std::string> Validate(const TJSON& document, const TJSON& schema, const TJSON& value,
                                  const std::string& path = "$");

// Whether the text matches the documented reason text, where each "{...}" stands for any text.
bool MatchesReasonText(const std::string& pattern, const std::string& text);

}  // namespace openapi

}  // namespace ovix
