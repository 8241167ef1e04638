/*
 * Reads a YAML document into ordered JSON and compares JSON values with the schemas in it.
 * LoadYAML converts the document once; Validate then resolves the schema at hand, checks the value
 * and calls itself for array elements and object members. It gathers the problems as texts, though
 * a wrong type ends the check of that value. A reference that cannot be followed or a pattern that
 * does not compile throws instead, because then the schema is at fault and not the value.
 * MatchesReasonText stands apart and compares plain texts.
 */
#include "SchemaCheck.h"

#include <regex.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace ovix {

namespace openapi {

namespace {

TJSON Scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // Quoted scalars stay texts ('2023.12.16', 'No'); the tag tells them apart.
  if (node.Tag() == "!") return text;
  // No other spelling is a boolean here: an unquoted No or yes stays a text.
  if (text == "true") return true;
  if (text == "false") return false;
  long long integer = 0;
  const char* end = text.data() + text.size();
  // A number must use up the whole text: "1.5" leaves ".5" over as an integer and becomes a
  // double, while an unquoted 2023.12.16 stops early in both readings and stays a text. An integer
  // too large for long long also falls through to the double.
  if (auto [p, ec] = std::from_chars(text.data(), end, integer); ec == std::errc() && p == end)
    return integer;
  double number = 0;
  if (auto [p, ec] = std::from_chars(text.data(), end, number); ec == std::errc() && p == end)
    return number;
  return text;
}

TJSON Convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      TJSON object = TJSON::object();
      // Keys are taken as they are written, without Scalar, so a key 200 becomes the member "200".
      // Members keep the order of the YAML, which the order check in Validate relies on.
      for (const auto& entry : node) object[entry.first.Scalar()] = Convert(entry.second);
      return object;
    }
    case YAML::NodeType::Sequence: {
      TJSON array = TJSON::array();
      for (const auto& item : node) array.push_back(Convert(item));
      return array;
    }
    case YAML::NodeType::Scalar: return Scalar(node);
    default: return nullptr;
  }
}

// The patterns of the document are POSIX extended expressions as well (anchors, classes,
// counts), and POSIX matching keeps the checker free of libstdc++'s regex templates.
bool MatchesPattern(const std::string& text, const std::string& pattern) {
  regex_t compiled;
  if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
    throw std::runtime_error("pattern " + pattern + " does not compile");
  // The search finds a match anywhere in the text, so a pattern that must cover all of it needs
  // its own ^ and $.
  const bool match = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&compiled);
  return match;
}

// Goes by how the number is stored: 2 is an integer, 2.0 is not, and "number" takes both. Null and
// unknown type names fit nothing.
bool HasType(const TJSON& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  return false;
}

}  // namespace

TJSON LoadYAML(const std::string& fileName) { return Convert(YAML::LoadFile(fileName)); }

// The result is the node itself or a place inside the document, not a copy, so both must outlive
// it. Other members beside a "$ref" are ignored.
const TJSON& Resolve(const TJSON& document, const TJSON& node) {
  const TJSON* current = &node;
  for (int depth = 0; current->is_object() && current->contains("$ref"); ++depth) {
    const std::string ref = (*current)["$ref"].get<std::string>();
    // The depth limit ends circular references, which would otherwise loop forever; 21 steps are
    // followed and the next one throws.
    if (depth > 20 || !ref.starts_with("#/")) throw std::runtime_error("cannot follow " + ref);
    // Dropping the "#" leaves a JSON pointer such as "/components/schemas/X"; at() throws when
    // nothing is there.
    current = &document.at(TJSON::json_pointer(ref.substr(1)));
  }
  return *current;
}

std::vector<std::string> Validate(const TJSON& document, const TJSON& schemaNode,
                                  const TJSON& value, const std::string& path) {
  const TJSON& schema = Resolve(document, schemaNode);
  std::vector<std::string> problems;
  const auto problem = [&](const std::string& text) { problems.push_back(path + ": " + text); };

  if (schema.contains("type") && !HasType(value, schema["type"])) {
    problem("is " + std::string(value.type_name()) + ", documented as " +
            schema["type"].get<std::string>());
    // The remaining keywords assume the documented type, so going on would only add follow-up
    // problems.
    return problems;
  }
  if (schema.contains("enum")) {
    bool listed = false;
    for (const auto& allowed : schema["enum"]) listed = listed || allowed == value;
    if (!listed) problem(value.dump() + " is not one of " + schema["enum"].dump());
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (schema.contains("pattern") && !MatchesPattern(text, schema["pattern"].get<std::string>()))
      problem("'" + text + "' does not match " + schema["pattern"].get<std::string>());
    if (schema.contains("minLength") && text.size() < schema["minLength"].get<size_t>())
      problem("'" + text + "' is shorter than " + schema["minLength"].dump());
  }
  if (value.is_number()) {
    if (schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>())
      problem(value.dump() + " is below " + schema["minimum"].dump());
    if (schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>())
      problem(value.dump() + " is above " + schema["maximum"].dump());
  }
  if (value.is_array() && schema.contains("items")) {
    for (size_t i = 0; i < value.size(); ++i) {
      // The path grows with the recursion, so a problem in the third element of List is reported
      // at "$.List[2]".
      auto inner =
          Validate(document, schema["items"], value[i], path + "[" + std::to_string(i) + "]");
      problems.insert(problems.end(), inner.begin(), inner.end());
    }
  }
  if (value.is_object()) {
    const TJSON properties = schema.value("properties", TJSON::object());
    for (const auto& name : schema.value("required", TJSON::array()))
      if (!value.contains(name.get<std::string>())) problem("lacks the member " + name.dump());
    // Members must come in the documented order: each one's position among the properties
    // must be after the previous member's.
    std::vector<std::string> order;
    for (const auto& [name, ignored] : properties.items()) order.push_back(name);
    size_t last = 0;
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      const auto at = std::find(order.begin(), order.end(), name);
      if (at == order.end()) {
        if (schema.contains("additionalProperties") && schema["additionalProperties"] == false)
          problem("has the undocumented member \"" + name + "\"");
        continue;
      }
      const size_t position = static_cast<size_t>(at - order.begin());
      // Compares with the previous documented member, not with the highest position so far: for
      // documented a, b, c and sent c, a, b, only a is reported (0 after 2), since b (1) follows a
      // (0).
      if (!first && position < last)
        problem("member \"" + name + "\" is out of the documented order");
      last = position;
      first = false;
      // The name is known to be among the properties here; reading an absent key from a const
      // object would be undefined.
      auto inner = Validate(document, properties[name], member, path + "." + name);
      problems.insert(problems.end(), inner.begin(), inner.end());
    }
  }
  return problems;
}

bool MatchesReasonText(const std::string& pattern, const std::string& text) {
  // The literal pieces between the "{...}" placeholders must appear in order; the first must
  // start the text and the last must end it.
  std::vector<std::string> pieces{""};
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A "{" without a closing "}" counts as literal text. "Well {n} of {m}" gives the pieces "Well
    // ", " of " and "".
    const size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string::npos;
    if (close != std::string::npos) {
      pieces.emplace_back();
      i = close;
    } else {
      pieces.back() += pattern[i];
    }
  }
  if (pieces.size() == 1) return text == pieces[0];
  // The length test keeps the first and last piece from sharing characters: "ab{x}ba" must not
  // match "aba", although it starts with "ab" and ends with "ba".
  if (!text.starts_with(pieces.front()) || !text.ends_with(pieces.back()) ||
      text.size() < pieces.front().size() + pieces.back().size())
    return false;
  size_t at = pieces.front().size();
  const size_t end = text.size() - pieces.back().size();
  for (size_t k = 1; k + 1 < pieces.size(); ++k) {
    // Taking the earliest place leaves the most room for later pieces, so no other place needs
    // trying. The piece must also end before the closing one begins.
    const size_t found = text.find(pieces[k], at);
    if (found == std::string::npos || found + pieces[k].size() > end) return false;
    at = found + pieces[k].size();
  }
  return true;
}

}  // namespace openapi

}  // namespace ovix
