#include "JsonText.h"

#include <charconv>
#include <cmath>

#include "Answers.h"
#include "Json.h"
#include "Text.h"

namespace ovix {

namespace {

// Most texts need no escape and are well-formed UTF-8: they are written as they are. The others
// are left to the library's dump, whose escapes and replacement of broken UTF-8 they must match.
void AppendText(std::string& AOut, std::string_view AText) {
  bool plain = true;
  for (std::size_t i = 0; i < AText.size() && plain;) {
    const auto c = static_cast<unsigned char>(AText[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    const std::size_t length = c < 0x80 ? 0 : UTF8SequenceLength(AText.substr(i));
    plain = length > 0;
    i += length;
  }
  if (plain) {
    AOut.push_back('"');
    AOut.append(AText);
    AOut.push_back('"');
  } else {
    AOut.append(JSONToStream(TJSON(std::string(AText))));
  }
}

}  // namespace

void TJSONText::Separate() {
  if (FAfterKey) {
    FAfterKey = false;
    return;
  }
  if (FNeedsComma) FText.push_back(',');
  FNeedsComma = true;
}

TJSONText& TJSONText::Open(char ABracket) {
  Separate();
  FText.push_back(ABracket);
  FNeedsComma = false;
  return *this;
}

TJSONText& TJSONText::Close(char ABracket) {
  FText.push_back(ABracket);
  FNeedsComma = true;
  return *this;
}

TJSONText& TJSONText::Key(std::string_view AKey) {
  Separate();
  AppendText(FText, AKey);
  FText.push_back(':');
  FAfterKey = true;
  return *this;
}

TJSONText& TJSONText::Text(std::string_view AText) {
  Separate();
  AppendText(FText, AText);
  return *this;
}

TJSONText& TJSONText::Number(int AValue) {
  Separate();
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, AValue).ptr;
  FText.append(digits, static_cast<std::size_t>(end - digits));
  return *this;
}

TJSONText& TJSONText::Number(double AValue) {
  Separate();
  // The library's own shortest form ("12.0", "1e+21"), and null for what JSON cannot hold, as
  // its dump writes them.
  if (!std::isfinite(AValue)) {
    FText.append("null");
    return *this;
  }
  char digits[64];
  const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, AValue);
  FText.append(digits, static_cast<std::size_t>(end - digits));
  return *this;
}

TJSONText& TJSONText::Value(const TJSONText& AValue) {
  Separate();
  FText.append(AValue.FText);
  return *this;
}

TJSONText& TJSONText::TextMember(std::string_view AKey, std::string_view AText) {
  if (!AText.empty()) Key(AKey).Text(AText);
  return *this;
}

}  // namespace ovix
