/*
 * Checks slide IDs by fixed character positions, cuts them into parts and splits embryo IDs into
 * slide ID and well number. The part getters go through GetSlideIDPart, which validates the whole
 * ID first, so an invalid ID gives empty text from each of them. ParseEmbryoID splits first and
 * validates the slide part last.
 */
#include "SlideId.h"

#include <charconv>

#include "Definitions.h"

namespace ovix {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Positions are 1-based, as in the slide ID layout.
bool DigitsAt(std::string_view s, std::size_t from, std::size_t to) {
  for (std::size_t p = from; p <= to; ++p)
    if (!IsDigit(s[p - 1])) return false;
  return true;
}

bool CharAt(std::string_view s, std::size_t pos, char c) { return s[pos - 1] == c; }

}  // namespace

bool TSlideIDUtility::IsValidSlideID(std::string_view s) {
  // The length is tested first because DigitsAt and CharAt index without a bounds check.
  if ((s.size() != 22 && s.size() != 26) || !CharAt(s, 1, 'D')) return false;
  if (!DigitsAt(s, 2, 5) || !DigitsAt(s, 7, 8) || !DigitsAt(s, 10, 11) || !DigitsAt(s, 14, 17))
    return false;
  if (!CharAt(s, 6, '.') || !CharAt(s, 9, '.') || !CharAt(s, 12, '_') || !CharAt(s, 13, 'S'))
    return false;
  if (s.size() == 22) return CharAt(s, 18, '_') && CharAt(s, 19, 'I') && DigitsAt(s, 20, 22);
  // The long form has a fifth slide digit, so its "_" and "I" sit one place later than in the
  // short form. substr counts from 0, so substr(25, 1) is position 26, the type letter.
  return DigitsAt(s, 18, 18) && CharAt(s, 19, '_') && CharAt(s, 20, 'I') && DigitsAt(s, 21, 24) &&
         CharAt(s, 25, '_') && GetInstrumentTypeFromIdentifier(s.substr(25, 1)) != IT_UNKNOWN;
}

std::string TSlideIDUtility::GetSlideIDPart(std::string_view ASlideID, int APart) {
  if (APart < 0 || APart > 3 || !IsValidSlideID(ASlideID)) return {};
  std::string_view rest = ASlideID;
  int k = 0;
  std::size_t sep = rest.find('_');
  // Each turn drops one part with its "_". For D2019.11.02_S0123_I123 and part 1, one turn leaves
  // S0123_I123 with sep 5, and the last return gives 0123.
  while (sep != std::string_view::npos && k != APart) {
    rest.remove_prefix(sep + 1);
    ++k;
    sep = rest.find('_');
  }
  // The short form runs out of separators at k == 2, so part 3 is empty there.
  if (APart == 3) return k == 3 ? std::string(rest) : std::string();
  // Parts 0 to 2 lose their leading letter (D, S or I); part 2 may run to the end (short form).
  return std::string(
      rest.substr(1, sep == std::string_view::npos ? std::string_view::npos : sep - 1));
}

std::string TSlideIDUtility::GetSlideDate(std::string_view ASlideID) {
  return GetSlideIDPart(ASlideID, 0);
}

std::string TSlideIDUtility::GetSlideYear(std::string_view ASlideID) {
  return GetSlideIDPart(ASlideID, 0).substr(0, 4);
}

std::string TSlideIDUtility::GetInstrumentNumber(std::string_view ASlideID) {
  return GetSlideIDPart(ASlideID, 2);
}

std::string TSlideIDUtility::GetInstrumentFolder(std::string_view ASlideID) {
  std::string number = GetInstrumentNumber(ASlideID);
  if (number.size() == 4 && number[0] == '0') number.erase(0, 1);
  return number;
}

bool ParseEmbryoID(std::string_view AEmbryoID, std::string& ASlideID, int& AWellNumber) {
  ASlideID.clear();
  AWellNumber = -1;
  const std::size_t dash = AEmbryoID.find('-');
  if (dash == std::string_view::npos) return false;
  ASlideID = std::string(AEmbryoID.substr(0, dash));
  const std::string_view well = AEmbryoID.substr(dash + 1);
  int value = 0;
  const char* first = well.data();
  const char* last = well.data() + well.size();
  if (first != last && *first == '+') ++first;  // an explicit plus sign is still an integer
  const auto [end, ec] = std::from_chars(first, last, value);
  // Text after the digits, as in 5x, or a value too large for int leaves -1. A well of 17 is still
  // stored, and the range test below rejects it.
  if (!well.empty() && ec == std::errc() && end == last) AWellNumber = value;
  return TSlideIDUtility::IsValidSlideID(ASlideID) && AWellNumber >= 1 && AWellNumber <= 16;
}

}  // namespace ovix
