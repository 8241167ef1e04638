#include "PrettyPrinter.h"

#include "Text.h"

namespace ovix {

namespace {

std::string Indent(int ALevel) { return std::string(static_cast<std::size_t>(ALevel) * 3, ' '); }

// The library's own text of one value. Text that is not valid UTF-8 (it may come from a
// database) is shown with replacement characters instead of failing the whole rendering.
std::string JSONText(const nlohmann::ordered_json& AValue) {
  return AValue.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PrintJSONArray(const nlohmann::ordered_json& AArray, std::vector<std::string>& ALines,
                    int ALevel);

void PrintJSONPair(const std::string& AKey, const nlohmann::ordered_json& AValue,
                   std::vector<std::string>& ALines, bool AIsLast, int ALevel) {
  std::vector<std::string> temp;
  PrettyPrintJSON(AValue, temp, ALevel);
  std::string text;
  for (const std::string& line : temp) {
    text += line;
    text += "\r\n";
  }
  // The array's leading empty entry must survive the trim: it is what puts the array on the
  // line after the key.
  text = AValue.is_array() ? TrimRight(text) : Trim(text);
  std::string entry = Indent(ALevel) + JSONText(nlohmann::ordered_json(AKey)) + " : " + text;
  if (!AIsLast) entry += ',';
  ALines.push_back(std::move(entry));
}

void PrintJSONArray(const nlohmann::ordered_json& AArray, std::vector<std::string>& ALines,
                    int ALevel) {
  ALines.emplace_back();
  ALines.push_back(Indent(ALevel) + "[");
  for (std::size_t i = 0; i < AArray.size(); ++i) {
    PrettyPrintJSON(AArray[i], ALines, ALevel + 1);
    if (i + 1 < AArray.size()) ALines.back() += ',';
  }
  ALines.push_back(Indent(ALevel) + "]");
}

}  // namespace

void PrettyPrintJSON(const nlohmann::ordered_json& AValue, std::vector<std::string>& ALines,
                     int ALevel) {
  if (AValue.is_object()) {
    ALines.push_back(Indent(ALevel) + "{");
    std::size_t i = 0;
    for (auto it = AValue.begin(); it != AValue.end(); ++it, ++i)
      PrintJSONPair(it.key(), it.value(), ALines, i + 1 == AValue.size(), ALevel + 1);
    ALines.push_back(Indent(ALevel) + "}");
  } else if (AValue.is_array()) {
    PrintJSONArray(AValue, ALines, ALevel + 1);
  } else {
    ALines.push_back(Indent(ALevel) + JSONText(AValue));
  }
}

}  // namespace ovix
