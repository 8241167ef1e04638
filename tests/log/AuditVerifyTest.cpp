// The verifier of the event chain: every break of a file named, the check going on after each,
// emptied day files, folders and name patterns as arguments, and the keyed chain.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "AuditEvents.h"
#include "Clock.h"
#include "LogTesting.h"
#include "Text.h"

namespace ovix {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string kKey = "a key of the server's, not of whoever writes the folder";

// Gives each test an empty place for day files and helpers that write real chains, which the tests
// then damage by hand and hand to the verifier. The clock set while writing stays in force until
// TearDown.
class AuditVerifyTest : public TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    // The path ends with the delimiter here, so DayFile can append the name directly and a pattern
    // can be added in the same way.
    FEvents = FFolder + "events" + Delim();
  }
  void TearDown() override {
    SetClockSource({});
    TTempFolderTest::TearDown();
  }
  std::string DayFile(const std::string& ADay) const { return FEvents + ADay + ".jsonl"; }
  // AEach events on each of the days 2024-01-20 + ADays, written by the server's own writer.
  void WriteDays(const std::vector<int>& ADays, int AEach, const std::string& AKeyFile = {}) {
    // One writer serves all the days, so the chain runs through them in the order given. The -1
    // keeps it from deleting any day file when the day changes.
    TAuditEvents events(FEvents, -1, AKeyFile);
    for (int day : ADays) {
      const auto at = sys_days{year{2024} / January / 20} + days{day} + hours{9};
      SetClockSource([at] { return at; });
      for (int i = 0; i < AEach; ++i) {
        TAuditEvent event;
        event.User = "user" + std::to_string(i);
        event.Status = 200;
        // A failed ASSERT leaves only this helper, not the calling test, so callers that depend on
        // the lines check their number themselves.
        ASSERT_TRUE(events.Write(event));
      }
    }
  }
  // An empty key stands for the plain SHA-256 chain; with a key the verifier expects HMAC values.
  static std::string Verify(const std::vector<std::string>& AFiles, bool& AIntact,
                            std::string_view AKey = {}) {
    std::ostringstream out;
    AIntact = VerifyAuditEvents(AFiles, out, AKey);
    return out.str();
  }
  // Leaving out the last line end needs at least one line, as there is otherwise no character to
  // remove.
  static std::string Joined(const std::vector<std::string>& ALines, bool ALastLineEnd = true) {
    std::string text;
    for (const std::string& line : ALines) text += line + "\n";
    if (!ALastLineEnd) text.pop_back();
    return text;
  }
  std::string FEvents;
};

TEST_F(AuditVerifyTest, EveryBreakOfAFileIsNamedAndTheCheckGoesOnAfterEach) {
  WriteDays({0}, 10);
  const std::string file = DayFile("2024-01-20");
  const std::vector<std::string> original = SplitLines(ReadFile(file));
  ASSERT_EQ(original.size(), 10u);
  std::vector<std::string> lines = original;
  lines[1].replace(lines[1].find("user1"), 5, "userX");     // line 3 no longer continues it
  lines.insert(lines.begin() + 5, original[8]);             // a copy as line 6, named once
  lines.insert(lines.begin() + 8, "{\"time\":\"2024-01-");  // a fragment as line 9, named once
  // 12 lines now; the last one without its line end.
  WriteFile(file, Joined(lines, false));
  bool intact = true;
  const std::string output = Verify({file}, intact);
  EXPECT_FALSE(intact);
  // The whole output is compared, so a follow-up message or a closing line that calls the chain
  // intact would fail the test.
  EXPECT_EQ(output,
            file +
                ": line 3: prev does not match line 2 (that line was changed, or lines were "
                "removed or inserted before this one)\n" +
                file +
                ": line 6: prev does not match line 5 (that line was changed, or lines were "
                "removed or inserted before this one)\n" +
                file + ": line 9: not an audit event line\n" + file +
                ": line 12: the line has no line end (cut off, or added by hand)\n");
}

TEST_F(AuditVerifyTest, AFragmentAfterWhichTheChainGoesOnIsNamedOnce) {
  // What a server that appended after a torn line, as earlier versions did, left behind.
  WriteDays({0}, 4);
  const std::string file = DayFile("2024-01-20");
  std::vector<std::string> lines = SplitLines(ReadFile(file));
  lines.insert(lines.begin() + 2, lines[2].substr(0, 40));
  WriteFile(file, Joined(lines));
  bool intact = true;
  EXPECT_EQ(Verify({file}, intact), file + ": line 3: not an audit event line\n");
  EXPECT_FALSE(intact);
}

TEST_F(AuditVerifyTest, AnEmptyDayFileAfterADayWithEventsIsBroken) {
  WriteDays({0, 1, 2}, 3);
  WriteFile(DayFile("2024-01-21"), "");  // ": >" on a day file
  bool intact = true;
  const std::string output =
      Verify({DayFile("2024-01-20"), DayFile("2024-01-21"), DayFile("2024-01-22")}, intact);
  EXPECT_FALSE(intact);
  // The emptied day has no last line to offer, so the 22nd is compared with the 20th, the last day
  // that has events. Both the emptied file and the break behind it are named.
  EXPECT_EQ(output, DayFile("2024-01-20") + ": 3 events, chain intact\n" + DayFile("2024-01-21") +
                        ": no events, but " + DayFile("2024-01-20") +
                        " before it holds events (its lines were removed)\n" +
                        DayFile("2024-01-22") + ": line 1: prev does not match the last line of " +
                        DayFile("2024-01-20") +
                        " (lines were removed or changed at the day change)\n");
  // An empty file with no day of events before it is no evidence of anything.
  fs::remove(DayFile("2024-01-20"));
  fs::remove(DayFile("2024-01-22"));
  EXPECT_EQ(Verify({DayFile("2024-01-21")}, intact),
            DayFile("2024-01-21") + ": 0 events, chain intact\n");
  EXPECT_TRUE(intact);
}

TEST_F(AuditVerifyTest, FoldersAndPatternsStandForTheirDayFilesByDate) {
  // The days are written out of order on purpose: the expected lists are sorted by date, not by
  // when the files were made.
  WriteDays({2, 0, 1}, 1);
  WriteFile(FEvents + "notes.txt", "not an event file\n");
  WriteFile(FEvents + "2024-01-20.jsonl.bak", "a copy\n");
  struct TCase {
    const char* Name;
    std::vector<std::string> Arguments;
    std::vector<std::string> Files;
    bool Found;
    std::string Output;
  };
  const std::string a = DayFile("2024-01-20"), b = DayFile("2024-01-21"), c = DayFile("2024-01-22");
  // Folders and patterns are replaced by the day files they stand for, while a plain name passes
  // through unchanged, in the order given and even if no such file exists. Only a folder or
  // pattern that yields nothing makes the result false, with a message naming the argument.
  const TCase cases[] = {
      {"folder", {FEvents}, {a, b, c}, true, ""},
      {"folder without its delimiter", {FFolder + "events"}, {a, b, c}, true, ""},
      {"star", {FEvents + "*.jsonl"}, {a, b, c}, true, ""},
      {"question marks", {FEvents + "2024-01-2?.jsonl"}, {a, b, c}, true, ""},
      {"part of a name", {FEvents + "*-21.*"}, {b}, true, ""},
      {"a file as it is", {b, a}, {b, a}, true, ""},
      {"no match",
       {FEvents + "2023-*.jsonl"},
       {},
       false,
       FEvents + "2023-*.jsonl: no file matches\n"},
      {"a folder without day files",
       {FFolder},
       {},
       false,
       FFolder + ": no audit event files (yyyy-mm-dd.jsonl) in this folder\n"},
      {"a missing file stays, to be said unreadable",
       {FEvents + "none.jsonl"},
       {FEvents + "none.jsonl"},
       true,
       ""},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    std::vector<std::string> files;
    std::ostringstream out;
    EXPECT_EQ(ExpandAuditEventArguments(t.Arguments, files, out), t.Found);
    EXPECT_EQ(files, t.Files);
    EXPECT_EQ(out.str(), t.Output);
  }
}

TEST(AuditNamePatternTest, StarAndQuestionMark) {
  struct TCase {
    const char* Name;
    const char* Pattern;
    bool Matches;
  };
  // The pattern has to cover the whole name, so *.json does not match .jsonl. A star may stand for
  // nothing, as the last one in a*b*c* does, while a question mark needs exactly one character.
  // For a.jsonl.jsonl the star has to reach past the first .jsonl, so a matcher that stops at the
  // first fit would fail.
  const TCase cases[] = {
      {"2024-01-20.jsonl", "*.jsonl", true},
      {"2024-01-20.jsonl", "*", true},
      {"2024-01-20.jsonl", "2024-*-20.jsonl", true},
      {"2024-01-20.jsonl", "2024-?1-2?.js?nl", true},
      {"2024-01-20.jsonl", "*.json", false},
      {"2024-01-20.jsonl", "2024-01-2?.jsonl?", false},
      {"a.jsonl.jsonl", "*.jsonl", true},
      {"", "*", true},
      {"abc", "a*b*c*", true},
      {"abc", "a*d", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(MatchesNamePattern(c.Name, c.Pattern), c.Matches) << c.Name << " " << c.Pattern;
#ifdef _WIN32
  // Case is ignored on Windows and counts elsewhere, following what is usual for file names there.
  EXPECT_TRUE(MatchesNamePattern("2024-01-20.JSONL", "*.jsonl"));
#else
  EXPECT_FALSE(MatchesNamePattern("2024-01-20.JSONL", "*.jsonl"));
#endif
}

TEST_F(AuditVerifyTest, AKeyedChainVerifiesWithItsKeyOnly) {
  const std::string keyFile = FFolder + "audit.key";
  WriteFile(keyFile, kKey + "\n");  // the line end is not part of the key
  WriteDays({0, 1}, 4, keyFile);
  const std::string first = DayFile("2024-01-20"), second = DayFile("2024-01-21");
  const std::vector<std::string> lines = SplitLines(ReadFile(first));
  ASSERT_EQ(lines.size(), 4u);
  // Each prev is the HMAC of the line before it; the chain starts as the plain one does.
  EXPECT_NE(lines[0].find(std::string("\"prev\":\"") + std::string(AuditChainStart)),
            std::string::npos);
  // The closing quote belongs to the search text, so the full value is compared, not just its
  // beginning.
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("\"prev\":\"" + HmacSha256Hex(kKey, lines[i - 1]) + "\""),
              std::string::npos)
        << i;

  bool intact = false;
  EXPECT_EQ(Verify({first, second}, intact, kKey),
            first + ": 4 events, chain intact\n" + second + ": 4 events, chain intact\n");
  EXPECT_TRUE(intact);
  for (const std::string& key : {std::string(), std::string("another key")}) {
    SCOPED_TRACE(key.empty() ? "without the key" : "with a wrong key");
    const std::string output = Verify({first, second}, intact, key);
    EXPECT_FALSE(intact) << output;
    EXPECT_NE(output.find(first + ": line 2: prev does not match line 1"), std::string::npos)
        << output;
    EXPECT_NE(output.find(second + ": line 1: prev does not match the last line of " + first),
              std::string::npos)
        << output;
  }

  // Whoever may write the files but not read the key rewrites a line and chains every later
  // one again as a plain chain would be: the key still finds it.
  std::vector<std::string> forged = lines;
  forged[1].replace(forged[1].find("user1"), 5, "userX");
  // Starts at the line after the changed one and goes forward, because each hash has to cover a
  // line whose own prev is already replaced.
  for (std::size_t i = 2; i < forged.size(); ++i) {
    // The 8 is the length of "prev":" with its quotes and colon, so the position is the first of
    // the 64 hex digits of the hash.
    const std::size_t at = forged[i].find("\"prev\":\"") + 8;
    forged[i].replace(at, 64, Sha256Hex(forged[i - 1]));
  }
  WriteFile(first, Joined(forged));
  const std::string output = Verify({first}, intact, kKey);
  EXPECT_FALSE(intact);
  EXPECT_EQ(output.rfind(first + ": line 3: prev does not match line 2", 0), 0u) << output;
}

TEST_F(AuditVerifyTest, AKeyFileThatCannotBeReadLosesEveryEventAndSaysWhy) {
  std::string key, error;
  EXPECT_FALSE(ReadAuditKey(FFolder + "none.key", key, error));
  EXPECT_EQ(error, "the audit key file " + FFolder + "none.key cannot be read");
  // The file can be read, but nothing is left of it once the line end is taken off. That is
  // refused with its own message instead of being used as an empty key, which would mean a plain
  // chain.
  WriteFile(FFolder + "empty.key", "\r\n");
  EXPECT_FALSE(ReadAuditKey(FFolder + "empty.key", key, error));
  EXPECT_EQ(error, "the audit key file " + FFolder + "empty.key holds no key");

  // Building the writer with a missing key file does not throw; the failure comes out at the first
  // Write, which returns false and gives the reason on the error output.
  TAuditEvents events(FEvents, 7, FFolder + "none.key");
  testing::internal::CaptureStderr();
  TAuditEvent event;
  event.Status = 200;
  EXPECT_FALSE(events.Write(event));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(events.Probe());
  EXPECT_NE(err.find("the audit key file " + FFolder + "none.key cannot be read"),
            std::string::npos)
      << err;
  std::error_code ec;
  // With an error code is_empty returns false for a missing folder, so this asks for a folder that
  // exists and holds no day file: no event was written without its key.
  EXPECT_TRUE(fs::is_empty(FEvents, ec));
  // A line written ends the failure for the tests after this one.
  EXPECT_TRUE(TAuditEvents(FEvents, 7).Write(event));
}

}  // namespace

}  // namespace ovix
