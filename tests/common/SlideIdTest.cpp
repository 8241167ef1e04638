/*
 * Pins down the text format of slide and embryo identifiers through tables of inputs and expected
 * results. The slide tests cover validation first, then the parts cut from an identifier, which
 * come back empty when the identifier as a whole is invalid. The embryo test covers a slide
 * identifier followed by a hyphen and a well number, where the outputs are filled even if the
 * result is false.
 */
#include <gtest/gtest.h>

#include "SlideId.h"

namespace ovix {

namespace {

// The short form has 22 characters, with four slide and three instrument digits. The long form has
// 26, with five and four digits and a closing type letter or digit.
constexpr const char* kShort = "D2019.11.02_S0123_I123";
constexpr const char* kLong = "D2021.03.15_S00417_I0042_P";

TEST(SlideID, ValidityOfBothFormsAndTheirNearMisses) {
  struct Case {
    const char* id;
    bool valid;
  };
  const Case cases[] = {
      {kShort, true},
      {kLong, true},
      {"D2021.03.15_S00417_I0042_D", true},
      {"D2021.03.15_S00417_I0042_8", true},
      {"D2019.13.45_S0123_I123", true},       // digits are not range-checked
      {"D2021.03.15_S00417_I0042_X", false},  // no known instrument type
      {"D2021.03.15_S00417_I0042_p", false},  // identifiers are upper case
      {"D2019.11.02_S0123I_123", false},      // "_I" moved one place
      {"d2019.11.02_S0123_I123", false},
      {"D2019.11.02_s0123_I123", false},
      {"D2019.11.02_S0123_i123", false},
      {"D2019-11-02_S0123_I123", false},
      {"D2019.11.02_S012A_I123", false},
      {"D2019.11.02_S0123_I12", false},       // 21 characters
      {"D2019.11.02_S0123_I1234", false},     // 23 characters
      {"D2021.03.15_S0417_I00042_P", false},  // long length, short slide number
      {"D2021.03.15_S00417_I0042P_", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TSlideIDUtility::IsValidSlideID(c.id), c.valid) << c.id;
}

TEST(SlideID, PartsOfBothForms) {
  struct Case {
    const char* id;
    int part;
    const char* expected;
  };
  // Parts count from 0: date, slide number, instrument number, type. The short form has no type,
  // so part 3 is empty, as is any index outside 0 to 3. A bad type empties even the well-formed
  // date.
  const Case cases[] = {
      {kLong, 0, "2021.03.15"},
      {kLong, 1, "00417"},
      {kLong, 2, "0042"},
      {kLong, 3, "P"},
      {kShort, 0, "2019.11.02"},
      {kShort, 1, "0123"},
      {kShort, 2, "123"},
      {kShort, 3, ""},
      {kLong, 4, ""},
      {kLong, -1, ""},
      {"D2021.03.15_S00417_I0042_X", 0, ""},
      {"D2021.03.15_S00417_I0042_X", 2, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TSlideIDUtility::GetSlideIDPart(c.id, c.part), c.expected) << c.id << " " << c.part;
}

TEST(SlideID, NamedPartsAndInstrumentFolder) {
  EXPECT_EQ(TSlideIDUtility::GetSlideDate(kLong), "2021.03.15");
  EXPECT_EQ(TSlideIDUtility::GetSlideYear(kLong), "2021");
  EXPECT_EQ(TSlideIDUtility::GetSlideYear(kShort), "2019");
  EXPECT_EQ(TSlideIDUtility::GetInstrumentNumber(kLong), "0042");
  EXPECT_EQ(TSlideIDUtility::GetSlideYear("nonsense"), "");

  struct Case {
    const char* id;
    const char* folder;
  };
  // A four-digit number loses one leading zero at most: 0042 gives 042 and 0000 gives 000, while
  // 1042 stays whole.
  const Case cases[] = {
      {kLong, "042"},
      {"D2021.03.15_S00417_I1042_P", "1042"},
      {kShort, "123"},
      {"D2019.11.02_S0123_I012", "012"},  // 3 digits keep their leading zero
      {"D2021.03.15_S00417_I0000_C", "000"},
      {"invalid", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TSlideIDUtility::GetInstrumentFolder(c.id), c.folder) << c.id;
}

TEST(EmbryoID, ParsingSplitsAtTheFirstHyphenAndChecksTheWell) {
  struct Case {
    std::string text;
    bool valid;
    const char* slide;
    int well;
  };
  const std::string s = kShort;
  // Wells run from 1 to 16. Everything after the first hyphen must be a number: "-2-3" leaves
  // "2-3", which does not parse and gives -1, while "--2" leaves "-2", which parses and is then
  // rejected by the range. Without a hyphen the slide is empty.
  const Case cases[] = {
      {s + "-2", true, kShort, 2},
      {s + "-1", true, kShort, 1},
      {s + "-16", true, kShort, 16},
      {s + "-02", true, kShort, 2},
      {std::string(kLong) + "-7", true, kLong, 7},
      {s + "-0", false, kShort, 0},
      {s + "-17", false, kShort, 17},
      {s + "-x", false, kShort, -1},
      {s + "-", false, kShort, -1},
      {s + "-2x", false, kShort, -1},
      {s + "- 2", false, kShort, -1},
      {s + "-2-3", false, kShort, -1},
      {s + "--2", false, kShort, -2},
      {s + "-99999999999999", false, kShort, -1},
      {s, false, "", -1},
      {"D2019.11.02_S0123_I12-3", false, "D2019.11.02_S0123_I12", 3},
  };
  for (const Case& c : cases) {
    // The stale values show that both outputs are overwritten on failure too.
    std::string slide = "stale";
    int well = 99;
    EXPECT_EQ(ParseEmbryoID(c.text, slide, well), c.valid) << c.text;
    EXPECT_EQ(slide, c.slide) << c.text;
    EXPECT_EQ(well, c.well) << c.text;
  }
}

}  // namespace

}  // namespace ovix
