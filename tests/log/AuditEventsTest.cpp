/*
 * Writes audit events through TAuditEvents into a temporary folder under a clock the tests set,
 * then reads the day files back and checks them as text and as JSON. Each line's prev carries the
 * SHA-256 of the line before it, so the tests recompute that hash themselves and also let
 * VerifyAuditEvents walk the same files. Events pass through EventLine for the text and Write for
 * the day file, the chain and the deletion of old files. The clock source and the failure counters
 * outlive a single test, so the fixture resets the clock and the tests compare counters by
 * difference. Writers are often built anew on the same folder, because the chain has to be found
 * again from the files alone.
 */
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "AuditEvents.h"
#include "Clock.h"
#include "LogTesting.h"
#include "Text.h"
#include "TrailHealth.h"

namespace ovix {

namespace {

using namespace std::chrono;
using TJSON = nlohmann::ordered_json;

// The order matters as much as the names: it is compared as a list with the members of a written
// line, and a member without a value still has to be there.
const std::vector<std::string> kMembers = {"time",   "user",    "client", "route", "code", "status",
                                           "reason", "records", "bytes",  "ms",    "prev"};

// 2024-01-20 (UTC) at the given time of day.
system_clock::time_point At(int AHour, int AMinute, int ASecond, int AMilli, int ADayOffset = 0) {
  // The offset is added to the day count, so it carries over month and year ends and may be
  // negative. An offset of 366 gives 2025-01-20, because 2024 is a leap year.
  return sys_days{year{2024} / January / 20} + days{ADayOffset} + hours{AHour} + minutes{AMinute} +
         seconds{ASecond} + milliseconds{AMilli};
}

// Works only with ordered_json, which keeps the members as they stand in the text; the plain json
// type would sort them by name and hide a wrong order.
std::vector<std::string> MemberNames(const std::string& ALine) {
  std::vector<std::string> names;
  const TJSON object = TJSON::parse(ALine);
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// Holds the event folder and a clock that stands still until SetTime is called again, so that
// times in the written lines can be compared exactly.
class AuditEventsTest : public TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    FEvents = FFolder + "events";  // without a trailing delimiter on purpose
    SetTime(At(14, 5, 9, 123));
  }
  void TearDown() override {
    // The installed clock source refers to this fixture, so it has to be taken out before the
    // fixture is destroyed.
    SetClockSource({});
    TTempFolderTest::TearDown();
  }
  // The time is kept as a raw tick count in an atomic and turned back into a time point at each
  // reading, so a reader on another thread gets a whole value.
  void SetTime(system_clock::time_point ATime) {
    FNow.store(ATime.time_since_epoch().count());
    SetClockSource(
        [this] { return system_clock::time_point(system_clock::duration(FNow.load())); });
  }
  std::string DayFile(const std::string& ADay) const { return FEvents + Delim() + ADay + ".jsonl"; }
  std::vector<std::string> Lines(const std::string& ADay) const {
    return SplitLines(ReadFile(DayFile(ADay)));
  }
  // The status is what tells events apart in most tests. Records stays empty, and the code stays
  // 601 even if a test changes the route afterwards.
  static TAuditEvent Event(int AStatus, const std::string& AUser = "webuser") {
    TAuditEvent event;
    event.User = AUser;
    event.Client = "127.0.0.1:50000";
    event.Route = "/GET/PATIENTS";
    event.Code = 601;
    event.Status = AStatus;
    event.Reason = "OK";
    event.Bytes = 10;
    event.Ms = 0.5;
    return event;
  }
  // Runs the check and returns its output; AIntact tells whether it held.
  static std::string Verify(const std::vector<std::string>& AFiles, bool& AIntact) {
    std::ostringstream out;
    AIntact = VerifyAuditEvents(AFiles, out);
    return out.str();
  }

  std::string FEvents;
  std::atomic<system_clock::rep> FNow{0};
};

TEST_F(AuditEventsTest, EveryMemberOnEveryLineInItsOrder) {
  TAuditEvent full = Event(200);
  // The embryo identifier is added before the patient's, yet PatientIDx comes first in the
  // expected text: the kinds have a fixed order that does not depend on the calls.
  full.Records.Add(TAuditRecords::rkEmbryoID, "D2024.01.20_S00453_I1042_F-1");
  full.Records.Add(TAuditRecords::rkPatientIDx, "ABC");
  full.Records.Add(TAuditRecords::rkEmbryoID, "D2024.01.20_S00453_I1042_F-1");  // once only
  full.Records.Add(TAuditRecords::rkBarcode, "");                               // no identifier
  // Only the status is set, so every other value the event itself supplies must come out as null
  // instead of being left out.
  TAuditEvent empty;
  empty.Status = 404;
  struct TCase {
    const char* Name;
    TAuditEvent Event;
    std::string Expected;
  };
  const TCase cases[] = {
      {"every value", full,
       R"({"time":"2024-01-20T14:05:09.123Z","user":"webuser","client":"127.0.0.1:50000",)"
       R"("route":"/GET/PATIENTS","code":601,"status":200,"reason":"OK","records":)"
       R"({"PatientIDx":["ABC"],"EmbryoID":["D2024.01.20_S00453_I1042_F-1"]},"bytes":10,)"
       R"("ms":0.5,"prev":")" +
           std::string(AuditChainStart) + R"("})"},
      {"no values", empty,
       R"({"time":"2024-01-20T14:05:09.123Z","user":null,"client":null,"route":null,"code":null,)"
       R"("status":404,"reason":null,"records":null,"bytes":null,"ms":null,"prev":")" +
           std::string(AuditChainStart) + R"("})"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Time and prev are passed in, so this test needs neither a file nor the clock. The line comes
    // back without a line end.
    const std::string line =
        TAuditEvents::EventLine(c.Event, "2024-01-20T14:05:09.123Z", AuditChainStart);
    EXPECT_EQ(line, c.Expected);
    EXPECT_EQ(MemberNames(line), kMembers);
  }
}

TEST_F(AuditEventsTest, TimeIsUTCWithMillisecondsAndNamesTheDayFile) {
  EXPECT_EQ(TAuditEvents::EventTime(At(0, 0, 0, 0)), "2024-01-20T00:00:00.000Z");
  // The time is one microsecond short of midnight. Rounding to milliseconds would give
  // 00:00:00.000 of the 21st and so the wrong day file.
  EXPECT_EQ(TAuditEvents::EventTime(At(23, 59, 59, 999) + microseconds(999)),
            "2024-01-20T23:59:59.999Z");  // cut, never rounded into the next day
  EXPECT_EQ(TAuditEvents::EventTime(At(9, 4, 3, 21, 366)), "2025-01-20T09:04:03.021Z");

  TAuditEvents events(FEvents, 7);
  ASSERT_TRUE(events.Write(Event(200)));
  const std::vector<std::string> lines = Lines("2024-01-20");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TJSON::parse(lines[0])["time"], "2024-01-20T14:05:09.123Z");
}

TEST_F(AuditEventsTest, OutsideTextStaysOneValidLine) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Valid text comes back as it was, while each byte that is not part of valid UTF-8 becomes one
  // U+FFFD. The count goes by bytes, not by broken sequences: the two bytes left of a cut
  // three-byte character give two replacements. The literal with \x08 is split before the b, since
  // b is a hex digit and would otherwise be read as part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"quote\" back\\slash", "quote\" back\\slash"},
      {"line\r\nbreak\ttab\x01\x1f\x7f", "line\r\nbreak\ttab\x01\x1f\x7f"},
      {"\xC3\x98rjan \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\x98rjan \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xff\xfe", "bad" + fffd + fffd},
      {"overlong\xC0\xAF", "overlong" + fffd + fffd},
      {"surrogate\xED\xA0\x80", "surrogate" + fffd + fffd + fffd},
      {"above\xF4\x90\x80\x80", "above" + fffd + fffd + fffd + fffd},
      {"cut\xE2\x82", "cut" + fffd + fffd},
      {"a\x1b[31mred\x07\x08"
       "b csi\xC2\x9b nel\xC2\x85 nbsp\xC2\xA0",
       "a\x1b[31mred\x07\x08"
       "b csi\xC2\x9b nel\xC2\x85 nbsp\xC2\xA0"},
  };
  // No control character reaches the file raw, C1 (U+0080 to U+009F) and DEL included: a
  // terminal that shows the file must not act on a client's escapes.
  const auto rawControl = [](const std::string& ALine) {
    for (std::size_t i = 0; i < ALine.size(); ++i) {
      const auto c = static_cast<unsigned char>(ALine[i]);
      if (c < 0x20 || c == 0x7F) return true;
      // In UTF-8 the C1 characters are C2 80 to C2 9F. C2 A0, the no-break space, is one past them
      // and may stay raw.
      if (c == 0xC2 && i + 1 < ALine.size() && static_cast<unsigned char>(ALine[i + 1]) < 0xA0)
        return true;
    }
    return false;
  };
  // One writer serves all cases, so the lines pile up in the same day file and the case at hand is
  // always the last line.
  TAuditEvents events(FEvents, 7);
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    // The same input goes through a user name, a route and a record value, so that no one of these
    // members can miss the escaping.
    TAuditEvent event = Event(401, input);
    event.Route = input;
    event.Records.Add(TAuditRecords::rkPatientID, input);
    ASSERT_TRUE(events.Write(event));
    const std::string line = Lines("2024-01-20").back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_FALSE(rawControl(line)) << line;
    const TJSON parsed = TJSON::parse(line);  // throws on anything but valid JSON and UTF-8
    EXPECT_EQ(parsed["user"], expected);
    EXPECT_EQ(parsed["route"], expected);
    EXPECT_EQ(parsed["records"]["PatientID"][0], expected);
  }
}

TEST_F(AuditEventsTest, MillisecondsToTheMicrosecond) {
  // Three decimals at most, rounded, without trailing zeros: 2.6899 becomes 2.690 and is written
  // 2.69, 12.0 loses its point, and 0.0004 is below half a microsecond and becomes 0.
  const std::pair<double, std::string> cases[] = {
      {0.5, "0.5"}, {2.6899, "2.69"}, {12.0, "12"}, {0.0004, "0"}, {1234.5678, "1234.568"}};
  for (const auto& [ms, text] : cases) {
    TAuditEvent event;
    event.Ms = ms;
    const std::string line = TAuditEvents::EventLine(event, "t", AuditChainStart);
    // The comma and the next member are part of the search, so the whole number is compared; 2.69
    // would not pass for 2.6899.
    EXPECT_NE(line.find(",\"ms\":" + text + ",\"prev\""), std::string::npos) << line;
  }
}

TEST_F(AuditEventsTest, EachLineChainsToTheOneBefore) {
  TAuditEvents events(FEvents, 7);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(events.Write(Event(200 + i)));
  const std::vector<std::string> lines = Lines("2024-01-20");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(TJSON::parse(lines[0])["prev"], std::string(AuditChainStart));
  // The hash covers the line without its line end. A change to what is hashed breaks the check of
  // files already written.
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(TJSON::parse(lines[i])["prev"], Sha256Hex(lines[i - 1])) << i;
  bool intact = false;
  EXPECT_EQ(Verify({DayFile("2024-01-20")}, intact),
            DayFile("2024-01-20") + ": 5 events, chain intact\n");
  EXPECT_TRUE(intact);
}

TEST_F(AuditEventsTest, AChangedRemovedOrInsertedLineIsFound) {
  {
    // The writer's scope ends before the file is rewritten below, so no open writer is at work on
    // the file the cases replace.
    TAuditEvents events(FEvents, 7);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(events.Write(Event(200, "user" + std::to_string(i))));
  }
  const std::vector<std::string> original = Lines("2024-01-20");
  ASSERT_EQ(original.size(), 6u);
  const auto join = [](const std::vector<std::string>& ALines) {
    std::string text;
    for (const std::string& line : ALines) text += line + "\n";
    return text;
  };
  std::vector<std::string> edited = original;
  edited[2].replace(edited[2].find("user2"), 5, "userX");
  std::vector<std::string> removed = original;
  removed.erase(removed.begin() + 3);
  std::vector<std::string> inserted = original;
  inserted.insert(inserted.begin() + 4, original[1]);  // a copied line, prev and all
  std::vector<std::string> firstRemoved = original;
  firstRemoved.erase(firstRemoved.begin());
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Expected;  // the message after the file name
  };
  const TCase cases[] = {
      {"changed", join(edited), ": line 4: prev does not match line 3"},
      {"removed", join(removed), ": line 4: prev does not match line 3"},
      {"inserted", join(inserted), ": line 5: prev does not match line 4"},
      {"no line end", join(original).substr(0, join(original).size() - 1),
       ": line 6: the line has no line end"},
      {"not an event", join(original) + "hello\n", ": line 7: not an audit event line"},
      {"as written", join(original), ": 6 events, chain intact"},
      // The first line of the very first file has nothing before it to be checked against.
      {"first removed", join(firstRemoved), ": 5 events, chain intact; its first line continues"},
  };
  const std::string file = DayFile("2024-01-20");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(file, c.Text);
    bool intact = false;
    const std::string output = Verify({file}, intact);
    // Only the beginning of the output is compared, so each case pins down the first break named
    // and leaves the explanation after it open.
    EXPECT_EQ(output.rfind(file + c.Expected, 0), 0u) << output;
    EXPECT_EQ(intact, std::string(c.Name) == "as written" || std::string(c.Name) == "first removed")
        << output;
  }
}

TEST_F(AuditEventsTest, TheDayChangeContinuesTheChainAndARestartToo) {
  {
    TAuditEvents events(FEvents, 7);
    // The two events are 20 milliseconds apart but fall on different UTC days, so they go to
    // different files while the chain runs on.
    SetTime(At(23, 59, 59, 990));
    ASSERT_TRUE(events.Write(Event(200)));
    SetTime(At(0, 0, 0, 10, 1));
    ASSERT_TRUE(events.Write(Event(201)));
  }
  {
    // The writer before it is gone, so the last line of the 21st can only come from the file
    // itself.
    TAuditEvents restarted(FEvents, 7);  // finds the chain in the files
    ASSERT_TRUE(restarted.Write(Event(202)));
    SetTime(At(8, 0, 0, 0, 3));  // a day without requests in between
    ASSERT_TRUE(restarted.Write(Event(203)));
  }
  // Built while the clock still says the 23rd, but its first event falls on the 24th. It has to
  // continue from the file of the 23rd although it never wrote to it.
  TAuditEvents nextStart(FEvents, 7);
  SetTime(At(8, 0, 0, 0, 4));
  ASSERT_TRUE(nextStart.Write(Event(204)));

  const std::vector<std::string> day1 = Lines("2024-01-20"), day2 = Lines("2024-01-21"),
                                 day4 = Lines("2024-01-23"), day5 = Lines("2024-01-24");
  ASSERT_EQ(day1.size(), 1u);
  ASSERT_EQ(day2.size(), 2u);
  ASSERT_EQ(day4.size(), 1u);
  ASSERT_EQ(day5.size(), 1u);
  EXPECT_EQ(TJSON::parse(day2[0])["prev"], Sha256Hex(day1[0]));
  EXPECT_EQ(TJSON::parse(day2[1])["prev"], Sha256Hex(day2[0]));
  // No file exists for the 22nd, so the chain has to reach back past the gap to the last line of
  // the 21st.
  EXPECT_EQ(TJSON::parse(day4[0])["prev"], Sha256Hex(day2[1]));
  EXPECT_EQ(TJSON::parse(day5[0])["prev"], Sha256Hex(day4[0]));
  bool intact = false;
  const std::string output = Verify(
      {DayFile("2024-01-20"), DayFile("2024-01-21"), DayFile("2024-01-23"), DayFile("2024-01-24")},
      intact);
  EXPECT_TRUE(intact) << output;

  // A removed last line of a day shows at the first line of the next day's file.
  WriteFile(DayFile("2024-01-21"), day2[0] + "\n");
  // Only the file of the 23rd is passed. The verifier looks up the day file before it in the
  // folder by itself, so checking a single day still notices a shortened previous one.
  EXPECT_NE(Verify({DayFile("2024-01-23")}, intact)
                .find("line 1: prev does not match the last "
                      "line of " +
                      DayFile("2024-01-21")),
            std::string::npos);
  EXPECT_FALSE(intact);
}

TEST_F(AuditEventsTest, TheDayChangeDeletesFilesOlderThanTheAuditFiles) {
  std::filesystem::create_directories(FEvents);
  for (int back = 1; back <= 12; ++back) {
    // The first ten characters of the event time are the date, which is also the name of the day
    // file; back 1 gives 2024-01-19 and back 12 gives 2024-01-08.
    const std::string day = TAuditEvents::EventTime(At(12, 0, 0, 0, -back)).substr(0, 10);
    WriteFile(DayFile(day), "old\n");
  }
  // These look old or similar but are not exactly yyyy-mm-dd.jsonl. Deletion must go by the full
  // name pattern, or it would take files that belong to somebody else.
  const std::set<std::string> strangers = {"notes.txt", "2000-01-01.jsonl.bak", "2000-1-1.jsonl",
                                           "2000-01-01.log"};
  for (const std::string& name : strangers) WriteFile(FEvents + "/" + name, "keep");
  TAuditEvents events(FEvents, 7);
  ASSERT_TRUE(events.Write(Event(200)));
  // The next write is the first one on the 21st, and it is this write that deletes. Files from the
  // 14th on stay, and the six from the 8th to the 13th go.
  SetTime(At(0, 0, 1, 0, 1));
  ASSERT_TRUE(events.Write(Event(200)));

  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(FEvents))
    names.insert(e.path().filename().string());
  std::set<std::string> expected = strangers;
  // The 21st and the seven days before it.
  for (int back = -1; back <= 6; ++back)
    expected.insert(TAuditEvents::EventTime(At(12, 0, 0, 0, -back)).substr(0, 10) + ".jsonl");
  EXPECT_EQ(names, expected);
}

TEST_F(AuditEventsTest, ANegativeNumberOfDaysKeepsEveryFile) {
  std::filesystem::create_directories(FEvents);
  for (int back = 1; back <= 12; ++back)
    WriteFile(DayFile(TAuditEvents::EventTime(At(12, 0, 0, 0, -back)).substr(0, 10)), "old\n");
  // A negative number switches the deletion off; it must not be taken as a limit lying in the
  // future, which would delete everything.
  TAuditEvents events(FEvents, -1);
  ASSERT_TRUE(events.Write(Event(200)));
  SetTime(At(0, 0, 1, 0, 1));
  ASSERT_TRUE(events.Write(Event(200)));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(FEvents)) files += e.is_regular_file();
  EXPECT_EQ(files, 12u + 2);  // the old ones, today's and tomorrow's
}

TEST_F(AuditEventsTest, ParallelWritersKeepOneChainInCompletionOrder) {
  SetClockSource({});  // the real clock: threads interleave as they will
  TAuditEvents events(FEvents, 7);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&events, t] {
      // The result is not looked at here. A lost event shows in the total of 400 lines, and a
      // wrong order of hashing and writing shows in the chain.
      for (int i = 0; i < 50; ++i) events.Write(Event(200, "user" + std::to_string(t)));
    });
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> files;
  std::size_t count = 0;
  // More than one file is possible if the run passes midnight UTC, so the lines are counted over
  // the whole folder.
  for (const auto& e : std::filesystem::directory_iterator(FEvents)) {
    files.push_back(e.path().string());
    count += SplitLines(ReadFile(e.path().string())).size();
  }
  // A folder is listed in no particular order. Names of the form yyyy-mm-dd sort by date, which is
  // the order the chain runs in.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(count, 400u);
  bool intact = false;
  const std::string output = Verify(files, intact);
  EXPECT_TRUE(intact) << output;
}

TEST_F(AuditEventsTest, ALostLineIsReportedOnceCountedAndTheChainGoesOnFromTheLastWritten) {
  TAuditEvents events(FEvents, 7);
  ASSERT_TRUE(events.Write(Event(200)));
  const std::string written = Lines("2024-01-20").at(0);
  // The counter belongs to the trail, not to this writer, and may already hold failures, so only
  // the difference is checked.
  const std::uint64_t before = TrailFailures(TTrail::AuditEvents);

  // A plain file takes the folder's place, so the day file cannot be opened, while the real folder
  // is kept aside with its first line.
  std::filesystem::rename(FEvents, FEvents + ".away");
  WriteFile(FEvents, "not a folder");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(events.Write(Event(201)));
  EXPECT_FALSE(events.Write(Event(202)));
  EXPECT_FALSE(events.Probe());
  const std::string failing = testing::internal::GetCapturedStderr();
  // Three failures in a row give a single message; an exact comparison catches a second one.
  EXPECT_EQ(failing, "OvixPublicAPIApplication: write failed, audit events, " +
                         DayFile("2024-01-20") + ": " + NotAFolderReason() +
                         " (entries are lost until it works again)\n");
  // Two, not three: Probe reports that writing is impossible, but no event was lost by it.
  EXPECT_EQ(TrailFailures(TTrail::AuditEvents), before + 2);
  EXPECT_FALSE(TrailWritable(TTrail::AuditEvents));

  std::filesystem::remove(FEvents);
  std::filesystem::rename(FEvents + ".away", FEvents);
  EXPECT_TRUE(events.Probe());
  // Capturing starts after the successful Probe, and the message still arrives. It is the first
  // written line that ends the failure and tells the number lost, not the probe.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(events.Write(Event(203)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "OvixPublicAPIApplication: write works again, audit events, " + DayFile("2024-01-20") +
                " (2 entries lost)\n");
  EXPECT_TRUE(TrailWritable(TTrail::AuditEvents));
  const std::vector<std::string> lines = Lines("2024-01-20");
  ASSERT_EQ(lines.size(), 2u);
  // The lost events 201 and 202 leave no gap in the chain: 203 carries the hash of 200. Had the
  // writer moved on to the hash of a lost line, every later check would fail.
  EXPECT_EQ(TJSON::parse(lines[1])["prev"], Sha256Hex(written));
  EXPECT_EQ(TJSON::parse(lines[1])["status"], 203);
}

#ifndef _WIN32
// A line whose write fails part-way (here past a file size limit) is cut back, and the chain goes
// on from the line before it.
TEST_F(AuditEventsTest, ALineCutOffIsTakenBackAndTheNextChainsToTheLastWritten) {
  TAuditEvents events(FEvents, 7);
  ASSERT_TRUE(events.Write(Event(200)));
  const std::string written = Lines("2024-01-20").at(0);
  const std::uint64_t before = TrailFailures(TTrail::AuditEvents);
  testing::internal::CaptureStderr();
  {
    // The file already holds the first line and its line end, so 39 bytes of the next line fit
    // before the limit stops it. That leaves a real fragment to cut back.
    const TFileSizeLimit limit(written.size() + 40);
    EXPECT_FALSE(events.Write(Event(201)));
  }
  EXPECT_TRUE(events.Write(Event(202)));
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("write failed, audit events"), std::string::npos) << reported;
  EXPECT_NE(reported.find("write works again, audit events"), std::string::npos) << reported;
  EXPECT_EQ(TrailFailures(TTrail::AuditEvents), before + 1);
  // Two lines mean that nothing of event 201 is left; a remaining fragment would have run into the
  // line of event 202.
  const std::vector<std::string> lines = Lines("2024-01-20");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TJSON::parse(lines[1])["status"], 202);
  EXPECT_EQ(TJSON::parse(lines[1])["prev"], Sha256Hex(written));
  bool intact = false;
  const std::string output = Verify({DayFile("2024-01-20")}, intact);
  EXPECT_TRUE(intact) << output;
}
#endif

TEST_F(AuditEventsTest, RecordKindsInTheirOrder) {
  TAuditRecords records;
  EXPECT_TRUE(records.Empty());
  // Added in the reverse of the output order, with P1 given twice, so that both sorting by kind
  // and dropping repeats are needed to pass.
  records.Add(TAuditRecords::rkBarcode, "BC1");
  records.Add(TAuditRecords::rkSlideID, "S1");
  records.Add(TAuditRecords::rkPatientID, "P1");
  records.Add(TAuditRecords::rkPatientID, "P2");
  records.Add(TAuditRecords::rkPatientID, "P1");
  EXPECT_FALSE(records.Empty());
  EXPECT_EQ(records.Values(TAuditRecords::rkPatientID), (std::vector<std::string>{"P1", "P2"}));
  TAuditEvent event;
  event.Records = records;
  const TJSON line = TJSON::parse(TAuditEvents::EventLine(event, "t", AuditChainStart));
  EXPECT_EQ(line["records"].dump(),
            R"({"PatientID":["P1","P2"],"SlideID":["S1"],"Barcode":["BC1"]})");

  // A list answer's thousands: each value once, in the order first seen, also in a copy.
  TAuditRecords many;
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 3000; ++i) {
      // 7919 and 3000 have no common factor, so i runs through each number from 0 to 2999 exactly
      // once but scattered: 0, 1919, 838 and so on. Sorted values would therefore differ from the
      // order first seen.
      std::string value = std::to_string(i * 7919 % 3000);
      value.insert(0, 1, 'X');
      many.Add(TAuditRecords::rkPatientIDx, value);
      if (round == 0) expected.push_back(value);
    }
  EXPECT_EQ(many.Values(TAuditRecords::rkPatientIDx), expected);
  // The copy must recognise values it took over: X5 is already there and adds nothing, while new
  // goes to the end.
  TAuditRecords copy = many;
  copy.Add(TAuditRecords::rkPatientIDx, "X5");
  copy.Add(TAuditRecords::rkPatientIDx, "new");
  expected.push_back("new");
  EXPECT_EQ(copy.Values(TAuditRecords::rkPatientIDx), expected);
}

TEST_F(AuditEventsTest, RouteCodes) {
  // The match is exact and sensitive to case. A route without a code gives no value at all, not 0,
  // which agrees with the null an event without a code gets.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"/GET/PATIENTS", 601},
      {"/POST/TREATMENT", 602},
      {"/POST/OUTCOME", 603},
      {"/GET/EMBRYODATA", 604},
      {"/GET/ALLIMAGES", 605},
      {"/GET/ANNOTATION", 606},
      {"/GET/OXASCORE", 607},
      {"/GET/BARCODEINFO", 608},
      {"/GET/SYSTEMINFO", 609},
      {"/GET/TRANSFERINFO", 610},
      {"/GET/FERTILIZATIONTIME", 611},
      {"/LOGIN", std::nullopt},
      {"/GET/NOSUCHROUTE", std::nullopt},
      {"/get/patients", std::nullopt},
  };
  for (const auto& [route, code] : cases) EXPECT_EQ(AuditCodeOfRoute(route), code) << route;
}

}  // namespace

}  // namespace ovix
