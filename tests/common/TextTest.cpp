/*
 * Pins down the exact results of the helpers for rounding, GUIDs, text, numbers, paths and the
 * API's route and key names. The tests use no fixture and share no state, so they can run alone or
 * in any order. Larger groups of inputs sit in local tables that a loop feeds to one helper,
 * printing the input or its label on failure, so a new case is usually one more row. ASSERT guards
 * what later lines of a test depend on, while EXPECT lets the remaining cases run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "ApiVocabulary.h"
#include "Guid.h"
#include "Paths.h"
#include "Platform.h"
#include "Rounding.h"
#include "Text.h"

namespace ovix {

namespace {

TEST(RoundHalfAway, HalvesGoAwayFromZero) {
  struct Case {
    float x;
    int expected;
  };
  // The edge rows matter most: 0.49999997f + 0.5f rounds up to 1.0f in float arithmetic, so adding
  // a half and truncating would give 1 instead of 0. Values beyond int, such as 3e9f, must stop at
  // its limits, and NaN must give 0, since a plain cast of either is undefined.
  const Case cases[] = {
      {2.5f, 3},
      {-2.5f, -3},
      {2.4f, 2},
      {0.5f, 1},
      {-0.5f, -1},
      {0.49f, 0},
      {-0.49f, 0},
      {0.0f, 0},
      {1.0f, 1},
      {-7.5f, -8},
      {0.49999997f, 0},
      {3e9f, std::numeric_limits<int>::max()},
      {-3e9f, std::numeric_limits<int>::min()},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundHalfAway(c.x), c.expected) << c.x;
}

TEST(GUIDText, ThirtyTwoUpperHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string g = NewGUIDText();
    // Stops the test on a wrong length, because g[12] below needs the digit to exist. Without
    // hyphens, index 12 follows the groups of 8 and 4 digits and is the version digit.
    ASSERT_EQ(g.size(), 32u);
    for (char c : g) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << g;
    EXPECT_EQ(g[12], '4') << g;  // a random (version 4) GUID
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Text, UTF16RoundTripAndBadInput) {
  const std::string text = "Zoë \xE2\x82\xAC \xF0\x9F\x98\x80";  // e-umlaut, euro, emoji
  const std::u16string wide = ToUTF16String(text);
  EXPECT_EQ(wide.size(), 8u);  // the emoji is two UTF-16 units
  EXPECT_EQ(ToUTF8String(wide), text);
  // The literal is split because a "b" straight after \xFF would be read as another hex digit. The
  // bad byte alone is replaced; its neighbours stay.
  EXPECT_EQ(ToUTF16String("a\xFF"
                          "b"),
            u"a\uFFFDb");
  EXPECT_EQ(ToUTF16String("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form
  // Half of a surrogate pair has no UTF-8 form, so it becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(ToUTF8String(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, InputIsShownCutAt256Characters) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";
  std::string euros256, euros300;
  for (int i = 0; i < 256; ++i) euros256 += euro;
  euros300 = euros256;
  for (int i = 0; i < 44; ++i) euros300 += euro;
  struct TCase {
    const char* Name;
    std::string Input;
    // The limit counts characters: 256 euros are 768 bytes and stay whole. In the bad-byte row,
    // 255 letters and \xFF make 256, so "bc" is cut, and the bad byte itself is kept unreplaced.
    std::string Shown;
  } const cases[] = {
      {"empty", "", ""},
      {"short", "Anna", "Anna"},
      {"exactly 256", std::string(256, 'a'), std::string(256, 'a')},
      {"257", std::string(257, 'a'), std::string(256, 'a') + ellipsis},
      {"one mebibyte", std::string(1 << 20, 'a'), std::string(256, 'a') + ellipsis},
      {"characters, not bytes", euros256, euros256},
      {"characters cut whole", euros300, euros256 + ellipsis},
      {"a bad byte counts as one", std::string(255, 'a') + "\xFF" + "bc",
       std::string(255, 'a') + "\xFF" + ellipsis},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ShownInput(c.Input), c.Shown);
  }
  // Here the ellipsis comes on top of the limit, unlike in CutTextToBytes.
  EXPECT_EQ(CutText("abcdef", 3), "abc" + ellipsis);

  // A byte bound never splits a character, and the ellipsis fits inside it.
  EXPECT_EQ(CutTextToBytes("abcdef", 6), "abcdef");
  EXPECT_EQ(CutTextToBytes("abcdef", 5), "ab" + ellipsis);
  // The ellipsis takes 3 of the 8 bytes; the 5 left hold one whole euro, so the result is 6 bytes
  // long.
  EXPECT_EQ(CutTextToBytes(euro + euro + euro, 8), euro + ellipsis);
  EXPECT_EQ(CutTextToBytes(euro + euro + euro, 5), ellipsis);
  const std::string big = CutTextToBytes(euros300, 100);
  EXPECT_LE(big.size(), 100u);
  // 100 - 3 leaves 97 bytes, room for 32 euros of 3 bytes, which is 96.
  EXPECT_EQ(big, euros256.substr(0, 96) + ellipsis);
}

TEST(Text, CaseTrimAndLines) {
  EXPECT_EQ(UpperCase("/get/Patients"), "/GET/PATIENTS");
  EXPECT_TRUE(SameText("PatientIDx", "patientidx"));
  EXPECT_FALSE(SameText("PatientIDx", "PatientID"));
  EXPECT_TRUE(ContainsText("2021-03-15.LOG", ".log"));
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimRight("\r\n   [\r\n"), "\r\n   [");
  // CRLF, LF and a lone CR each end a line, and a break at the very end adds no empty line.
  EXPECT_EQ(SplitLines("a\r\nb\nc\rd\r\n"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines("a\r\n\r\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(EscapeLineBreaks("x\r\ny\nz"), "x\\r\\ny\\nz");
}

// What the log writers do to outside text: nothing a terminal would act on stays raw, and
// everything else, UTF-8 beyond the C1 range included, stays as it is.
TEST(Text, EscapeControlCharacters) {
  // Each pair is input, then expected output. A C1 character is two bytes in UTF-8 but is shown as
  // one code: C2 9B becomes \x9b. C2 A0 lies just past that range and stays. The nul is appended
  // as a char because a C string literal would end at it.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text \xC3\xBC \xE2\x82\xAC", "plain text \xC3\xBC \xE2\x82\xAC"},
      {"x\r\ny\nz", "x\\r\\ny\\nz"},
      {"tab\tstays", "tab\tstays"},
      {std::string("nul") + '\0' + "!", "nul\\x00!"},
      {"a\x1b[31mred\x07\x08"
       "b",
       "a\\x1b[31mred\\x07\\x08b"},
      {"\x1f\x7f", "\\x1f\\x7f"},
      {"c1 \xC2\x80 \xC2\x9b \xC2\x9f", "c1 \\x80 \\x9b \\x9f"},
      {"nbsp \xC2\xA0, lone \xC2", "nbsp \xC2\xA0, lone \xC2"},
      {"raw \x9b byte", "raw \x9b byte"},  // no character of UTF-8, and printable in a code page
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeControlCharacters(in), out) << in;
}

TEST(Text, MaskSecret) {
  const std::string token = "0123456789ABCDEF0123456789ABCDEF";
  // Each occurrence becomes five asterisks whatever its length, so two tokens in a row give ten.
  EXPECT_EQ(MaskSecret("GET /GET/PATIENT?PatientID=" + token + "&x=" + token + token, token),
            "GET /GET/PATIENT?PatientID=*****&x=**********");
  EXPECT_EQ(MaskSecret("no token here", token), "no token here");
  EXPECT_EQ(MaskSecret("1.1 HTTP/1.1", "1"), "1.1 HTTP/1.1") << "too short to be a token";
  EXPECT_EQ(MaskSecret("a 12345678 b", "12345678"), "a ***** b");
  EXPECT_EQ(MaskSecret("text", ""), "text");
}

TEST(Numbers, ParseAndFormatWithoutLocale) {
  struct IntCase {
    const char* text;
    bool ok;
    int value;
  };
  // The whole text must be a number: spaces, a fraction or a second sign are refused. 2147483647
  // is the largest int, and one more must fail rather than wrap.
  const IntCase ints[] = {{"42", true, 42},         {"-7", true, -7},
                          {"+7", true, 7},          {"007", true, 7},
                          {"", false, 0},           {" 1", false, 0},
                          {"1 ", false, 0},         {"1.5", false, 0},
                          {"+-1", false, 0},        {"2147483647", true, 2147483647},
                          {"2147483648", false, 0}, {"0x10", false, 0}};
  for (const IntCase& c : ints) {
    // The row values of refused texts are not compared, so this test promises nothing about v
    // after a failure.
    int v = -99;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  struct FloatCase {
    const char* text;
    bool ok;
    double value;
  };
  const FloatCase floats[] = {{"12.5", true, 12.5}, {"-0.25", true, -0.25}, {"3", true, 3},
                              {"1e2", true, 100},   {"12,5", false, 0},     {"nan", false, 0},
                              {"inf", false, 0},    {"", false, 0},         {"1e999", false, 0}};
  for (const FloatCase& c : floats) {
    double v = -99;
    EXPECT_EQ(TryStrToFloat(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(IntToStr(-1234567890123LL), "-1234567890123");
  EXPECT_EQ(FloatToStr(0.1), "0.1");
  EXPECT_EQ(FloatToStr(2.5), "2.5");
  EXPECT_EQ(FormatFloatFixed(12.34, 1), "12.3");
  // The double nearest to 0.05 lies slightly above it, so rounding to one decimal gives -0.1.
  EXPECT_EQ(FormatFloatFixed(-0.05, 1), "-0.1");
  EXPECT_EQ(FormatFloatFixed(7, 1), "7.0");
}

TEST(Paths, DelimitersAndFolders) {
  const std::string D(1, PathDelimiter());
  EXPECT_EQ(IncludeTrailingPathDelimiter("/srv/data"), "/srv/data" + D);
  EXPECT_EQ(IncludeTrailingPathDelimiter("/srv/data/"), "/srv/data/");
  // An empty folder means the current one; a bare delimiter would name the root instead.
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "." + D);
  EXPECT_EQ(ExtractFilePath("/var/log/x.log"), "/var/log/");
  EXPECT_EQ(ExtractFilePath("x.log"), "");
  const std::string folder = ProgramFolder();
  // Calling back() on an empty string is undefined, so the test must stop here.
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), PathDelimiter());
  EXPECT_TRUE(std::filesystem::path(folder).is_absolute()) << folder;
}

// Windows paths end folders with "\" and take "/" as well: a data folder written with or without
// its trailing backslash is the same folder.
TEST(Paths, WindowsTakesBothDelimiters) {
  if (PathDelimiter() != '\\') GTEST_SKIP() << "for Windows paths";
  EXPECT_EQ(IncludeTrailingPathDelimiter("D:\\IncubexData"), "D:\\IncubexData\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter("D:\\IncubexData\\"), "D:\\IncubexData\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter("D:/IncubexData/"), "D:/IncubexData/");
  EXPECT_EQ(ExtractFilePath("C:\\logs\\x.log"), "C:\\logs\\");
  // With mixed delimiters, the last one of either kind ends the folder.
  EXPECT_EQ(ExtractFilePath("C:\\logs/day\\x.log"), "C:\\logs/day\\");
  EXPECT_EQ(ExtractFilePath("C:/logs/x.log"), "C:/logs/");
}

TEST(Vocabulary, RoutesAndKeysAreCompleteAndDistinct) {
  // A set drops duplicates, so equal sizes prove that the routes are distinct.
  std::set<std::string_view> routes(RouteList.begin(), RouteList.end());
  EXPECT_EQ(routes.size(), RouteList.size());
  EXPECT_EQ(RouteList.front(), "/LOGIN");
  for (std::string_view r : RouteList)
    EXPECT_EQ(UpperCase(r), r) << r;  // paths are compared upper-cased

  std::multiset<std::string_view> keys(KeyList.begin(), KeyList.end());
  EXPECT_EQ(keys.count(""), 0u);
  EXPECT_EQ(keys.count("Evaluation"), 2u);
  // "Evaluation" is counted twice above, so exactly one fewer distinct name means no other key
  // repeats. Adding another repeated key breaks this line.
  EXPECT_EQ(std::set<std::string_view>(KeyList.begin(), KeyList.end()).size(), KeyList.size() - 1);
  EXPECT_EQ(KeyList[0], "API-token");
  EXPECT_EQ(KeyList[1], "Token");
  EXPECT_NE(std::string_view(ApiKey::EmbryoIdList), std::string_view(ApiKey::EmbryoIDList));
}

}  // namespace

}  // namespace ovix
