/*
 * Checks the INI reader and two text parsers by writing small files into a temporary folder and
 * comparing what comes back. The fixture supplies the folder and writes the file, and each test
 * then builds a TIniFile on that name and queries it. Together the tests pin down how lines,
 * sections and quotes are read, which names are listed or recorded, and how the encoding is
 * recognised. Integer and list parsing are tested without a file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "IniFile.h"
#include "Platform.h"
#include "TestFiles.h"

namespace ovix {

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { FFolder = FDir.Path().string(); }

  // Every call replaces the same test.ini. Binary mode keeps \r\n, byte order marks and UTF-16
  // bytes exactly as given, and the temporary stream closes at the end of its statement, so the
  // text is on disk before a reader opens the name.
  std::string Write(const std::string& text) {
    const std::string name = FFolder + "/test.ini";
    std::ofstream(name, std::ios::binary) << text;
    return name;
  }

  TTempDir FDir{"ini"};
  std::string FFolder;
};

TEST_F(IniFileTest, MissingFileReadsAsEmpty) {
  const TIniFile ini(FFolder + "/absent.ini");
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadString("Log", "LogFile", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("Log", "LogLevel", 2), 2);
}

TEST_F(IniFileTest, ProfileRules) {
  const TIniFile ini(
      Write("\xEF\xBB\xBF"
            "orphan=before any section\r\n"
            "[Database]\r\n"
            "  Path =  /srv/data  \r\n"
            "path=/second/occurrence\r\n"
            "; Quoted=commented out\r\n"
            "   ;Port=1\r\n"
            "Quoted=\"  keeps blanks  \"\r\n"
            "HalfQuoted=\"open only\r\n"
            "Alt=/a;/b ; not a comment\r\n"
            "Empty=\r\n"
            "no equals sign here\n"
            "[ connection ]\n"
            "PORT=4443\n"
            "[DATABASE]\n"
            "Late=found in the repeated section\n"));
  EXPECT_TRUE(ini.Exists());
  // Names match whatever their case, blanks around key and value are dropped, and the first of two
  // equal keys wins: "/srv/data", not "/second/occurrence".
  EXPECT_EQ(ini.ReadString("database", "PATH", "x"), "/srv/data");
  EXPECT_EQ(ini.ReadString("Database", "Quoted", "x"), "  keeps blanks  ");
  // Quotes are removed only as a pair; a single opening one stays part of the value.
  EXPECT_EQ(ini.ReadString("Database", "HalfQuoted", "x"), "\"open only");
  EXPECT_EQ(ini.ReadString("Database", "Alt", "x"), "/a;/b ; not a comment");
  // A key with nothing after "=" is present, so it yields an empty text and not the default.
  EXPECT_EQ(ini.ReadString("Database", "Empty", "x"), "");
  EXPECT_TRUE(ini.ValueExists("Database", "Empty"));
  // A repeated header, here in other case, continues the earlier section instead of hiding it.
  EXPECT_EQ(ini.ReadString("Database", "Late", "x"), "found in the repeated section");
  EXPECT_EQ(ini.ReadInteger("Connection", "Port", 1), 4443);
  EXPECT_EQ(ini.ReadString("Database", "Port", "none"), "none");  // the commented one
  // A key above the first header belongs to no section, not even to the one with an empty name.
  EXPECT_EQ(ini.ReadString("", "orphan", "none"), "none");
}

TEST_F(IniFileTest, ListsWhatTheFileHoldsAndRecordsWhatWasAskedFor) {
  // Declared before the reader, which is given its address, so that it outlives the reader.
  std::vector<TIniName> asked;
  const TIniFile ini(Write("orphan=x\n[Log]\nLogFile=a\n[Empty]\n[log]\nlogfile=b\nLevel=2\n"),
                     &asked);
  // A repeated section is listed once, in its first spelling, and one without keys is listed too;
  // Keys() below keeps every occurrence as spelled in the file.
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Log", "Empty"}));
  std::vector<std::string> keys;
  for (const TIniName& name : ini.Keys()) keys.push_back(name.Section + "/" + name.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Log/LogFile", "log/logfile", "log/Level"}));

  // Neither loading the file nor listing its contents counts as asking for a key.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(ini.ReadString("Log", "LogFile", ""), "a");
  EXPECT_EQ(ini.ReadInteger("Connection", "Port", 1), 1);  // absent keys are known all the same
  EXPECT_TRUE(ini.ValueExists("LOG", "LOGFILE"));          // the same name once, as first asked
  std::vector<std::string> names;
  for (const TIniName& name : asked) names.push_back(name.Section + "/" + name.Key);
  EXPECT_EQ(names, (std::vector<std::string>{"Log/LogFile", "Connection/Port"}));
}

// The bytes of a UTF-16 text, after its byte order mark.
std::string UTF16Bytes(std::u16string_view AText, bool ALittleEndian) {
  std::string bytes = ALittleEndian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char16_t unit : AText) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    // U+00FC becomes FC 00 in little endian and 00 FC in big endian. The braces build a string of
    // exactly two chars, so a zero byte is kept.
    bytes += ALittleEndian ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

// As editors save a file: Notepad's "UTF-8", "UTF-8 with BOM" and "Unicode" (UTF-16 LE, also
// PowerShell 5's ">"), and "Unicode big endian". A folder name beyond ASCII and a character
// beyond the 16-bit plane (a surrogate pair in UTF-16) come out as the same UTF-8.
TEST_F(IniFileTest, ReadsEachEncodingAsTheSameText) {
  const std::string path = "/tmp/Klinik M\xC3\xBCller/Daten \xF0\x9F\x98\x80";
  const std::string utf8 = "[Database]\r\nPath=" + path + "\r\n[Connection]\r\nPort=4443\r\n";
  const std::u16string utf16 =
      u"[Database]\r\nPath=/tmp/Klinik M\u00FCller/Daten \U0001F600\r\n"
      u"[Connection]\r\nPort=4443\r\n";
  // The last case adds half a unit after a complete text; the stray byte must change neither the
  // encoding found nor the values.
  const struct {
    const char* Name;
    std::string Bytes;
    TIniEncoding Encoding;
  } cases[] = {
      {"UTF-8", utf8, ieUTF8},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + utf8, ieUTF8BOM},
      {"UTF-16 LE", UTF16Bytes(utf16, true), ieUTF16LE},
      {"UTF-16 BE", UTF16Bytes(utf16, false), ieUTF16BE},
      {"UTF-16 LE cut after an odd byte", UTF16Bytes(utf16, true) + "\x0A", ieUTF16LE},
  };
  for (const auto& c : cases) {
    const TIniFile ini(Write(c.Bytes));
    EXPECT_EQ(ini.Encoding(), c.Encoding) << c.Name;
    EXPECT_EQ(ini.ReadString("Database", "Path", "x"), path) << c.Name;
    EXPECT_EQ(ini.ReadInteger("Connection", "Port", 1), 4443) << c.Name;
  }
}

// Notepad's "ANSI": not UTF-8, so read in the system's code page where there is one; elsewhere
// the bytes stay as they are, as they did before.
TEST_F(IniFileTest, TextThatIsNotUTF8IsReadInTheSystemCodePage) {
  // The byte FC can't occur in valid UTF-8, which is what rules that encoding out.
  const TIniFile ini(Write("[Database]\r\nPath=C:\\Klinik M\xFCller\\Daten\r\n"));
  EXPECT_EQ(ini.Encoding(), ieCodePage);
  const std::string read = ini.ReadString("Database", "Path", "x");
  if (SystemCodePageName().empty())
    EXPECT_EQ(read, "C:\\Klinik M\xFCller\\Daten");
  else if (SystemCodePageName() == "ANSI code page 1252")
    EXPECT_EQ(read, "C:\\Klinik M\xC3\xBCller\\Daten");
  else
    GTEST_SKIP() << "the code page is not 1252 but " << SystemCodePageName();
}

TEST(IniInteger, DecimalAndHexOnly) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  // The sign goes before the hex prefix, so "-$10" is -16 while "$-1" is refused. 2147483648 is
  // one past the largest int and fails instead of wrapping. The lowest int is written as a
  // subtraction because its digits alone don't fit an int.
  const Case cases[] = {
      {"10", true, 10},
      {"-1", true, -1},
      {"$10", true, 16},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"-$10", true, -16},
      {"$7FFFFFFF", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"abc", false, 0},
      {"12abc", false, 0},
      {"1.5", false, 0},
      {"", false, 0},
      {"$-1", false, 0},
      {"--1", false, 0},
  };
  for (const Case& c : cases) {
    int v = -99;
    EXPECT_EQ(TIniFile::TryParseInteger(c.text, v), c.ok) << c.text;
    // For refused text only the result is checked, not what v holds afterwards.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(DelimitedText, BlanksSplitUnlessQuoted) {
  using L = std::vector<std::string>;
  struct Case {
    const char* text;
    L items;
  };
  // Blanks and tabs separate just as semicolons do, and runs of separators yield no empty items.
  // Inside quotes a doubled quote stands for one, and a missing closing quote lets the item run to
  // the end of the text.
  const Case cases[] = {
      {"/a;/b", L{"/a", "/b"}},
      {"", L{}},
      {";", L{}},
      {";;/a;;", L{"/a"}},
      {"  /a  ;  /b  ", L{"/a", "/b"}},
      {"/my slides;/b", L{"/my", "slides", "/b"}},
      {"\"/my slides\";/b", L{"/my slides", "/b"}},
      {"\"/say \"\"hi\"\"\"", L{"/say \"hi\""}},
      {"\"/unterminated", L{"/unterminated"}},
      {"/a\t/b", L{"/a", "/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitDelimitedText(c.text), c.items) << c.text;
}

}  // namespace

}  // namespace ovix
