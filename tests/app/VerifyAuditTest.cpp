// --verify-audit of the server program on event files written by the audit events writer, as
// they are and with a line changed, removed or inserted.

#include <gtest/gtest.h>

#include <fstream>

#include "AuditEvents.h"
#include "Clock.h"
#include "TestCertificate.h"
#include "TestProgram.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

// Runs the server program as a child process with --verify-audit and compares its exit status and
// standard output with what the event files should give. The fixture writes two day files through
// TAuditEvents under a fixed clock and keeps the lines of the first in Original. The tests verify
// these files as they are, or write an altered copy of the lines over the first one before they
// verify. The second file's chain goes on from the last line of the first, so the order in which
// the two are checked matters.
struct TRun {
  int Status = -1;
  std::string Out;
};

// The strings follow --verify-audit unchanged, so options such as --key may stand among the files.
// The output is read after Wait, when the program has finished writing it.
TRun Verify(const fs::path& dir, const std::vector<std::string>& files) {
  std::vector<std::string> args = {"--verify-audit"};
  args.insert(args.end(), files.begin(), files.end());
  TChildProgram program(OVIX_SERVER_PROGRAM, args, dir / "stdout.txt", dir / "stderr.txt");
  TRun run;
  run.Status = program.Wait();
  run.Out = program.Out();
  return run;
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Binary mode keeps the line end a single byte on Windows too, where text mode would put a CR
// before it.
void WriteLines(const fs::path& file, const std::vector<std::string>& lines) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
}

class VerifyAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono;
    const auto day = sys_days{year{2024} / March / 15} + hours{10};
    SetClockSource([day] { return day; });
    {
      // The writer lives in a block of its own, so that it is destroyed before the files are read.
      TAuditEvents events((Dir.Path() / "events").string(), 7);
      for (int status : {200, 401, 404, 200, 503}) {
        TAuditEvent event;
        event.Status = status;
        event.User = "webuser";
        ASSERT_TRUE(events.Write(event));
      }
      // The same writer goes on a day later: its next events go to the file of the 16th, chained
      // to the last line of the 15th.
      SetClockSource([day] { return day + hours{24}; });
      for (int status : {200, 200}) {
        TAuditEvent event;
        event.Status = status;
        ASSERT_TRUE(events.Write(event));
      }
    }
    // The clock source is shared by the whole process; left in place, the fixed day would also
    // date the events that a test writes itself.
    SetClockSource({});
    First = Dir.Path() / "events" / "2024-03-15.jsonl";
    Second = Dir.Path() / "events" / "2024-03-16.jsonl";
    Original = Lines(First);
    // The tests index into these lines, so a shorter file has to stop them here.
    ASSERT_EQ(Original.size(), 5u);
  }

  TTempDir Dir;
  fs::path First, Second;
  std::vector<std::string> Original;
};

TEST_F(VerifyAuditTest, IntactFilesExit0) {
  const TRun run = Verify(Dir.Path(), {First.string(), Second.string()});
  EXPECT_EQ(run.Status, 0) << run.Out;
  EXPECT_EQ(run.Out, First.string() + ": 5 events, chain intact\n" + Second.string() +
                         ": 2 events, chain intact\n");
}

TEST_F(VerifyAuditTest, AChangedRemovedOrInsertedLineIsNamed) {
  std::vector<std::string> changed = Original;
  changed[1].replace(changed[1].find("401"), 3, "200");
  std::vector<std::string> removed = Original;
  removed.erase(removed.begin() + 2);
  std::vector<std::string> inserted = Original;
  inserted.insert(inserted.begin() + 1, Original[3]);
  struct TCase {
    const char* Name;
    std::vector<std::string> Lines;
    std::string FirstFile;   // the start of the line on the first file
    std::string SecondFile;  // the second file is checked against the last line of the first
  };
  const TCase cases[] = {
      {"changed", changed, ": line 3: prev does not match line 2", ": 2 events, chain intact"},
      {"removed", removed, ": line 3: prev does not match line 2", ": 2 events, chain intact"},
      {"inserted", inserted, ": line 2: prev does not match line 1", ": 2 events, chain intact"},
      {"last line removed",
       {Original.begin(), Original.end() - 1},
       ": 4 events, chain intact",
       ": line 1: prev does not match the last line of " + First.string()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteLines(First, c.Lines);
    const TRun run = Verify(Dir.Path(), {First.string(), Second.string()});
    EXPECT_EQ(run.Status, 1) << run.Out;
    const std::size_t end = run.Out.find('\n');
    ASSERT_NE(end, std::string::npos) << run.Out;
    // Searching backwards from position 0 tests how the output starts. The second file's report
    // must begin right after the first newline, so a break in the first file gives one line and
    // does not end the run.
    EXPECT_EQ(run.Out.rfind(First.string() + c.FirstFile, 0), 0u) << run.Out;
    EXPECT_EQ(run.Out.find(Second.string() + c.SecondFile, end + 1), end + 1) << run.Out;
  }
}

// The program expands a quoted pattern and a folder itself, as it must on Windows, where the
// shell passes them on as they are.
TEST_F(VerifyAuditTest, AFolderOrAPatternNamesTheDayFilesByDate) {
  const std::string expected = First.string() + ": 5 events, chain intact\n" + Second.string() +
                               ": 2 events, chain intact\n";
  for (const std::string& argument :
       {(Dir.Path() / "events").string(), (Dir.Path() / "events" / "*.jsonl").string(),
        (Dir.Path() / "events" / "2024-03-1?.jsonl").string()}) {
    SCOPED_TRACE(argument);
    const TRun run = Verify(Dir.Path(), {argument});
    EXPECT_EQ(run.Status, 0) << run.Out;
    EXPECT_EQ(run.Out, expected);
  }
  // A pattern without a match is a failure, not an empty success.
  const std::string none = (Dir.Path() / "events" / "2023-*.jsonl").string();
  const TRun run = Verify(Dir.Path(), {none});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, none + ": no file matches\n");
}

TEST_F(VerifyAuditTest, TheKeyOptionChecksAKeyedChain) {
  const fs::path keyFile = Dir.Path() / "audit.key";
  std::ofstream(keyFile) << "the server's own key\n";
  // A folder apart from the fixture's events, since verifying a folder takes in the day files in
  // it.
  const fs::path keyed = Dir.Path() / "keyed";
  {
    TAuditEvents events(keyed.string(), 7, keyFile.string());
    for (int status : {200, 404, 200}) {
      TAuditEvent event;
      event.Status = status;
      ASSERT_TRUE(events.Write(event));
    }
  }
  const std::string file =
      (keyed / (TAuditEvents::EventTime(ClockNow()).substr(0, 10) + ".jsonl")).string();
  // The key file may be given as two arguments before the folder or as one with an equals sign
  // after it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--key", keyFile.string(), keyed.string()},
        std::vector<std::string>{keyed.string(), "--key=" + keyFile.string()}}) {
    const TRun run = Verify(Dir.Path(), args);
    EXPECT_EQ(run.Status, 0) << run.Out;
    EXPECT_EQ(run.Out, file + ": 3 events, chain intact\n");
  }
  const TRun unkeyed = Verify(Dir.Path(), {keyed.string()});
  EXPECT_EQ(unkeyed.Status, 1);
  EXPECT_EQ(unkeyed.Out.rfind(file + ": line 2: prev does not match line 1", 0), 0u) << unkeyed.Out;
  // An unreadable key file ends the run before any event file is reported.
  const TRun missing = Verify(Dir.Path(), {"--key", (Dir.Path() / "none.key").string(), file});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.Out,
            "the audit key file " + (Dir.Path() / "none.key").string() + " cannot be read\n");
}

TEST_F(VerifyAuditTest, AMissingFileExits1) {
  const TRun run = Verify(Dir.Path(), {(Dir.Path() / "none.jsonl").string()});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, (Dir.Path() / "none.jsonl").string() + ": cannot be read\n");
}

}  // namespace

}  // namespace ovix
