#include "IniFile.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "Platform.h"
#include "Text.h"

namespace ovix {

namespace {

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as blank where char is
// signed.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Unquote(std::string value) {
  // A lone quote character is its own front and back; the size check keeps it as it stands.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::string DecodeIniText(std::string_view ABytes, TIniEncoding& AEncoding) {
  const auto starts = [ABytes](std::string_view AMark) { return ABytes.starts_with(AMark); };
  if (starts("\xEF\xBB\xBF")) {
    AEncoding = ieUTF8BOM;
    return std::string(ABytes.substr(3));
  }
  const bool little = starts("\xFF\xFE");
  if (little || starts("\xFE\xFF")) {
    AEncoding = little ? ieUTF16LE : ieUTF16BE;
    std::u16string units;
    units.reserve(ABytes.size() / 2);
    // A last odd byte is half a character of a cut file: dropped.
    for (std::size_t i = 2; i + 1 < ABytes.size(); i += 2) {
      const auto first = static_cast<unsigned char>(ABytes[i]);
      const auto second = static_cast<unsigned char>(ABytes[i + 1]);
      units.push_back(static_cast<char16_t>(little ? first | second << 8 : first << 8 | second));
    }
    return ToUTF8String(units);
  }
  for (std::size_t i = 0; i < ABytes.size();) {
    const std::size_t length = UTF8SequenceLength(ABytes.substr(i));
    if (length == 0) {
      AEncoding = ieCodePage;
      return SystemCodePageToUTF8(ABytes);
    }
    i += length;
  }
  AEncoding = ieUTF8;
  return std::string(ABytes);
}

std::string IniEncodingName(TIniEncoding AEncoding) {
  switch (AEncoding) {
    case ieUTF8: return "UTF-8";
    case ieUTF8BOM: return "UTF-8 with byte order mark";
    case ieUTF16LE: return "UTF-16 LE with byte order mark";
    case ieUTF16BE: return "UTF-16 BE with byte order mark";
    case ieCodePage: return "not UTF-8";
  }
  return "unknown";
}

TIniFile::TIniFile(const std::string& AFileName, std::vector<TIniName>* AAsked)
    : FFileName(AFileName), FAsked(AAsked) {
  std::ifstream in;
  try {
    in.open(PathOf(AFileName), std::ios::binary);
  } catch (const std::exception&) {
    return;  // a name the system cannot take names no file
  }
  if (!in) return;
  FExists = true;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = DecodeIniText(buffer.str(), FEncoding);

  std::string section;
  bool inSection = false;  // keys before the first section line belong to no section
  for (const std::string& raw : SplitLines(text)) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      inSection = true;
      bool seen = false;
      for (const std::string& known : FSections) seen = seen || SameText(known, section);
      if (!seen) FSections.push_back(section);
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inSection || eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    FEntries.push_back({section, std::move(key), Unquote(Trim(line.substr(eq + 1)))});
  }
}

std::vector<TIniName> TIniFile::Keys() const {
  std::vector<TIniName> keys;
  for (const TEntry& e : FEntries) keys.push_back({e.Section, e.Key});
  return keys;
}

const TIniFile::TEntry* TIniFile::Find(std::string_view ASection, std::string_view AKey) const {
  // Recorded before the search, so names that the file lacks are collected too.
  if (FAsked != nullptr) {
    bool asked = false;
    for (const TIniName& name : *FAsked)
      asked = asked || (SameText(name.Section, ASection) && SameText(name.Key, AKey));
    if (!asked) FAsked->push_back({std::string(ASection), std::string(AKey)});
  }
  for (const TEntry& e : FEntries)
    if (SameText(e.Section, ASection) && SameText(e.Key, AKey)) return &e;
  return nullptr;
}

bool TIniFile::ValueExists(std::string_view ASection, std::string_view AKey) const {
  return Find(ASection, AKey) != nullptr;
}

std::string TIniFile::ReadString(std::string_view ASection, std::string_view AKey,
                                 std::string_view ADefault) const {
  const TEntry* e = Find(ASection, AKey);
  return e ? e->Value : std::string(ADefault);
}

int TIniFile::ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const {
  const TEntry* e = Find(ASection, AKey);
  int value = 0;
  return e && TryParseInteger(e->Value, value) ? value : ADefault;
}

bool TIniFile::TryParseInteger(std::string_view AText, int& AValue) {
  bool negative = false;
  std::string_view s = AText;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // from_chars would accept its own sign after ours; a digit must come first.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  const long long value =
      negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  // The 64-bit magnitude can hold 2147483648, which passes only with a minus sign. "$FFFFFFFF" is
  // 4294967295 and is refused, not wrapped to -1.
  if (magnitude > 0x80000000ULL || value < INT32_MIN || value > INT32_MAX) return false;
  AValue = static_cast<int>(value);
  return true;
}

// With ";" the text a b;"c;d";;e gives a, b, c;d and e. A quote opens a quoted item only at the
// item's start, and one never closed runs to the end of the text.
std::vector<std::string> SplitDelimitedText(std::string_view AText, char ADelimiter) {
  std::vector<std::string> items;
  std::size_t p = 0;
  const std::size_t n = AText.size();
  auto skipBlanks = [&] {
    while (p < n && IsBlank(AText[p])) ++p;
  };
  skipBlanks();
  while (p < n) {
    std::string item;
    if (AText[p] == '"') {
      ++p;
      while (p < n) {
        if (AText[p] == '"') {
          if (p + 1 < n && AText[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += AText[p++];
      }
    } else {
      const std::size_t start = p;
      while (p < n && !IsBlank(AText[p]) && AText[p] != ADelimiter) ++p;
      item.assign(AText.substr(start, p - start));
    }
    if (!item.empty()) items.push_back(std::move(item));
    skipBlanks();
    if (p < n && AText[p] == ADelimiter) {
      ++p;
      skipBlanks();
    }
  }
  return items;
}

}  // namespace ovix
