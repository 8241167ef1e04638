#pragma once

// Slide IDs come in two fixed-length forms made by the incubators:
//   short  D2019.11.02_S0123_I123        (22 characters)
//   long   D2021.03.15_S00417_I0042_P    (26 characters, ending in an instrument type identifier)
// Their "_"-separated parts are 0 date, 1 slide number, 2 instrument number, 3 type identifier.
// An embryo ID is a slide ID, "-" and a well number 1 to 16. All functions are pure.

#include <string>
#include <string_view>

namespace ovix {

class TSlideIDUtility {
 public:
  static bool IsValidSlideID(std::string_view ASlideID);
  // Empty text for an invalid slide ID or a part number outside 0..3.
  static std::string GetSlideIDPart(std::string_view ASlideID, int APart);
  static std::string GetSlideDate(std::string_view ASlideID);  // part 0, "yyyy.mm.dd"
  static std::string GetSlideYear(std::string_view ASlideID);  // first 4 characters of part 0
  static std::string GetInstrumentNumber(std::string_view ASlideID);  // part 2
  // Part 2, but a 4-digit number with a leading "0" loses it: slide files of both forms live in
  // 3-digit instrument folders (0042 -> 042, 1042 and 123 stay).
  static std::string GetInstrumentFolder(std::string_view ASlideID);
};

// Splits an embryo ID at its first "-". The outputs are always filled (well -1 when the text after
// the "-" is not a decimal integer); the result says whether the ID is valid.
bool ParseEmbryoID(std::string_view AEmbryoID, std::string& ASlideID, int& AWellNumber);

}  // namespace ovix
