// A trail file that a crash left ending inside a line, or that another program emptied while the
// server wrote it: every trail (general log, daily audit file, audit events) cuts the torn line
// back before it appends, and goes on at the real end of a shortened file, without a hole.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AuditEvents.h"
#include "AuditLog.h"
#include "Clock.h"
#include "LogCodes.h"
#include "LogTesting.h"
#include "LogWriter.h"
#include "OrderedAppend.h"
#include "Text.h"
#include "TrailHealth.h"

namespace ovix {

namespace {

namespace fs = std::filesystem;

void Append(const std::string& AFile, const std::string& AText) {
  std::ofstream(AFile, std::ios::binary | std::ios::app) << AText;
}

// Only the tests of files emptied while open look for holes, and Windows runs none of them.
[[maybe_unused]] bool HasZeroByte(const std::string& AText) {
  return AText.find('\0') != std::string::npos;
}

// Where the trails' warnings go while a test runs: a log of its own, read back as text.
class TrailRepairTest : public TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    FWarnings.SetPath(FFolder + "warnings.log");
    SetTrailWarningLog(&FWarnings);
  }
  void TearDown() override {
    SetTrailWarningLog(nullptr);
    SetClockSource({});
    TTempFolderTest::TearDown();
  }
  std::string Warnings() const {
    std::error_code ec;
    return fs::exists(FFolder + "warnings.log", ec) ? ReadFile(FFolder + "warnings.log") : "";
  }
  static std::string CutWarning(TTrail ATrail, const std::string& AFile, std::uintmax_t ABytes) {
    return "WARNING : " + std::to_string(lcTrailRepaired) + " : " +
           TrailCutText(ATrail, AFile, ABytes);
  }

  TLog FWarnings;
};

TEST_F(TrailRepairTest, TheGeneralLogCutsATornLineAndSaysSoInItself) {
  const std::string file = FFolder + "server.log";
  Append(file, "2021/03/15 14:05:09.123 : INFO    : 300 : whole\r\n2021/03/15 14:05:09.124 : INF");
  TLog log;
  log.SetPath(file);
  log.LogError(130, "next");
  const std::vector<std::string> lines = SplitLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(file);
  EXPECT_EQ(lines[0], "2021/03/15 14:05:09.123 : INFO    : 300 : whole");
  EXPECT_TRUE(lines[1].ends_with("ERROR   : 130 : next")) << lines[1];
  EXPECT_NE(lines[2].find(CutWarning(TTrail::GeneralLog, file, 29)), std::string::npos) << lines[2];
}

#ifndef _WIN32
TEST_F(TrailRepairTest, TheGeneralLogEmptiedWhileOpenGoesOnAtItsStartAndSaysSo) {
  const std::string file = FFolder + "server.log";
  TLog log;
  log.SetPath(file);
  log.LogError(130, "before");
  fs::resize_file(file, 0);
  testing::internal::CaptureStderr();
  log.LogError(130, "after");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string text = ReadFile(file);
  EXPECT_EQ(SplitLines(text).size(), 1u) << text;
  EXPECT_TRUE(text.ends_with("ERROR   : 130 : after\r\n")) << text;
  EXPECT_NE(err.find("file shortened, general log, " + file + ": 0 bytes where "),
            std::string::npos)
      << err;
}
#endif

TEST_F(TrailRepairTest, TheDailyAuditFileCutsATornLineAtStart) {
  const TDateTime day = EncodeDate(2021, 3, 15);
  const auto utc = DateTimeToTimePoint(LocalToUTC(day + EncodeTime(9, 0, 0, 0)));
  SetClockSource([utc] { return utc; });
  const std::string folder = FFolder + "audit" + Delim();
  fs::create_directories(folder);
  const std::string file = folder + "2021-03-15.log";
  Append(file, "2021/03/15 08:00:00.000 : AUDIT   : 601 : Getting patients\r\n2021/03/15 08:0");
  {
    TAuditLog audit(folder, 7);
    audit.WriteEntry(602, "Getting treatments");
  }
  const std::vector<std::string> lines = SplitLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(file);
  EXPECT_EQ(lines[0], "2021/03/15 08:00:00.000 : AUDIT   : 601 : Getting patients");
  EXPECT_EQ(lines[1], "2021/03/15 09:00:00.000 : AUDIT   : 602 : Getting treatments");
  EXPECT_NE(Warnings().find(CutWarning(TTrail::AuditFile, file, 15)), std::string::npos)
      << Warnings();
}

class EventRepairTest : public TrailRepairTest {
 protected:
  void SetUp() override {
    TrailRepairTest::SetUp();
    using namespace std::chrono;
    const auto at = sys_days{year{2024} / January / 20} + hours{9};
    SetClockSource([at] { return at; });
    FEvents = FFolder + "events" + Delim();
    FFile = FEvents + "2024-01-20.jsonl";
  }
  static TAuditEvent Event(int AStatus) {
    TAuditEvent event;
    event.User = "webuser";
    event.Route = "/GET/PATIENTS";
    event.Status = AStatus;
    return event;
  }
  std::string Verify(bool& AIntact) const {
    std::ostringstream out;
    AIntact = VerifyAuditEvents({FFile}, out);
    return out.str();
  }
  std::string FEvents, FFile;
};

TEST_F(EventRepairTest, ATornEventIsCutAtRestartAndTheChainVerifiesAcrossIt) {
  {
    TAuditEvents events(FEvents, 7);
    for (int status : {200, 401, 404}) ASSERT_TRUE(events.Write(Event(status)));
  }
  // What a kill in the middle of a long line leaves: its first part, no line end.
  const std::vector<std::string> written = SplitLines(ReadFile(FFile));
  const std::string fragment = written[1].substr(0, written[1].size() / 2);
  Append(FFile, fragment);
  {
    TAuditEvents restarted(FEvents, 7);
    for (int status : {200, 503}) ASSERT_TRUE(restarted.Write(Event(status)));
  }
  const std::string text = ReadFile(FFile);
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), written);
  EXPECT_EQ(text.find(fragment + "{"), std::string::npos);
  bool intact = false;
  const std::string report = Verify(intact);
  EXPECT_TRUE(intact) << report;
  EXPECT_EQ(report, FFile + ": 5 events, chain intact\n");
  EXPECT_NE(Warnings().find(CutWarning(TTrail::AuditEvents, FFile, fragment.size())),
            std::string::npos)
      << Warnings();
}

#ifndef _WIN32
TEST_F(EventRepairTest, AnEventsFileEmptiedWhileOpenGetsNoHoleAndTheBreakShows) {
  TAuditEvents events(FEvents, 7);
  for (int status : {200, 401, 404}) ASSERT_TRUE(events.Write(Event(status)));
  const std::uintmax_t before = fs::file_size(FFile);
  fs::resize_file(FFile, 0);  // ": > file"
  testing::internal::CaptureStderr();
  for (int status : {200, 201}) ASSERT_TRUE(events.Write(Event(status)));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string text = ReadFile(FFile);
  EXPECT_FALSE(HasZeroByte(text));
  ASSERT_EQ(SplitLines(text).size(), 2u) << text;
  EXPECT_LT(fs::file_size(FFile), before);
  EXPECT_NE(err.find("file shortened, audit events, " + FFile + ": 0 bytes where " +
                     std::to_string(before) + " were written"),
            std::string::npos)
      << err;
  // The two lines chain to each other; the first still names the line that was removed.
  bool intact = false;
  const std::string report = Verify(intact);
  EXPECT_NE(report.find("2 events, chain intact; its first line continues"), std::string::npos)
      << report;
}

TEST_F(EventRepairTest, AnEventsFileCutInsideALineWhileOpenGoesOnAfterItsLastWholeLine) {
  TAuditEvents events(FEvents, 7);
  for (int status : {200, 401, 404}) ASSERT_TRUE(events.Write(Event(status)));
  const std::vector<std::string> written = SplitLines(ReadFile(FFile));
  const std::uintmax_t keep = written[0].size() + 1 + written[1].size() / 2;
  fs::resize_file(FFile, keep);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(events.Write(Event(500)));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string text = ReadFile(FFile);
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], written[0]);
  EXPECT_NE(lines[1].find("\"status\":500"), std::string::npos) << lines[1];
  EXPECT_NE(err.find("file shortened, audit events"), std::string::npos) << err;
  EXPECT_NE(Warnings().find(CutWarning(TTrail::AuditEvents, FFile, keep - written[0].size() - 1)),
            std::string::npos)
      << Warnings();
  // Two lines were taken away: the line after them does not continue the line before them.
  bool intact = true;
  const std::string report = Verify(intact);
  EXPECT_FALSE(intact) << report;
  EXPECT_NE(report.find(": line 2: prev does not match line 1"), std::string::npos) << report;
}

// Fails every write of a text that says so, writing nothing of it.
class TFailingFile : public TPositionalFile {
 public:
  int WriteAt(std::string_view AText, std::uintmax_t AOffset) const {
    if (AText.find("FAIL") != std::string_view::npos) return EIO;
    return TPositionalFile::WriteAt(AText, AOffset);
  }
};

TEST(OrderedAppendRepairTest, ALostEntryInAFileEmptiedMeanwhileDoesNotMakeItLongerAgain) {
  const TTempDir folder("repair");
  const std::string file = (folder.Path() / "a.log").string();
  using TAppend = TOrderedAppend<int, TFailingFile>;
  TAppend append(TTrail::AuditFile, [](const int&, bool) {});
  const auto write = [&](const std::string& AText, bool ALook) {
    const TAppend::TSeen seen = append.Look(file);
    return append
        .Complete(append.Place([&](TAppend::TPlacing& APlacing) {
          APlacing.Use(file, ALook ? &seen : nullptr);
          return APlacing.Place(AText, 0);
        }))
        .Written;
  };
  EXPECT_TRUE(write("aaaa\n", true));
  EXPECT_TRUE(write("bbbb\n", true));
  const TAppend::TSeen before = append.Look(file);  // as seen before the file was emptied
  fs::resize_file(file, 0);
  testing::internal::CaptureStderr();
  // Placed where the file ended before, lost there: the cut back must not fill 10 zero bytes in.
  EXPECT_FALSE(append
                   .Complete(append.Place([&](TAppend::TPlacing& APlacing) {
                     APlacing.Use(file, &before);
                     return APlacing.Place("FAIL\n", 0);
                   }))
                   .Written);
  EXPECT_TRUE(write("cccc\n", false));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(file), "cccc\n");
  EXPECT_NE(err.find("file shortened, audit file, " + file + ": 0 bytes where 10 were written"),
            std::string::npos)
      << err;
}

TEST(OrderedAppendRepairTest, ManyThreadsAroundAnEmptyingLeaveNoZeroBytes) {
  const TTempDir folder("repair");
  const std::string file = (folder.Path() / "a.log").string();
  TOrderedAppend<int> append(TTrail::AuditFile, [](const int&, bool) {});
  const auto write = [&](const std::string& AText) {
    const auto seen = append.Look(file);
    return append
        .Complete(append.Place([&](TOrderedAppend<int>::TPlacing& APlacing) {
          APlacing.Use(file, &seen);
          return APlacing.Place(AText, 0);
        }))
        .Written;
  };
  testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(write("entry " + std::to_string(t) + "\n"));
      });
    for (std::thread& thread : threads) thread.join();
    const std::string text = ReadFile(file);
    EXPECT_FALSE(HasZeroByte(text)) << "round " << round;
    EXPECT_EQ(SplitLines(text).size(), 200u) << "round " << round;
    fs::resize_file(file, 0);
  }
  EXPECT_TRUE(write("last\n"));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(file), "last\n");
}
#endif

}  // namespace

}  // namespace ovix
