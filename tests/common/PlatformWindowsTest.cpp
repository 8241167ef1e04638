// The platform unit's Windows implementation, call by call, against the running system (Wine
// included): another process holding a file, the access list of a new log file, the read-only
// attribute, stop and reload requests, the listener of a port, and the time zone the process was
// started in.

#include "Platform.h"

#include <gtest/gtest.h>
// Boost.Asio wants winsock2.h before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <aclapi.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TestCertificate.h"
#include "TestProgram.h"

namespace ovix {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PlatformWindowsTest, ProgramFileIsThisTest) {
  const fs::path program = ProgramFile();
  EXPECT_TRUE(program.is_absolute()) << program;
  EXPECT_EQ(program.filename(), "test_common.exe");
  EXPECT_TRUE(fs::is_regular_file(program));
}

TEST(PlatformWindowsTest, PathsTakeBothDelimitersAndUTF8) {
  EXPECT_EQ(PathDelimiter(), '\\');
  EXPECT_TRUE(IsPathDelimiter('\\'));
  EXPECT_TRUE(IsPathDelimiter('/'));
  EXPECT_FALSE(IsPathDelimiter(':'));
  // "Café" in UTF-8 is one letter U+00E9 for the system, and comes back as the same bytes.
  const std::string text = "C:\\Caf\xC3\xA9\\x.fdb";
  EXPECT_EQ(PathOf(text).wstring(), L"C:\\Caf\u00E9\\x.fdb");
  EXPECT_EQ(PathText(PathOf(text)), text);
}

TEST(PlatformWindowsTest, DefaultPlacesAreTheSystemsOwn) {
  const char* programData = std::getenv("ProgramData");
  ASSERT_NE(programData, nullptr);
  std::string expected = programData;
  if (!IsPathDelimiter(expected.back())) expected += '\\';
  EXPECT_EQ(DefaultLogFolder(), expected + "Quellab\\Ovix Public API\\");
  EXPECT_EQ(DefaultDataFolder(), "D:\\IncubexData\\");

  // The font beside the program first (the build puts it there), then the fonts folder.
  const std::vector<std::string> fonts = FontSearchList();
  ASSERT_GE(fonts.size(), 3u);
  EXPECT_EQ(fonts[0], PathText(ProgramFile().parent_path()) + "\\DejaVuSans-Bold.ttf");
  EXPECT_TRUE(fs::is_regular_file(PathOf(fonts[0]))) << fonts[0];
  const char* windows = std::getenv("SystemRoot");
  ASSERT_NE(windows, nullptr);
  const auto inFontsFolder = [&](const std::string& AName) {
    return AName.find("\\Fonts\\") != std::string::npos;
  };
  EXPECT_FALSE(inFontsFolder(fonts[1]));
  EXPECT_TRUE(inFontsFolder(fonts[2])) << fonts[2];
  EXPECT_NE(FontInstallHint().find("DejaVuSans-Bold.ttf"), std::string::npos);
}

TEST(PlatformWindowsTest, StopRequestsRunOnTheLoopEachTime) {
  // Nothing exists to serve it: ignored, not fatal.
  RequestStop();

  boost::asio::io_context loop;
  std::vector<std::thread::id> threads;
  const TStopRequests stops(loop, [&] {
    threads.push_back(std::this_thread::get_id());
    loop.stop();
  });
  // Asked before the loop runs: served once it does, not lost.
  RequestStop();
  EXPECT_TRUE(threads.empty());
  loop.run();
  // Asked from another thread, as the service manager's stop comes.
  loop.restart();
  std::thread other([] {
    std::this_thread::sleep_for(50ms);
    RequestStop();
  });
  loop.run();
  other.join();
  EXPECT_EQ(threads,
            (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
}

TEST(PlatformWindowsTest, ReloadRequestsComeFromWithinTheProgramOnly) {
  RequestReload();  // nothing exists to serve it: ignored

  boost::asio::io_context loop;
  std::vector<std::thread::id> threads;
  {
    const TReloadRequests reloads(loop, [&] {
      threads.push_back(std::this_thread::get_id());
      loop.stop();
    });
    // From another thread, as the service's paramchange control comes.
    std::thread other([] {
      std::this_thread::sleep_for(50ms);
      RequestReload();
    });
    loop.run();
    other.join();
  }
  RequestReload();  // after the object has gone: nothing to serve it
  loop.restart();
  loop.poll();
  EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});
}

TEST(PlatformWindowsTest, NoNotifySocketAndNoJournal) {
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  EXPECT_FALSE(StandardErrorIsJournal());
  const unsigned long long before = MonotonicMicroseconds();
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(MonotonicMicroseconds() - before, 15000u);
}

TEST(PlatformWindowsTest, FindPortHolderNamesTheListeningProcess) {
  if (RunningUnderWine())
    GTEST_SKIP() << "Wine's table of TCP listeners names no owning process (0 for every one)";
  boost::asio::io_context io;
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address(address), 0});
    const unsigned short port = listening.local_endpoint().port();
    const TPortHolder holder = FindPortHolder(port);
    ASSERT_TRUE(holder.Found);
    EXPECT_EQ(holder.ProcessID, static_cast<long>(::GetCurrentProcessId()));
    EXPECT_TRUE(fs::equivalent(holder.Program, ProgramFile())) << holder.Program;

    // Once nobody listens there, nobody holds it.
    listening.close();
    EXPECT_FALSE(FindPortHolder(port).Found);
  }
}

TEST(PlatformWindowsTest, NoOpenFileLimit) {
  EXPECT_EQ(OpenFileLimit(), -1);
  EXPECT_TRUE(TryRaiseOpenFileLimit());
}

TEST(PlatformWindowsTest, FilesOpenElsewhereAreTheOnesThatCannotBeOpenedUnshared) {
  const TTempDir dir;
  const fs::path held = dir.Path() / "held.fdb";
  const fs::path closed = dir.Path() / "closed.fdb";
  const fs::path missing = dir.Path() / "missing.fdb";
  for (const fs::path& file : {held, closed}) std::ofstream(file) << "data";

  TChildProgram other(OVIX_HOLD_FILE_OPEN, {held.string()}, dir.Path() / "other.out");
  for (int i = 0; i < 400 && other.Out().find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_NE(other.Out().find("ready"), std::string::npos);

  EXPECT_EQ(FilesOpenElsewhere({closed, held, missing}),
            (std::vector<TFileUse>{fuNotOpen, fuOpenElsewhere, fuNotOpen}));
  EXPECT_TRUE(FilesOpenElsewhere({}).empty());
}

// The access list of a file: whether it is protected from inheriting, and its entries.
struct TAccessList {
  bool Read = false;
  bool Protected = false;
  int Entries = 0;
};

TAccessList AccessListOf(const fs::path& AFile) {
  TAccessList list;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(AFile.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  list.Read = ::GetSecurityDescriptorControl(descriptor, &control, &revision) != 0;
  list.Protected = (control & SE_DACL_PROTECTED) != 0;
  list.Entries = dacl != nullptr ? static_cast<int>(dacl->AceCount) : 0;
  ::LocalFree(descriptor);
  return list;
}

TEST(PlatformWindowsTest, LogFilesAreAppendedAndNewOnesGetTheirOwnAccessList) {
  const TTempDir dir;
  const fs::path file = dir.Path() / "new.log";
  AppendToLogFile(file.string(), "first\r\n");
  AppendToLogFile(file.string(), "second\r\n");
  EXPECT_EQ(ReadFile(file), "first\r\nsecond\r\n");
  // The program that wrote it may go on with it, and remove it.
  EXPECT_TRUE(MayWrite(file));
  const TAccessList created = AccessListOf(file);
  ASSERT_TRUE(created.Read);
  // Wine keeps no access lists of files: it turns them into the owner's permissions.
  if (!RunningUnderWine()) {
    EXPECT_TRUE(created.Protected);
    EXPECT_EQ(created.Entries, 3);  // the user, the system, the administrators
  }

  // A file that exists keeps the access list it has.
  const fs::path existing = dir.Path() / "existing.log";
  std::ofstream(existing, std::ios::binary) << "kept\n";
  const TAccessList before = AccessListOf(existing);
  AppendToLogFile(existing.string(), "more\n");
  EXPECT_EQ(ReadFile(existing), "kept\nmore\n");
  const TAccessList after = AccessListOf(existing);
  EXPECT_EQ(after.Protected, before.Protected);
  EXPECT_EQ(after.Entries, before.Entries);

  EXPECT_THROW(AppendToLogFile((dir.Path() / "no-folder" / "x.log").string(), "x"),
               std::system_error);
  EXPECT_TRUE(fs::remove(file));
}

TEST(PlatformWindowsTest, LinesOfTwoWritersNeverMix) {
  // Windows moves to the end and writes in one step for a handle that may only append; Wine
  // reads the file's size and then writes there, so two writers can land on the same place.
  if (RunningUnderWine()) GTEST_SKIP() << "Wine's appends are not one step: writers overwrite";
  const TTempDir dir;
  const fs::path file = dir.Path() / "shared.log";
  const std::string a(300, 'a'), b(300, 'b');
  const auto write = [&](const std::string& ALine) {
    for (int i = 0; i < 200; ++i) AppendToLogFile(file.string(), ALine + "\r\n");
  };
  std::thread first(write, a), second(write, b);
  first.join();
  second.join();
  std::ifstream in(file, std::ios::binary);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(line == a + "\r" || line == b + "\r") << lines;
  }
  EXPECT_EQ(lines, 400);
}

TEST(PlatformWindowsTest, MayWrite) {
  const TTempDir dir;
  const fs::path file = dir.Path() / "file";
  const fs::path readOnly = dir.Path() / "read-only";
  std::ofstream(file) << "x";
  std::ofstream(readOnly) << "x";
  ASSERT_TRUE(::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(MayWrite(dir.Path()));
  EXPECT_TRUE(MayWrite(file));
  EXPECT_FALSE(MayWrite(dir.Path() / "missing"));
  EXPECT_FALSE(MayWrite(readOnly));
  ::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Run by CTest once per zone, with TZ and the zone's offsets in the environment; skipped in the
// run of every test, which has no zone of its own.
TEST(PlatformWindowsZone, LocalTimeAndOffsetFollowTheTimeZoneRules) {
  const char* offsets = std::getenv("OVIX_TEST_ZONE_OFFSETS");
  if (offsets == nullptr) GTEST_SKIP() << "run by CTest once per zone";
  const std::string text = offsets;
  const long winterOffset = std::stol(text.substr(0, text.find(',')));
  const long summerOffset = std::stol(text.substr(text.find(',') + 1));
  // 2021-01-15 12:00:00 UTC and 2021-07-15 12:00:00 UTC.
  const std::time_t winter = 1610712000;
  const std::time_t summer = 1626350400;
  EXPECT_EQ(UTCOffsetSeconds(winter), winterOffset);
  EXPECT_EQ(UTCOffsetSeconds(summer), summerOffset);
  for (const auto& [time, offset] : {std::pair{winter, winterOffset}, {summer, summerOffset}}) {
    std::tm local{};
    ASSERT_TRUE(LocalTime(time, local));
    EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 12 * 60 + offset / 60);
    EXPECT_EQ(local.tm_mday, 15);
    EXPECT_EQ(local.tm_year, 121);
    EXPECT_EQ(local.tm_isdst, offset != winterOffset ? 1 : 0);
  }
  std::tm summerLocal{};
  ASSERT_TRUE(LocalTime(summer, summerLocal));
  EXPECT_EQ(summerLocal.tm_mon, 6);
  EXPECT_EQ(summerLocal.tm_wday, 4);  // a Thursday
  EXPECT_EQ(summerLocal.tm_yday, 195);
}

}  // namespace

}  // namespace ovix
