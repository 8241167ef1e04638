/*
 * Converts text between UTF-8 and UTF-16, trims, splits, escapes, masks and shortens it, and turns
 * numbers into text and back. The functions keep no shared state, so they can be called in any
 * order; each one returns a new string, a count or a success flag. Malformed text never raises an
 * error here: the converters put U+FFFD in its place, and the cutting functions step over it byte
 * by byte. The number parsers write their output argument only when they return true.
 */
#include "Text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace ovix {

namespace {

// Writes cp as one to four bytes, with the lead byte carrying the top bits and each further byte
// six more. U+20AC, for example, becomes E2 82 AC. The range of cp is not checked, so the caller
// has to replace lone surrogates first.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// The cast matters where char is signed: without it the bytes of multi-byte UTF-8 characters would
// be negative, compare as blank and be trimmed away.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string ToUTF8String(std::u16string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const char16_t u = AText[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 &&
        AText[i + 1] <= 0xDFFF) {
      // Each half of the pair carries ten bits above the 0x10000 base: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600. The extra increment below skips the low half, which would
      // otherwise be read again as unpaired.
      AppendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(AText[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUTF8(out, kReplacement);
    } else {
      AppendUTF8(out, u);
    }
  }
  return out;
}

std::u16string ToUTF16String(std::string_view AText) {
  std::u16string out;
  // Enough for any input, since no UTF-8 sequence yields more UTF-16 units than it has bytes.
  out.reserve(AText.size());
  std::size_t i = 0;
  while (i < AText.size()) {
    const auto b0 = static_cast<unsigned char>(AText[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this sequence length; a lower result means an overlong
    // form, such as C0 80 for zero.
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A len of 0 marks a byte that cannot start a sequence. The size test has to come before the
    // loop, which reads up to len - 1 bytes past i.
    bool ok = len != 0 && i + len <= AText.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(AText[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += static_cast<char16_t>(kReplacement);
      // Only one byte is skipped, so decoding resumes at the very next one and a valid character
      // after a broken sequence is kept: E2 82 41 gives U+FFFD, U+FFFD, "A".
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string UpperCase(std::string_view AText) {
  std::string out(AText);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

std::string LowerCase(std::string_view AText) {
  std::string out(AText);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (ToLowerASCII(A[i]) != ToLowerASCII(B[i])) return false;
  return true;
}

// An empty needle is found in every text, even an empty one.
bool ContainsText(std::string_view AText, std::string_view ANeedle) {
  return LowerCase(AText).find(LowerCase(ANeedle)) != std::string::npos;
}

std::string TrimLeft(std::string_view AText) {
  std::size_t b = 0;
  while (b < AText.size() && IsBlank(AText[b])) ++b;
  return std::string(AText.substr(b));
}

std::string TrimRight(std::string_view AText) {
  std::size_t e = AText.size();
  while (e > 0 && IsBlank(AText[e - 1])) --e;
  return std::string(AText.substr(0, e));
}

std::string Trim(std::string_view AText) { return TrimLeft(TrimRight(AText)); }

std::vector<std::string> SplitLines(std::string_view AText) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] != '\r' && AText[i] != '\n') continue;
    lines.emplace_back(AText.substr(start, i - start));
    // CR LF counts as one break, so its LF is skipped here; otherwise it would add an empty line.
    // "a\r\n\r\nb" gives "a", "" and "b".
    if (AText[i] == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < AText.size()) lines.emplace_back(AText.substr(start));
  return lines;
}

std::string EscapeLineBreaks(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (char c : AText) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string EscapeControlCharacters(std::string_view AText) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto at = [&AText](std::size_t i) { return static_cast<unsigned char>(AText[i]); };
  std::string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const unsigned char c = at(i);
    unsigned char code = 0;
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < AText.size() && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) {
      // In UTF-8 these code points are C2 followed by a byte equal to the code point itself, so C2
      // 9B is written as "\x9b". The increment consumes that second byte.
      code = at(++i);  // U+0080 to U+009F
    } else {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out += "\\x";
    out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 15]);
  }
  return out;
}

std::string MaskSecret(std::string AText, std::string_view ASecret) {
  // This also keeps out an empty secret, which find would match at every position. In the loop
  // below, each search starts after the mask just inserted, so the mask's own characters are never
  // matched again.
  if (ASecret.size() < ShortestMaskedSecret) return AText;
  for (std::size_t at = AText.find(ASecret); at != std::string::npos;
       at = AText.find(ASecret, at + MaskedSecret.size()))
    AText.replace(at, ASecret.size(), MaskedSecret);
  return AText;
}

std::size_t UTF8SequenceLength(std::string_view AText) {
  if (AText.empty()) return 0;
  const auto byte = [&AText](std::size_t i) { return static_cast<unsigned char>(AText[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // Narrowed below for four lead bytes: E0 and F0 would otherwise admit overlong forms, ED
  // surrogates, and F4 values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test must stay first, as byte(1) is read without a bounds check.
  if (AText.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

namespace {

// Length in bytes of the character that starts at AText[i]; a byte that does not start a
// well-formed sequence is a character of its own.
std::size_t CharacterLength(std::string_view AText, std::size_t i) {
  // AText[i] is read unchecked, so i must be below the size; both callers' loops test that. The
  // result is at least 1 and never reaches past the end, so those loops always advance and stop
  // exactly at the end.
  const unsigned char lead = static_cast<unsigned char>(AText[i]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  if (i + length > AText.size()) return 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(AText[i + k]) & 0xC0) != 0x80) return 1;
  return length;
}

}  // namespace

std::string ShownInput(std::string_view AText) { return CutText(AText, ShownInputCharacters); }

std::string CutText(std::string_view AText, std::size_t AMaxCharacters) {
  // Fewer bytes than allowed characters: nothing to cut, and nothing to walk through.
  if (AText.size() <= AMaxCharacters) return std::string(AText);
  std::size_t end = 0;
  for (std::size_t n = 0; n < AMaxCharacters && end < AText.size(); ++n)
    end += CharacterLength(AText, end);
  // A text with more bytes than the limit may still have few enough characters: four bytes holding
  // two characters pass a limit of 3 whole, without a mark.
  if (end >= AText.size()) return std::string(AText);
  std::string out(AText.substr(0, end));
  out += CutMark;
  return out;
}

std::string CutTextToBytes(std::string_view AText, std::size_t AMaxBytes) {
  if (AText.size() <= AMaxBytes) return std::string(AText);
  if (AMaxBytes < CutMark.size()) return std::string();
  // The mark takes 3 bytes of the limit, so "abcdef" cut to 5 bytes keeps "ab" plus the mark. A
  // limit of exactly 3 leaves the mark alone.
  const std::size_t room = AMaxBytes - CutMark.size();
  std::size_t end = 0;
  while (end < AText.size()) {
    const std::size_t next = end + CharacterLength(AText, end);
    if (next > room) break;
    end = next;
  }
  std::string out(AText.substr(0, end));
  out += CutMark;
  return out;
}

std::string IntToStr(long long AValue) {
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), AValue);
  return std::string(buf.data(), r.ptr);
}

bool TryStrToInt64(std::string_view AText, long long& AValue) {
  const char* first = AText.data();
  const char* last = first + AText.size();
  // std::from_chars accepts a minus sign but no plus, so the plus is skipped by hand. The second
  // test then keeps "+-5" from being read as -5.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return false;
  }
  long long v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (first == last || ec != std::errc() || end != last) return false;
  AValue = v;
  return true;
}

bool TryStrToInt(std::string_view AText, int& AValue) {
  long long v = 0;
  // Parsing in the wider type first lets 2147483648 be refused here rather than wrapped by the
  // cast.
  if (!TryStrToInt64(AText, v) || v < INT32_MIN || v > INT32_MAX) return false;
  AValue = static_cast<int>(v);
  return true;
}

std::string FloatToStr(double AValue) {
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), AValue);
  return std::string(buf.data(), r.ptr);
}

std::string FormatFloatFixed(double AValue, int ADecimals) {
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), AValue,
                               std::chars_format::fixed, ADecimals < 0 ? 0 : ADecimals);
  // The buffer holds the 309 integer digits of the largest double, but a large ADecimals can still
  // overflow it; the shortest form is returned then.
  if (r.ec != std::errc()) return FloatToStr(AValue);
  return std::string(buf.data(), r.ptr);
}

bool TryStrToFloat(std::string_view AText, double& AValue) {
  const char* first = AText.data();
  const char* last = first + AText.size();
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return false;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // from_chars also reads "inf" and "nan", which are no numbers on the wire.
  if (first == last || ec != std::errc() || end != last || !std::isfinite(v)) return false;
  AValue = v;
  return true;
}

}  // namespace ovix
