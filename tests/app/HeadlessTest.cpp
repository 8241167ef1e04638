#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "ProgramStart.h"
#include "SampleInstallation.h"
#include "TestInstallation.h"
#include "TestProgram.h"
#include "TestTls.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

// Protects the key made in SetUp and is also the default in WriteIni; the two must agree for the
// server to start.
const std::string kKeyPass = "Demo5678";
// Is put as it is into a URL inside a quoted curl command, so it must not contain characters that
// have a meaning in either.
const std::string kUserPassword = "Web-Pass1";

// The program as a child process, its standard output and error going to files in dir.
TChildProgram Program(const fs::path& dir, const std::vector<std::string>& args) {
  // All children started with the same folder share these two output files, so the tests run them
  // one after the other.
  return TChildProgram(OVIX_SERVER_PROGRAM, args, dir / "stdout.txt", dir / "stderr.txt");
}

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cert = MakeTestCertificate(Dir.Path(), "server", kKeyPass);
    ovix::sample::TSampleInstallation installation;
    std::string error;
    ASSERT_TRUE(ovix::sample::GenerateInstallation(TinySample(Dir.Path() / "data", kUserPassword),
                                                   installation, error))
        << error;
  }

  // The settings of a start on the test's certificate, installation and log files.
  TServerIni Ini(const std::string& keyPass = kKeyPass, const std::string& dataFolder = "data") {
    TServerIni ini;
    ini.CertificateFile = Cert.CertificateFile;
    ini.KeyFile = Cert.KeyFile;
    ini.KeyPass = keyPass;
    ini.LogFile = LogFile().string();
    ini.AuditLogFiles = (Dir.Path() / "audit").string();
    ini.DataFolder = (Dir.Path() / dataFolder).string();
    return ini;
  }
  std::string WriteIni(const std::string& name = "OvixPublicAPI",
                       const std::string& keyPass = kKeyPass, int port = 0,
                       const std::string& dataFolder = "data") {
    TServerIni ini = Ini(keyPass, dataFolder);
    ini.Port = port;
    return ini.Write(Dir.Path() / (name + ".ini"));
  }
  fs::path LogFile() const { return Dir.Path() / "OvixPublicAPI.log"; }

  TTempDir Dir;
  TTestCertificate Cert;
};

TEST_F(HeadlessTest, ServesUntilASignalThenStopsCleanly) {
  OVIX_SKIP_WITHOUT_POSIX_SHELL();
  for (const int signal : {SIGTERM, SIGINT}) {
    TChildProgram program = Program(
        Dir.Path(), {"--headless", "--config", WriteIni(), "--listen-address", "127.0.0.1"});
    const unsigned short port = program.WaitForListening();
    ASSERT_NE(port, 0) << program.Err();
    const std::string login =
        RunCurl(port, "-o /dev/null -w '%{http_code}' '{base}/LOGIN?username=webuser&password=" +
                          kUserPassword + "'");
    EXPECT_EQ(login, "200") << signal;
    program.Signal(signal);
    EXPECT_EQ(program.Wait(), 0) << signal << ": " << program.Err();
    EXPECT_NE(program.Out().find("Ovix Public API stopped"), std::string::npos);
    const std::string log = ReadFile(LogFile());
    EXPECT_NE(log.find("INFO    : 300 : Ovix Public API started..."), std::string::npos);
    EXPECT_NE(log.find("INFO    : 300 : Ovix Public API stopped..."), std::string::npos);
    fs::remove(LogFile());
  }
}

TEST_F(HeadlessTest, FailedStartsExitWith1AndSayWhy) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor busy(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int busyPort = busy.local_endpoint().port();
  fs::create_directories(Dir.Path() / "broken");
  for (const char* name : {"MainDB.fdb", "PatientsDB.fdb"})
    std::ofstream(Dir.Path() / "broken" / name) << "not a database";
  // A data folder no file can have: a NUL byte in its name.
  const std::string nulFolder = std::string("da") + '\0' + "ta";
  struct Case {
    const char* name;
    std::string ini;
    const char* message;
    std::string logLine;  // the reason in the general log as well
  } cases[] = {
      {"wrong pass phrase", WriteIni("pass", "wrong"), "wrong pass phrase",
       "ERROR   : 300 : Ovix Public API not started: Unable to load private key file '" +
           Cert.KeyFile + "' (wrong pass phrase or unreadable key)"},
      {"busy port", WriteIni("port", kKeyPass, busyPort), "Unable to listen on port",
       "ERROR   : 300 : Ovix Public API not started: Unable to listen on port " +
           std::to_string(busyPort) + ": "},
      {"unusable database", WriteIni("db", kKeyPass, 0, "broken"), "Unable to access Ovix Database",
       "ERROR   : 102 : Unable to access Ovix Database"},
      {"unusable path", WriteIni("zero-byte", kKeyPass, 0, nulFolder), "[Database] Path in ",
       "ERROR   : 300 : Ovix Public API not started: [Database] Path in " +
           (Dir.Path() / "zero-byte.ini").string() + " is not a usable path: it holds "},
  };
  for (const auto& c : cases) {
    fs::remove(LogFile());
    TChildProgram program =
        Program(Dir.Path(), {"--headless", "--config", c.ini, "--listen-address", "127.0.0.1"});
    EXPECT_EQ(program.Wait(), 1) << c.name;
    EXPECT_NE(program.Err().find(c.message), std::string::npos) << c.name << ": " << program.Err();
    const std::string log = ReadFile(LogFile());
    EXPECT_NE(log.find(c.logLine), std::string::npos) << c.name << ": " << log;
  }
}

// ListenAddress narrows the listener to one address as --listen-address does, and the command
// line wins over the file; --check probes the port on the address the start would take.
TEST_F(HeadlessTest, ListensOnTheSettingsAddressUnlessTheCommandLineNamesAnother) {
  OVIX_SKIP_WITHOUT_POSIX_SHELL();
  TServerIni ini = Ini();
  ini.Extra = "ListenAddress=127.0.0.2\n";
  const std::string file = ini.Write(Dir.Path() / "listen.ini");
  const auto accepts = [](const char* address, unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address(address), port}, ec);
    return !ec;
  };
  struct Case {
    std::vector<std::string> args;
    const char* served;
    const char* notServed;
  } cases[] = {
      // Not 127.0.0.1 here: the servers of other tests listen there, on any port.
      {{"--headless", "--config", file}, "127.0.0.2", "127.0.0.4"},
      {{"--headless", "--config", file, "--listen-address", "127.0.0.3"}, "127.0.0.3", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served);
    TChildProgram program = Program(Dir.Path(), c.args);
    const unsigned short port = program.WaitForListening();
    ASSERT_NE(port, 0) << program.Err();
    EXPECT_NE(program.Out().find(std::string(c.served) + " port "), std::string::npos)
        << program.Out();
    EXPECT_TRUE(accepts(c.served, port));
    EXPECT_FALSE(accepts(c.notServed, port));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Err();
  }
  TChildProgram check = Program(Dir.Path(), {"--check", "--config", file});
  check.Wait();
  EXPECT_NE(check.Out().find("ListenAddress = 127.0.0.2"), std::string::npos) << check.Out();
}

TEST_F(HeadlessTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"--version"}, 0, "OvixPublicAPIApplication 1.0.0", ""},
      {{"--help"}, 0, "--headless", ""},
      {{"--help"}, 0, "--verify-audit FILE...", ""},
#ifdef OVIX_SERVER_HAS_WINDOW
      {{"--help"}, 0, "Without --headless it opens its\ncontrol window", ""},
#else
      {{"--help"}, 0, "This build has no control\nwindow", ""},
#endif
      {{"--verify-audit"}, 2, "", "option --verify-audit needs a file"},
      {{"--help"}, 0, "--key KEYFILE", ""},
      {{"--verify-audit", "a.jsonl", "--key"}, 2, "", "option --key needs a value"},
      {{"--verify-audit", "--key", "k"}, 2, "", "option --verify-audit needs a file"},
      {{"--key", "k", "--headless"}, 2, "", "option --key belongs to --verify-audit"},
      {{"--bogus"}, 2, "", "unknown argument --bogus"},
      {{"--headless", "--config"}, 2, "", "option --config needs a value"},
      {{"--headless", "--config", "/nonexistent/OvixPublicAPI.ini"},
       1,
       "",
       "configuration file not found"},
  };
  for (const auto& c : cases) {
    TChildProgram program = Program(Dir.Path(), c.args);
    EXPECT_EQ(program.Wait(), c.status) << c.args[0];
    EXPECT_NE(program.Out().find(c.out), std::string::npos) << c.args[0];
    EXPECT_NE(program.Err().find(c.err), std::string::npos) << c.args[0];
  }
}

// A build without the window toolkit must not offer a window it does not have.
TEST(ProgramHelp, PromisesTheWindowOnlyWhereThereIsOne) {
  const std::string window = UsageText(true), headless = UsageText(false);
  EXPECT_NE(window.find("Without --headless it opens its\ncontrol window; nothing listens until "
                        "Start is pressed."),
            std::string::npos);
  EXPECT_EQ(headless.find("control window;"), std::string::npos);
  EXPECT_NE(headless.find("This build has no control\nwindow: it serves with --headless only."),
            std::string::npos);
  // Everything else is the same text.
  EXPECT_EQ(window.substr(0, window.find("The HTTPS API")),
            headless.substr(0, headless.find("The HTTPS API")));
  EXPECT_EQ(window.substr(window.find("  --headless ")),
            headless.substr(headless.find("  --headless ")));
}

// A limit of open descriptors set for the child, and its listening socket taken over with
// pidfd_getfd: POSIX and Linux only (Windows has neither such a limit nor a way to share the
// socket so).
#ifndef _WIN32
// The server with too few file descriptors for its connections: accepting fails for a while,
// says so in the log, and serves again once the connections close; the process never stops.
TEST_F(HeadlessTest, RunningOutOfDescriptorsIsLoggedAndServingGoesOnWhenConnectionsClose) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker probes memory through a pipe; without a free descriptor it
  // takes every object for a bad one and stops the program.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  TServerIni ini = Ini();
  ini.Extra = "MaxConnections=500\n";
  TChildProgram program(
      OVIX_SERVER_PROGRAM,
      {"--headless", "--config", ini.Write(Dir.Path() / "fd.ini"), "--listen-address", "127.0.0.1"},
      Dir.Path() / "stdout.txt", Dir.Path() / "stderr.txt", 64);
  const unsigned short port = program.WaitForListening();
  ASSERT_NE(port, 0) << program.Err();

  // Bare connections that never say hello: each accepted one holds four descriptors.
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets;
  const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
  const auto outOfDescriptors = [&] {
    return ReadFile(LogFile()).find("ERROR   : 110 : ") != std::string::npos &&
           ReadFile(LogFile()).find("Too many open files") != std::string::npos;
  };
  for (int i = 0; i < 60 && !outOfDescriptors(); ++i) {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    boost::system::error_code ec;
    socket->connect(server, ec);
    if (!ec) sockets.push_back(std::move(socket));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 250 && !outOfDescriptors(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(outOfDescriptors()) << ReadFile(LogFile()) << program.Err();
  // Meanwhile a newcomer is not left waiting: it is taken and closed at once.
  {
    boost::asio::ip::tcp::socket late(ioc);
    late.connect(server);
    const timeval wait{10, 0};
    ASSERT_EQ(::setsockopt(late.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char byte = 0;
    const ssize_t got = ::recv(late.native_handle(), &byte, 1, 0);
    const int error = errno;
    EXPECT_TRUE(got == 0 || (got < 0 && error == ECONNRESET)) << got << " " << error;
  }

  sockets.clear();
  std::string login;
  for (int i = 0; i < 40 && login != "200"; ++i) {
    login =
        RunCurl(port, "-o /dev/null -w '%{http_code}' '{base}/LOGIN?username=webuser&password=" +
                          kUserPassword + "'");
    if (login != "200") std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(login, "200");
  // The failures are reported, not one line per attempt.
  const std::string log = ReadFile(LogFile());
  int lines = 0;
  for (size_t at = 0; (at = log.find("Too many open files", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_LE(lines, 10) << log;
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0) << program.Err();
}

// The descriptor of the child's listening socket on the port, duplicated into this process
// (-1 when this system does not let a process take another's descriptors).
int TakeListeningSocket(pid_t pid, unsigned short port) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int number = -1;
    try {
      // Entries whose name is not a number are passed over.
      number = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    // The duplicate stands for the same socket as the child's descriptor, not for a new one; that
    // is why a shutdown on it also affects the child.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, number, 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Files and pipes fail the first call and connected sockets are not listening, so only a
    // listening socket on the wanted port passes all three tests.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ntohs(address.sin_port) == port) {
      // The break skips the close below, so this one descriptor stays open and belongs to the
      // caller; the others are closed on each round.
      found = fd;
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return found;
}

// A listening socket that fails for good ends the headless run with 1, so that the service
// manager starts the server again.
TEST_F(HeadlessTest, ListenerThatCannotGoOnEndsTheRunWith1) {
  TChildProgram program =
      Program(Dir.Path(), {"--headless", "--config", WriteIni(), "--listen-address", "127.0.0.1"});
  const unsigned short port = program.WaitForListening();
  ASSERT_NE(port, 0) << program.Err();
  const int listening = TakeListeningSocket(program.Pid(), port);
  if (listening < 0) GTEST_SKIP() << "pidfd_getfd is not available here";
  // The socket is shared with the child: shut down, it refuses the child's accept.
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  ::close(listening);
  EXPECT_EQ(program.Wait(), 1);
  EXPECT_NE(program.Err().find("the listener stopped accepting connections"), std::string::npos)
      << program.Err();
  EXPECT_NE(ReadFile(LogFile()).find("ERROR   : 110 : Accepting a connection: Invalid argument; "
                                     "no further connections are accepted"),
            std::string::npos);
}

#endif  // _WIN32

}  // namespace

}  // namespace ovix
