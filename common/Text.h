#pragma once

// Text helpers. Text is UTF-8 in std::string throughout; UTF-16 appears only where a count of
// UTF-16 units matters. Numbers are formatted and parsed with std::to_chars / std::from_chars
// only, so "." is the decimal separator whatever locale the process runs in.

#include <string>
#include <string_view>
#include <vector>

namespace ovix {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUTF8String(std::u16string_view AText);
// UTF-8 to UTF-16; a malformed byte sequence becomes U+FFFD per bad byte.
std::u16string ToUTF16String(std::string_view AText);

// ASCII-only case mapping; other bytes are left as they are.
std::string UpperCase(std::string_view AText);
std::string LowerCase(std::string_view AText);
// Equal without regard to ASCII letter case.
bool SameText(std::string_view A, std::string_view B);
// True when ANeedle occurs in AText, ASCII letter case ignored.
bool ContainsText(std::string_view AText, std::string_view ANeedle);

// Drop every character up to and including the blank (control characters count as blanks).
std::string Trim(std::string_view AText);
std::string TrimLeft(std::string_view AText);
std::string TrimRight(std::string_view AText);

// Lines split at CR LF, lone CR or lone LF. A final line break gives no empty last line.
std::vector<std::string> SplitLines(std::string_view AText);
// CR and LF written as the two characters "\r" and "\n", so a text stays on one line.
std::string EscapeLineBreaks(std::string_view AText);
// As EscapeLineBreaks, and every other control character but tab (C0, DEL, and C1 in its UTF-8
// form) written as "\x" and two lower-case hex digits of its code point ("\x1b"), so that no
// text in a log file can move a terminal's cursor, recolour it or ring its bell.
std::string EscapeControlCharacters(std::string_view AText);

// What stands for a secret in the general log: a request's own token wherever the client put it
// (a query parameter, the path, another header).
inline constexpr std::string_view MaskedSecret = "*****";
// A secret shorter than this is no token of the server's and is left alone, rather than blot out
// every such piece of a log line.
inline constexpr std::size_t ShortestMaskedSecret = 8;
// AText with every occurrence of ASecret replaced by MaskedSecret.
std::string MaskSecret(std::string AText, std::string_view ASecret);

// How much of a request's input a log line, an audit line or a status text shows. A client
// decides how long its input is; what it may write into the log files, and send back in a
// reason phrase, must not be its choice. Only the copy shown is cut, never the stored data.
inline constexpr std::size_t ShownInputCharacters = 256;
// The ellipsis that ends a text that was cut.
inline constexpr std::string_view CutMark = "\xE2\x80\xA6";  // U+2026, in UTF-8
// The first ShownInputCharacters characters of the input, then CutMark when there was more.
std::string ShownInput(std::string_view AText);
// The first AMaxCharacters characters, then CutMark when there was more. A character is one
// UTF-8 sequence; a byte that is not valid UTF-8 counts as one.
std::string CutText(std::string_view AText, std::size_t AMaxCharacters);
// At most AMaxBytes bytes, CutMark included when the text was cut, never inside a character.
std::string CutTextToBytes(std::string_view AText, std::size_t AMaxBytes);
// The length of the UTF-8 sequence at the start of AText as strict readers take it (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF); 0 when it is not one or AText is
// empty.
std::size_t UTF8SequenceLength(std::string_view AText);

std::string IntToStr(long long AValue);
// Decimal integers with an optional sign and nothing else around them (no blanks).
bool TryStrToInt(std::string_view AText, int& AValue);
bool TryStrToInt64(std::string_view AText, long long& AValue);
// The shortest text that reads back as the same double ("0.1", "2.5", "1e+20").
std::string FloatToStr(double AValue);
// Fixed notation with ADecimals digits after the point ("12.3" for 12.34 and 1 decimal).
std::string FormatFloatFixed(double AValue, int ADecimals);
// A decimal number with "." as separator, optional sign and exponent; no blanks, no hex.
bool TryStrToFloat(std::string_view AText, double& AValue);

}  // namespace ovix
