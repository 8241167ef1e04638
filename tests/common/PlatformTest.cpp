// The platform unit's POSIX implementation, call by call, against the running system: other
// processes as child processes, signals raised at the test itself, the file creation mask and
// the time zone set for the duration of a test.

#include "Platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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

mode_t ModeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// Sets the process's file creation mask for the life of the object.
class TMask {
 public:
  explicit TMask(mode_t mask) : FOld(::umask(mask)) {}
  ~TMask() { ::umask(FOld); }

 private:
  mode_t FOld;
};

// Sets TZ for the life of the object.
class TTimeZone {
 public:
  explicit TTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TTimeZone() {
    if (FOld.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", FOld.c_str(), 1);
    ::tzset();
  }

 private:
  std::string FOld;
};

TEST(PlatformTest, ProgramFileIsThisTest) {
  const fs::path program = ProgramFile();
  EXPECT_TRUE(program.is_absolute()) << program;
  EXPECT_EQ(program.filename(), "test_common");
  EXPECT_TRUE(fs::is_regular_file(program));
}

TEST(PlatformTest, PathsAndPlaces) {
  EXPECT_EQ(PathDelimiter(), '/');
  EXPECT_TRUE(IsPathDelimiter('/'));
  EXPECT_FALSE(IsPathDelimiter('\\'));  // an ordinary letter of a file name here
  const std::string name = "/srv/Caf\xC3\xA9/x.fdb";
  EXPECT_EQ(PathOf(name).native(), name);
  EXPECT_EQ(PathText(PathOf(name)), name);
  EXPECT_EQ(DefaultLogFolder(), "/var/log/quellab/ovix-public-api/");
  EXPECT_EQ(DefaultDataFolder(), "/srv/IncubexData/");
  const std::vector<std::string> fonts = FontSearchList();
  ASSERT_FALSE(fonts.empty());
  EXPECT_EQ(fonts.front(), "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  EXPECT_EQ(FontInstallHint(), "install fonts-dejavu-core");
}

TEST(PlatformTest, StopRequestsRunOnTheLoopEachTime) {
  boost::asio::io_context loop;
  std::vector<std::thread::id> threads;
  const TStopRequests stops(loop, [&] {
    threads.push_back(std::this_thread::get_id());
    loop.stop();
  });
  // Raised before the loop runs: served once it does, not lost and not fatal.
  std::raise(SIGTERM);
  EXPECT_TRUE(threads.empty());
  loop.run();
  loop.restart();
  std::raise(SIGINT);
  loop.run();
  // Asked by the program itself from another thread, as the Windows service manager's stop is.
  loop.restart();
  std::thread other([] { RequestStop(); });
  loop.run();
  other.join();
  EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TEST(PlatformTest, RequestStopWithoutStopRequestsIsIgnored) {
  RequestStop();
  boost::asio::io_context loop;
  int stops = 0;
  {
    const TStopRequests gone(loop, [&] { ++stops; });
  }
  RequestStop();  // after the object has gone: nothing to serve it
  loop.run();
  EXPECT_EQ(stops, 0);
}

TEST(PlatformTest, ReloadRequestsRunOnTheLoopAndDoNotEndTheProgram) {
  boost::asio::io_context loop;
  int reloads = 0;
  const TReloadRequests reload(loop, [&] {
    ++reloads;
    loop.stop();
  });
  std::raise(SIGHUP);
  EXPECT_EQ(reloads, 0);
  loop.run();
  loop.restart();
  std::raise(SIGHUP);
  loop.run();
  // Asked by the program itself from another thread, as the Windows service's paramchange is.
  loop.restart();
  std::thread other([] { RequestReload(); });
  loop.run();
  other.join();
  EXPECT_EQ(reloads, 3);
}

TEST(PlatformTest, RequestReloadWithoutReloadRequestsIsIgnored) {
  RequestReload();
  boost::asio::io_context loop;
  int reloads = 0;
  {
    const TReloadRequests gone(loop, [&] { ++reloads; });
  }
  RequestReload();  // after the object has gone: nothing to serve it
  loop.run();
  EXPECT_EQ(reloads, 0);
}

// The notify protocol as systemd speaks it: one datagram per message on the socket that
// NOTIFY_SOCKET names, a path or an abstract name after "@".
TEST(PlatformTest, NotifyServiceManagerSendsOneDatagram) {
  const TTempDir dir;
  const std::string abstract = "@ovix-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {(dir.Path() / "notify").string(), abstract}) {
    SCOPED_TRACE(name);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=up"));
    char buffer[64] = {};
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 17);
    EXPECT_EQ(std::string(buffer), "READY=1\nSTATUS=up");
    ::close(fd);
  }
  // Without a service manager there is nobody to tell.
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  ::setenv("NOTIFY_SOCKET", (dir.Path() / "nobody-listens").c_str(), 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(PlatformTest, WriteToAVanishedPeerIsAnError) {
  IgnoreBrokenConnections();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

TEST(PlatformTest, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 128) GTEST_SKIP() << "no usable limit";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(OpenFileLimit(), 64);
  EXPECT_TRUE(TryRaiseOpenFileLimit());
  EXPECT_EQ(OpenFileLimit(), static_cast<long>(saved.rlim_max));
  // Nothing left to raise.
  EXPECT_TRUE(TryRaiseOpenFileLimit());
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(PlatformTest, FilesOpenElsewhereFindsTheDescriptorsOfOtherProcesses) {
  const TTempDir dir;
  const fs::path held = dir.Path() / "held.fdb";
  const fs::path link = dir.Path() / "link.fdb";
  const fs::path ours = dir.Path() / "ours.fdb";
  const fs::path closed = dir.Path() / "closed.fdb";
  const fs::path missing = dir.Path() / "missing.fdb";
  for (const fs::path& file : {held, ours, closed}) std::ofstream(file) << "data";
  fs::create_symlink(held, link);

  // Another process keeps a descriptor of the file and does nothing with it.
  TChildProgram other("/bin/sh", {"-c", "exec 3<\"$0\"; echo ready; exec sleep 60", held.string()},
                      dir.Path() / "other.out");
  for (int i = 0; i < 200 && other.Out().find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_NE(other.Out().find("ready"), std::string::npos);
  std::ifstream openHere(ours);  // this process's own descriptors do not count

  const std::vector<TFileUse> uses = FilesOpenElsewhere({closed, held, missing, ours, link});
  ASSERT_EQ(uses.size(), 5u);
  EXPECT_EQ(uses[1], fuOpenElsewhere);
  EXPECT_EQ(uses[4], fuOpenElsewhere) << "the same file by another name";
  EXPECT_EQ(uses[2], fuNotOpen) << "a file that does not exist";
  // Root sees every process; another user may not (processes of other users hide their
  // descriptors), and then cannot be sure that nobody has the file open.
  for (const std::size_t i : {0u, 3u}) {
    if (::geteuid() == 0)
      EXPECT_EQ(uses[i], fuNotOpen) << i;
    else
      EXPECT_TRUE(uses[i] == fuNotOpen || uses[i] == fuUnknown) << i;
  }
  EXPECT_TRUE(FilesOpenElsewhere({}).empty());
}

TEST(PlatformTest, LogFilesAreCreatedForOwnerAndGroupWhateverTheMask) {
  const TTempDir dir;
  const mode_t masks[] = {0, 022, 027, 077};
  for (const mode_t mask : masks) {
    SCOPED_TRACE(mask);
    const fs::path file = dir.Path() / ("mask" + std::to_string(mask) + ".log");
    {
      const TMask set(mask);
      AppendToLogFile(file.string(), "first\r\n");
      AppendToLogFile(file.string(), "second\r\n");
    }
    EXPECT_EQ(ModeOf(file), 0640u);
    EXPECT_EQ(ReadFile(file), "first\r\nsecond\r\n");
  }
  // A file that exists keeps the mode its owner gave it.
  const fs::path existing = dir.Path() / "existing.log";
  std::ofstream(existing) << "kept\n";
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  AppendToLogFile(existing.string(), "more\n");
  EXPECT_EQ(ModeOf(existing), 0600u);
  EXPECT_EQ(ReadFile(existing), "kept\nmore\n");

  EXPECT_THROW(AppendToLogFile((dir.Path() / "no-folder" / "x.log").string(), "x"),
               std::system_error);
}

// The file held open between appends must never hide that its name now leads elsewhere: each
// case does something to the file between two appends, and the second must land where the name
// leads, as it would with an open per append.
TEST(PlatformTest, AppendFileFollowsTheNameWhenTheFileIsMovedDeletedOrReplaced) {
  const TTempDir dir;
  const fs::path file = dir.Path() / "day.log";
  const fs::path moved = dir.Path() / "moved.log";
  struct TCase {
    const char* Name;
    std::function<void()> Between;
    std::string Expected;       // of file after the second append
    std::string ExpectedMoved;  // of moved, "" when it is not there
  };
  const TCase cases[] = {
      {"nothing", [] {}, "one\ntwo\n", ""},
      {"moved", [&] { fs::rename(file, moved); }, "two\n", "one\n"},
      {"deleted", [&] { fs::remove(file); }, "two\n", ""},
      {"replaced",
       [&] {
         std::ofstream(moved) << "new\n";
         fs::rename(moved, file);
       },
       "new\ntwo\n", ""},
      {"emptied", [&] { fs::resize_file(file, 0); }, "two\n", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(file);
    fs::remove(moved);
    TAppendFile appender;
    std::uintmax_t before = 99;
    appender.Append(file.string(), "one\n", &before);
    EXPECT_EQ(before, 0u);
    c.Between();
    appender.Append(file.string(), "two\n", &before);
    EXPECT_EQ(ReadFile(file), c.Expected);
    EXPECT_EQ(before, c.Expected.size() - 4);
    EXPECT_EQ(fs::exists(moved) ? ReadFile(moved) : std::string(), c.ExpectedMoved);
    // A file created again is created as the first was.
    if (std::string(c.Name) != "replaced") {
      EXPECT_EQ(ModeOf(file), 0640u);
    }
  }

  // Another name is another file; a name that cannot be opened fails and leaves the size alone.
  TAppendFile appender;
  appender.Append(file.string(), "a\n");
  appender.Append(moved.string(), "b\n");
  EXPECT_EQ(ReadFile(moved).substr(ReadFile(moved).size() - 2), "b\n");
  std::uintmax_t untouched = 7;
  EXPECT_THROW(appender.Append((dir.Path() / "no-folder" / "x.log").string(), "x", &untouched),
               std::system_error);
  EXPECT_EQ(untouched, 7u);
  appender.Append(file.string(), "c\n");
  EXPECT_EQ(ReadFile(file).substr(ReadFile(file).size() - 4), "a\nc\n");
}

TEST(PlatformTest, FindPortHolderNamesTheListeningProcess) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = listening.local_endpoint().port();
  const TPortHolder holder = FindPortHolder(port);
  ASSERT_TRUE(holder.Found);
  EXPECT_EQ(holder.ProcessID, static_cast<long>(getpid()));
  EXPECT_EQ(holder.Program, ProgramFile());

  // Once nobody listens there, nobody holds it.
  listening.close();
  EXPECT_FALSE(FindPortHolder(port).Found);
}

TEST(PlatformTest, MayWrite) {
  const TTempDir dir;
  const fs::path file = dir.Path() / "file";
  const fs::path readOnly = dir.Path() / "read-only";
  std::ofstream(file) << "x";
  std::ofstream(readOnly) << "x";
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  EXPECT_TRUE(MayWrite(dir.Path()));
  EXPECT_TRUE(MayWrite(file));
  EXPECT_FALSE(MayWrite(dir.Path() / "missing"));
  // Root may write whatever the mode says.
  EXPECT_EQ(MayWrite(readOnly), ::geteuid() == 0);
}

TEST(PlatformTest, LocalTimeAndOffsetFollowTheTimeZoneRules) {
  // 2021-01-15 12:00:00 UTC and 2021-07-15 12:00:00 UTC.
  const std::time_t winter = 1610712000;
  const std::time_t summer = 1626350400;
  struct TCase {
    const char* Zone;
    long WinterOffset;
    long SummerOffset;
  };
  const TCase cases[] = {
      {"UTC0", 0, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", -18000, -14400},
      {"IST-5:30", 19800, 19800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Zone);
    const TTimeZone zone(c.Zone);
    EXPECT_EQ(UTCOffsetSeconds(winter), c.WinterOffset);
    EXPECT_EQ(UTCOffsetSeconds(summer), c.SummerOffset);
    std::tm local{};
    ASSERT_TRUE(LocalTime(summer, local));
    const long minutes = 12 * 60 + c.SummerOffset / 60;
    EXPECT_EQ(local.tm_hour * 60 + local.tm_min, minutes);
    EXPECT_EQ(local.tm_mday, 15);
    EXPECT_EQ(local.tm_mon, 6);
    EXPECT_EQ(local.tm_year, 121);
  }
}

}  // namespace

}  // namespace ovix
