#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "LogTesting.h"
#include "LogWriter.h"
#include "Text.h"

namespace ovix {

namespace {

// The fixed time makes whole lines comparable; kPrefix below is the same moment as the log writes
// it, milliseconds included.
const TDateTime kStamp = EncodeDate(2021, 3, 15) + EncodeTime(14, 5, 9, 123);
const std::string kPrefix = "2021/03/15 14:05:09.123 : ";

class LogTest : public TTempFolderTest {
 protected:
  void SetUp() override {
    // The base goes first because the path set next is built from its FFolder.
    TTempFolderTest::SetUp();
    FLog.SetPath(FFolder + "test.log");
  }
  // Reads the file anew on each call, so the result is what is on disk at that moment.
  std::string Text() const { return ReadFile(FFolder + "test.log"); }
  TLog FLog;
};

TEST_F(LogTest, LineFormatOfEveryMethod) {
  // At a lower level the debug and verbose cases would be filtered out and leave no file to
  // compare.
  FLog.SetLogLevel(llVerbose);
  struct Case {
    std::function<void(TLog&)> write;
    std::string expected;
  };
  // The exception entries carry no number, and they end with an empty line like the entries with
  // strings. The last case has a time of exactly midnight, which is written as the date alone.
  const Case cases[] = {
      {[](TLog& l) { l.LogError(130, "Invalid password", kStamp); },
       kPrefix + "ERROR   : 130 : Invalid password\r\n"},
      {[](TLog& l) { l.LogWarning(201, "Request failed: /GET/X... Retrying", kStamp); },
       kPrefix + "WARNING : 201 : Request failed: /GET/X... Retrying\r\n"},
      {[](TLog& l) { l.LogInfo(300, "Ovix Public API started...", kStamp); },
       kPrefix + "INFO    : 300 : Ovix Public API started...\r\n"},
      {[](TLog& l) { l.LogDebug(400, "/GET/PATIENTS ('curl')", kStamp); },
       kPrefix + "DEBUG   : 400 : /GET/PATIENTS ('curl')\r\n"},
      {[](TLog& l) { l.LogVerbose(500, "traffic", kStamp); },
       kPrefix + "VERBOSE  : 500 : traffic\r\n"},
      {[](TLog& l) { l.LogCustom(605, "AUDIT", "Getting image", kStamp); },
       kPrefix + "AUDIT   : 605 : Getting image\r\n"},
      {[](TLog& l) { l.LogExceptionMessage("Listener failed", "bad socket", kStamp); },
       kPrefix + "EXCEPTION: Listener failed\r\nbad socket\r\n\r\n"},
      {[](TLog& l) { l.LogException("Caught", std::runtime_error("boom"), kStamp); },
       kPrefix + "EXCEPTION: Caught\r\nboom\r\n\r\n"},
      {[](TLog& l) {
         l.LogErrorWithStrings(120, "Request failed (500) : /GET/X", {"a=1", "b=2"}, kStamp);
       },
       kPrefix + "ERROR   : 120 : Request failed (500) : /GET/X\r\na=1\r\nb=2\r\n\r\n"},
      {[](TLog& l) { l.LogError(7, "midnight", EncodeDate(2021, 3, 15)); },
       "2021/03/15 : ERROR   : 7 : midnight\r\n"},
  };
  for (const Case& c : cases) {
    // Without this the text would still hold the lines of the cases before.
    std::filesystem::remove(FFolder + "test.log");
    c.write(FLog);
    EXPECT_EQ(Text(), c.expected);
  }
}

TEST_F(LogTest, CategoryFieldPadding) {
  struct Case {
    const char* category;
    const char* field;
  };
  // The field is ten characters wide: the name filled up to eight, then a colon and a space. A
  // longer name eats into that separator: nine characters leave only the space, ten leave nothing,
  // and twelve are kept whole and push the rest along.
  const Case cases[] = {
      {"AUDIT", "AUDIT   : "},     {"", "        : "},           {"ABCDEFGH", "ABCDEFGH: "},
      {"ABCDEFGHI", "ABCDEFGHI "}, {"ABCDEFGHIJ", "ABCDEFGHIJ"}, {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(FFolder + "test.log");
    FLog.LogCustom(1, c.category, "m", kStamp);
    EXPECT_EQ(Text(), kPrefix + c.field + "1 : m\r\n") << c.category;
  }
}

TEST_F(LogTest, LevelFilter) {
  // Rows: level; columns: whether error, warning, info, debug, verbose, custom lines appear.
  struct Case {
    int level;
    bool expected[6];
  };
  // Errors and warnings appear even at llError, and custom lines at every level. The bare number 7
  // shows the same lines as llVerbose.
  const Case cases[] = {
      {llError, {true, true, false, false, false, true}},
      {llWarning, {true, true, false, false, false, true}},
      {llInfo, {true, true, true, false, false, true}},
      {llDebug, {true, true, true, true, false, true}},
      {llVerbose, {true, true, true, true, true, true}},
      {7, {true, true, true, true, true, true}},
  };
  const char* words[] = {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE", "AUDIT"};
  for (const Case& c : cases) {
    std::filesystem::remove(FFolder + "test.log");
    FLog.SetLogLevel(static_cast<TLogLevel>(c.level));
    FLog.LogError(1, "m");
    FLog.LogWarning(1, "m");
    FLog.LogInfo(1, "m");
    FLog.LogDebug(1, "m");
    FLog.LogVerbose(1, "m");
    FLog.LogCustom(1, "AUDIT", "m");
    const std::string text = Text();
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(text.find(std::string(" : ") + words[i]) != std::string::npos, c.expected[i])
          << "level " << c.level << " " << words[i];
  }
}

TEST_F(LogTest, DisabledWritesNothing) {
  FLog.SetEnabled(false);
  FLog.LogError(1, "m");
  // A disabled log does not even create its file.
  EXPECT_FALSE(std::filesystem::exists(FFolder + "test.log"));
}

TEST_F(LogTest, LineBreaksInInputCannotStartLines) {
  FLog.LogErrorWithStrings(120, "evil\r\n2021/01/01 : INFO    : 300 : forged", {"p=a\nb", "{"},
                           kStamp);
  // Breaks within the input come out as the visible characters \r and \n, so the entry keeps its
  // four lines: the header, two strings and the closing empty line.
  EXPECT_EQ(Text(), kPrefix +
                        "ERROR   : 120 : evil\\r\\n2021/01/01 : INFO    : 300 : forged\r\n"
                        "p=a\\nb\r\n{\r\n\r\n");
}

// A client's terminal escapes (a login name, say) reach the file as text: whoever runs tail on it
// sees them and does not get them. Tab stays as it is, and so does text that only looks like an
// escape.
TEST_F(LogTest, ControlCharactersOfInputAreWrittenEscaped) {
  std::vector<std::string> heard;
  FLog.SetOnLog([&](const std::string& line) { heard.push_back(line); });
  const std::string input = std::string("Unknown user: a\x1b[31mred\x07\x08") + "b\tnul" +
                            std::string(1, '\0') + "del\x7f" + "csi\xC2\x9b" + "\xC3\xBC";
  FLog.LogError(130, input, kStamp);
  FLog.LogErrorWithStrings(120, "x", {"p=\x1b]0;title\x07"}, kStamp);
  FLog.LogCustom(605, "AU\x1b", "\\x1b as typed", kStamp);
  const std::string shown =
      "ERROR   : 130 : Unknown user: a\\x1b[31mred\\x07\\x08b\tnul\\x00del\\x7fcsi\\x9b\xC3\xBC";
  EXPECT_EQ(Text(), kPrefix + shown + "\r\n" + kPrefix + "ERROR   : 120 : x\r\n" +
                        "p=\\x1b]0;title\\x07\r\n\r\n" + kPrefix +
                        "AU\\x1b  : 605 : \\x1b as typed\r\n");
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], kPrefix + shown);
}

// Whatever a caller passes on, no line of the file, and no line a listener gets, is longer than
// the bound; a cut line ends with an ellipsis.
TEST_F(LogTest, EveryLineIsBounded) {
  std::vector<std::string> heard;
  FLog.SetOnLog([&](const std::string& line) { heard.push_back(line); });
  const std::string huge(1 << 20, 'x');
  FLog.LogError(130, "Unknown user: " + huge, kStamp);
  FLog.LogErrorWithStrings(120, "Request failed (400) : /POST/PATIENT", {"a=" + huge, "b=2"},
                           kStamp);
  FLog.LogCustom(602, "AUDIT", huge, kStamp);
  const std::vector<std::string> lines = SplitLines(Text());
  ASSERT_EQ(lines.size(), 6u);
  // The ellipsis takes three bytes in UTF-8 and counts towards the bound, so a cut line keeps 8189
  // bytes of its own text.
  const std::string ellipsis = "\xE2\x80\xA6";
  for (const std::size_t cut : {0u, 2u, 5u}) {
    EXPECT_EQ(lines[cut].size(), TLog::MaxLineBytes) << cut;
    EXPECT_TRUE(lines[cut].ends_with("xx" + ellipsis)) << cut;
  }
  EXPECT_EQ(TLog::MaxLineBytes, 8192u);
  EXPECT_TRUE(lines[0].starts_with(kPrefix + "ERROR   : 130 : Unknown user: xxx"));
  EXPECT_TRUE(lines[1].starts_with(kPrefix + "ERROR   : 120 : Request failed (400)"));
  EXPECT_EQ(lines[3], "b=2");
  EXPECT_EQ(lines[4], "");  // the empty line after the strings
  // Listeners hear one header per entry and none of the strings; the header they get is cut just
  // as in the file.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], lines[0]);
  // A line within the bound is written whole.
  FLog.LogError(1, std::string(TLog::MaxLineBytes - kPrefix.size() - 14, 'y'), kStamp);
  // The 14 taken off above is the length of "ERROR   : 1 : ". With the 26 bytes of kPrefix and
  // 8152 of text the line comes to exactly 8192, the longest that is not cut.
  EXPECT_EQ(SplitLines(Text()).back().size(), TLog::MaxLineBytes);
  EXPECT_EQ(SplitLines(Text()).back().find(ellipsis), std::string::npos);
}

TEST_F(LogTest, ListenersGetTheHeaderInsideAndAfterTheLock) {
  std::vector<std::string> inside, after;
  // Both start with the value that fails the test, so a listener that is never called cannot pass
  // unnoticed.
  bool lockedDuringOnLog = false, lockedDuringAfterLog = true;
  auto lockedElsewhere = [this] {
    // The attempt has to come from another thread, since trying a mutex that the calling thread
    // already holds tells nothing reliable. The async policy forces a new thread, and get waits
    // for its answer.
    return std::async(std::launch::async,
                      [this] {
                        const bool got = FLog.Lock().try_lock();
                        // Gives the lock back at once, or the log would stay blocked for everyone
                        // else.
                        if (got) FLog.Lock().unlock();
                        return !got;
                      })
        .get();
  };
  FLog.SetOnLog([&](const std::string& s) {
    inside.push_back(s);
    lockedDuringOnLog = lockedElsewhere();
  });
  FLog.SetOnAfterLog([&](const std::string& s) {
    after.push_back(s);
    lockedDuringAfterLog = lockedElsewhere();
  });
  FLog.LogErrorWithStrings(120, "head", {"one", "two"}, kStamp);
  const std::vector<std::string> header{kPrefix + "ERROR   : 120 : head"};
  EXPECT_EQ(inside, header);
  EXPECT_EQ(after, header);
  EXPECT_TRUE(lockedDuringOnLog);
  EXPECT_FALSE(lockedDuringAfterLog);
  EXPECT_EQ(SplitLines(Text()).size(), 4u);  // header, two strings, and the empty line
}

TEST_F(LogTest, DeletedFileIsCreatedAgain) {
  FLog.LogError(1, "first", kStamp);
  ASSERT_TRUE(std::filesystem::remove(FFolder + "test.log"));
  // The log must notice that its file is gone and start a new one; the text then holds the second
  // line alone.
  FLog.LogError(2, "second", kStamp);
  EXPECT_EQ(Text(), kPrefix + "ERROR   : 2 : second\r\n");
}

// Mode bits and the file creation mask are POSIX; Windows log files get an access list instead
// (PlatformWindowsTest checks it).
#ifndef _WIN32
TEST_F(LogTest, NewFileIsReadableByOwnerAndGroupOnlyWhateverTheMask) {
  namespace fs = std::filesystem;
  const mode_t old = ::umask(0);  // the mask would otherwise hide a mode that is too open
  FLog.LogError(1, "first", kStamp);
  ::umask(old);
  // This is mode 0640: nothing for others and no write access for the group.
  EXPECT_EQ(fs::status(FFolder + "test.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}
#endif

TEST_F(LogTest, UnwritableFileDropsTheLineAndReturns) {
  WriteFile(FFolder + "plainfile", "x");
  // A path below a regular file fails for every user, root included.
  FLog.SetPath(FFolder + "plainfile/test.log");
  bool afterCalled = false;
  FLog.SetOnAfterLog([&](const std::string&) { afterCalled = true; });
  FLog.LogError(1, "lost");
  // Without exceptions enabled a lost line is dropped quietly, and the listener that runs after a
  // write is not told of a line that was never written.
  EXPECT_FALSE(afterCalled);

  FLog.SetEnableExceptions(true);
  EXPECT_THROW(FLog.LogError(1, "lost"), std::system_error);
}

// Permission bits, and a child that gives up root to be bound by them, are POSIX; Windows
// folders have access lists, which Wine does not enforce.
#ifndef _WIN32
TEST_F(LogTest, ReadOnlyFolderDropsTheLineAndReturns) {
  namespace fs = std::filesystem;
  const std::string folder = FFolder + "ro";
  fs::create_directory(folder);
  // The child below may run as another user and must be able to pass through this folder to reach
  // the read-only one.
  fs::permissions(FFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  // The exit codes of the child tell the outcomes apart: 0 when no file appeared, 2 when one did,
  // 3 when root could not be given up. The group has to change before the user, because a process
  // that is no longer root may not change its group.
  FLog.SetPath(folder + "/test.log");
  // Permissions do not bind root, so a root run writes from a child that has become "nobody".
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        FLog.LogError(1, "lost");
        _exit(fs::exists(folder + "/test.log") ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(folder, fs::perms::owner_all);
}
#endif

TEST_F(LogTest, ThrowingListenerIsRetriedThreeTimesWithoutDuplicatingTheLine) {
  int calls = 0;
  FLog.SetOnLog([&](const std::string&) {
    ++calls;
    throw std::runtime_error("listener broke");
  });
  FLog.LogError(1, "once", kStamp);
  // Only the call of the listener is repeated, not the write, hence three calls and a single line.
  // After the third failure the exception is swallowed unless exceptions are enabled.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Text(), kPrefix + "ERROR   : 1 : once\r\n");

  FLog.SetEnableExceptions(true);
  EXPECT_THROW(FLog.LogError(1, "again", kStamp), std::runtime_error);
}

TEST_F(LogTest, ConcurrentWritersNeverMixLines) {
  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        FLog.LogErrorWithStrings(t, "thread " + std::to_string(t), {"detail " + std::to_string(t)});
    });
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = SplitLines(Text());
  // Each entry makes three lines (header, detail, empty line), so 4 threads with 100 entries give
  // 1200.
  ASSERT_EQ(lines.size(), std::size_t(kThreads * kLines * 3));
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    // The header ends with the thread's number. The same number must stand in its code field and
    // in the detail line that follows, so a line from another thread in between would show.
    const std::string t = lines[i].substr(lines[i].rfind(' ') + 1);
    EXPECT_NE(lines[i].find("ERROR   : " + t + " : thread " + t), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i + 1], "detail " + t);
    EXPECT_EQ(lines[i + 2], "");
  }
}

// The priority comes from the word at the start of the body, and a custom category such as AUDIT
// ranks with INFO at 6. In the full text each line gets its own prefix, and the closing empty line
// is left out.
TEST(JournalText, EveryLineGetsThePriorityOfItsLevelAndLosesItsCR) {
  const struct {
    const char* Body;
    int Priority;
  } levels[] = {
      {"ERROR   : 130 : Invalid password", 3}, {"EXCEPTION: start", 3},
      {"WARNING : 201 : Request failed", 4},   {"INFO    : 300 : started", 6},
      {"DEBUG   : 400 : /LOGIN", 7},           {"VERBOSE  : 500 : traffic", 7},
      {"AUDIT   : 601 : Posting patient", 6},
  };
  for (const auto& l : levels) EXPECT_EQ(TLog::JournalPriority(l.Body), l.Priority) << l.Body;
  // An entry with detail lines and its closing empty line.
  EXPECT_EQ(TLog::JournalText("2021/03/15 14:05:09.123 : ERROR   : 120 : failed\r\nParameters:\r\n"
                              "a=1\r\n\r\n",
                              3),
            "<3>2021/03/15 14:05:09.123 : ERROR   : 120 : failed\n<3>Parameters:\n<3>a=1\n");
  // Empty text gives no line at all, not a lone prefix.
  EXPECT_EQ(TLog::JournalText("", 6), "");
}

}  // namespace

}  // namespace ovix
