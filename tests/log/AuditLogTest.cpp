/*
 * Checks the plain text audit log: entries written through TAuditLog must land in the file of the
 * local day, one line each, with old day files deleted when the day changes. The fixture gives
 * each test an empty temporary folder and a clock that stands still, so whole lines can be
 * compared with their time. A test moves to the next day by setting the clock again and writing
 * another entry, since it is that entry which switches files and deletes. Failed writes are
 * provoked with a file size limit or a path that cannot be a folder.
 */
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <set>

#include "AuditLog.h"
#include "Clock.h"
#include "LogTesting.h"
#include "Text.h"
#include "TrailHealth.h"

namespace ovix {

namespace {

// Whole numbers added to a TDateTime are days and fractions are times of day, so kDay + 1 is the
// 16th and kDay - 1 the 14th.
const TDateTime kDay = EncodeDate(2021, 3, 15);

// Moves the clock to a local time of day on a given day.
void SetLocalClock(TDateTime ALocal) {
  // The local time is converted once and then captured by value. The expected times in the files
  // hold in whatever time zone the tests run.
  const auto utc = DateTimeToTimePoint(LocalToUTC(ALocal));
  SetClockSource([utc] { return utc; });
}

class AuditLogTest : public TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    FAudit = FFolder + "audit";  // without a trailing delimiter on purpose
    SetLocalClock(kDay + EncodeTime(14, 5, 9, 123));
  }
  void TearDown() override {
    SetClockSource({});
    TTempFolderTest::TearDown();
  }
  std::string DayFile(TDateTime ADay) const {
    return FAudit + Delim() + FormatDateISO(ADay) + ".log";
  }
  // Folders are listed too, which lets a test see that a folder named like a day file is still
  // there.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(FAudit))
      names.insert(e.path().filename().string());
    return names;
  }
  std::string FAudit;
};

TEST_F(AuditLogTest, EntriesGoToTheDayFileInOrder) {
  TAuditLog audit(FAudit, 7);
  EXPECT_EQ(audit.AuditFileName(), FAudit + Delim() + "2021-03-15.log");
  // Checked before the first entry, so the folder does not wait for something to be written.
  EXPECT_TRUE(std::filesystem::is_directory(FAudit));
  audit.WriteEntry(601, "Getting patients");
  audit.WriteEntry(605, "Getting image");
  EXPECT_EQ(ReadFile(FAudit + "/2021-03-15.log"),
            "2021/03/15 14:05:09.123 : AUDIT   : 601 : Getting patients\r\n"
            "2021/03/15 14:05:09.123 : AUDIT   : 605 : Getting image\r\n");
}

// Handler texts carry request input (an embryo identifier, a treatment name): its control
// characters are written as text, as in the general log.
TEST_F(AuditLogTest, ControlCharactersOfInputAreWrittenEscaped) {
  TAuditLog audit(FAudit, 7);
  // A tab is the one control character here that stays as it is. The two bytes C2 9B are one C1
  // character and are written as the text \x9b.
  audit.WriteEntry(603, "Posting outcome: D1\x1b[2J\r\n\x07\xC2\x9b\tx");
  EXPECT_EQ(ReadFile(FAudit + "/2021-03-15.log"),
            "2021/03/15 14:05:09.123 : AUDIT   : 603 : Posting outcome: "
            "D1\\x1b[2J\\r\\n\\x07\\x9b\tx\r\n");
}

// Mode bits and the file creation mask are POSIX; Windows log files get an access list instead
// (PlatformWindowsTest checks it).
#ifndef _WIN32
TEST_F(AuditLogTest, DayFilesAreReadableByOwnerAndGroupOnlyWhateverTheMask) {
  namespace fs = std::filesystem;
  TAuditLog audit(FAudit, 7);
  // With a mask of 0 the system takes no permission bits away, so the narrow mode must come from
  // the log itself. The old mask is put back afterwards because it applies to the whole process.
  const mode_t old = ::umask(0);
  audit.WriteEntry(601, "Getting patients");
  // The file opened at a day change is a second place where the mode has to be right, so both days
  // are checked.
  SetLocalClock(kDay + 1 + EncodeTime(0, 0, 1, 0));
  audit.WriteEntry(601, "Getting patients");
  ::umask(old);
  for (const TDateTime day : {kDay, kDay + 1})
    EXPECT_EQ(fs::status(DayFile(day)).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << DayFile(day);
}
#endif

TEST_F(AuditLogTest, DayChangeMovesToANewFileAndKeepsSevenPreviousDays) {
  std::filesystem::create_directories(FAudit);
  for (int back = 1; back <= 20; ++back) WriteFile(DayFile(kDay - back), "old\r\n");
  // None of these is exactly yyyy-mm-dd.log: the ending is in capitals, something follows it, or
  // month and day have one digit. Deletion must leave them all.
  const std::set<std::string> strangers = {"notes.txt", "2000-01-01.LOG", "backup.log",
                                           "2000-01-01.log.bak", "2000-1-1.log"};
  for (const std::string& name : strangers) WriteFile(FAudit + "/" + name, "keep");
  std::filesystem::create_directory(FAudit + "/1999-01-01.log");  // a folder, not a day file

  TAuditLog audit(FAudit, 7);
  audit.WriteEntry(601, "day one");
  // The twenty old files, the one for today, the strangers and the folder: writing on the first
  // day clears nothing.
  EXPECT_EQ(Names().size(), 20u + 1 + strangers.size() + 1);  // nothing deleted on the same day

  SetLocalClock(kDay + 1 + EncodeTime(0, 0, 1, 0));
  audit.WriteEntry(602, "day two");
  EXPECT_EQ(audit.AuditFileName(), FAudit + Delim() + "2021-03-16.log");
  EXPECT_EQ(ReadFile(DayFile(kDay + 1)), "2021/03/16 00:00:01.000 : AUDIT   : 602 : day two\r\n");
  EXPECT_NE(ReadFile(DayFile(kDay)).find("day one"), std::string::npos);

  std::set<std::string> expected = strangers;
  expected.insert("1999-01-01.log");
  // From back -1, the 16th, to back 6, the 9th: eight files, the new day and the seven before it.
  for (int back = -1; back <= 6; ++back) expected.insert(FormatDateISO(kDay - back) + ".log");
  EXPECT_EQ(Names(), expected);  // today (the 16th) and the seven days before it
}

TEST_F(AuditLogTest, DaysToKeepIsTheNumberOfPreviousDaysLeft) {
  const struct {
    int DaysToKeep;
    int Left;  // day files left beside the new day's
  } cases[] = {{0, 0}, {2, 2}, {-1, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.DaysToKeep);
    std::filesystem::remove_all(FAudit);
    std::filesystem::create_directories(FAudit);
    // The case before left the clock on the 16th, so it has to go back before the next log is
    // built.
    SetLocalClock(kDay + EncodeTime(14, 5, 9, 123));
    for (int back = 1; back <= 11; ++back) WriteFile(DayFile(kDay - back), "old\r\n");
    TAuditLog audit(FAudit, c.DaysToKeep);
    audit.WriteEntry(601, "day one");
    SetLocalClock(kDay + 1 + EncodeTime(0, 0, 1, 0));
    audit.WriteEntry(602, "day two");
    EXPECT_EQ(Names().size(), static_cast<size_t>(c.Left) + 1);
    for (int back = -1; back < c.Left - 1; ++back)
      EXPECT_TRUE(std::filesystem::exists(DayFile(kDay - back))) << back;
  }
}

TEST_F(AuditLogTest, StartOnANewDayDeletesNothingUntilTheDayChanges) {
  std::filesystem::create_directories(FAudit);
  // Thirty days is far beyond the seven kept, so only the missing day change can explain why the
  // file stays.
  WriteFile(DayFile(kDay - 30), "old\r\n");
  TAuditLog audit(FAudit, 7);
  audit.WriteEntry(601, "same day");
  EXPECT_TRUE(std::filesystem::exists(DayFile(kDay - 30)));
}

TEST_F(AuditLogTest, ConcurrentEntriesAllArrive) {
  TAuditLog audit(FAudit, 7);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&audit] {
      for (int i = 0; i < 50; ++i) audit.WriteEntry(603, "Getting embryo fate");
    });
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = SplitLines(ReadFile(audit.AuditFileName()));
  ASSERT_EQ(lines.size(), 200u);
  // The clock stands still and all threads write the same text, so any line mixed from two entries
  // differs from the expected one.
  for (const std::string& line : lines)
    EXPECT_EQ(line, "2021/03/15 14:05:09.123 : AUDIT   : 603 : Getting embryo fate");
}

#ifndef _WIN32
TEST_F(AuditLogTest, ALineCutOffIsTakenBackAndTheNextBeginsWhereItBegan) {
  TAuditLog audit(FAudit, 7);
  audit.WriteEntry(601, "Getting patients");
  const std::string first = ReadFile(audit.AuditFileName());
  const std::uint64_t before = TrailFailures(TTrail::AuditFile);
  testing::internal::CaptureStderr();
  {
    // The first line with its line end fills the file up to first.size(), so 20 bytes of the next
    // one fit, just "2021/03/15 14:05:09.", before the write fails.
    const TFileSizeLimit limit(first.size() + 20);
    audit.WriteEntry(605, "Getting image");
  }
  audit.WriteEntry(603, "Getting embryo fate");
  // Takes the failure messages out of the test output; their text is not checked here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(TrailFailures(TTrail::AuditFile), before + 1);
  EXPECT_EQ(ReadFile(audit.AuditFileName()),
            first + "2021/03/15 14:05:09.123 : AUDIT   : 603 : Getting embryo fate\r\n");
}
#endif

TEST_F(AuditLogTest, UncreatableFolderDropsLinesQuietly) {
  WriteFile(FFolder + "plainfile", "x");
  // A plain file cannot have a folder below it, so neither the folder nor the day file can be
  // made. The test passes only if no exception leaves the constructor or WriteEntry.
  TAuditLog audit(FFolder + "plainfile/audit", 7);
  audit.WriteEntry(601, "lost");
  EXPECT_EQ(ReadFile(FFolder + "plainfile"), "x");
}

}  // namespace

}  // namespace ovix
