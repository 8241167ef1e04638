/*
 * Starts the built server program as a real child process and judges it from outside, by exit
 * status, captured output, log file and an HTTPS login. The fixture gives each test a temporary
 * folder with a certificate and a small sample installation, and WriteIni ties these together in a
 * configuration file. TProgram starts the child in its constructor, and the tests then wait for
 * the listening line or for the exit. Output is checked for its final text only after Wait, when
 * the child can write no more.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "Sampleinstallation.h"
#include "Testtls.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// Protects the generated key and is also WriteIni's default, so a start succeeds unless a test
// passes another pass phrase.
const std::string kKeyPass = "Demo5678";
const std::string kUserPassword = "Web-Pass1";

// The program as a child process, its standard output and error going to files.
class TProgram {
 public:
  TProgram(const fs::path& dir, const std::vector<std::string>& args)
      : FOut(dir / "stdout.txt"), FErr(dir / "stderr.txt") {
    std::vector<std::string> all{OVIX_SERVER_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of all, so that vector must be complete before this loop
    // and stay alive until the spawn. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters because several programs run one after another in the same folder: without
    // it a check could match the output of an earlier one.
    posix_spawn_file_actions_addopen(&actions, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns an error number rather than -1, so only 0 means started. It takes
    // argv[0] as a path and does not search PATH.
    FStarted = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Ends a child whose exit was not collected, for example after a failed ASSERT, and reaps it so
  // that no process or zombie is left behind.
  ~TProgram() {
    if (FStarted && !FExited) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }

  // The exit status, or -1 if it did not end within the bound.
  int Wait() {
    // 3000 rounds of 20 ms bound the wait to about a minute. If WaitForListening already collected
    // the exit, the loop is skipped and the stored status is returned.
    for (int i = 0; i < 3000 && FStarted && !FExited; ++i) {
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FExited = true;
        // Death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137, which
        // cannot be taken for the expected 0, 1 or 2.
        FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return FExited ? FStatus : -1;
  }

  // The port from the start line, 0 if the program did not get that far.
  unsigned short WaitForListening() {
    for (int i = 0; i < 3000; ++i) {
      const std::string out = Out();
      // The file is read while the child writes it, so the number counts only once its line has
      // ended. Otherwise "port 80" could be taken from a line that goes on to "8080". The offset 6
      // is the length of " port ".
      const size_t at = out.find(" port ");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos)
        return static_cast<unsigned short>(std::stoi(out.substr(at + 6)));
      int status = 0;
      // A child that ended early is reaped here, so its status must be kept: a second waitpid for
      // it would find nothing.
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FExited = true;
        FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  void Signal(int signal) { ::kill(FPid, signal); }
  std::string Out() const { return ReadFile(FOut); }
  std::string Err() const { return ReadFile(FErr); }

 private:
  fs::path FOut, FErr;
  pid_t FPid = 0;
  bool FStarted = false;
  // Set once the exit was collected. From then on the system may give the pid to another process,
  // so the destructor must not signal it.
  bool FExited = false;
  int FStatus = -1;
};

class HeadlessTest : public ::testing::Test {
 protected:
  // Runs before each test and keeps the installation minimal to make that cheap. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    Cert = MakeTestCertificate(Dir.Path(), "server", kKeyPass);
    ovix::sample::TSampleOptions options;
    options.OutputFolder = (Dir.Path() / "data").string();
    options.Patients = 1;
    options.TreatmentsPerPatient = 1;
    options.WellsPerSlide = 1;
    options.Runs = 1;
    options.FocalPlanes = 1;
    options.PictureWidth = options.PictureHeight = 32;
    options.Password = kUserPassword;
    ovix::sample::TSampleInstallation installation;
    std::string error;
    ASSERT_TRUE(ovix::sample::GenerateInstallation(options, installation, error)) << error;
  }

  // Each name gives its own file, so one test can prepare several configurations before the first
  // start. With port 0 the real port is known only from the program's start line.
  std::string WriteIni(const std::string& name = "OvixPublicAPI", const std::string& keyPass = kKeyPass,
                       int port = 0, const std::string& dataFolder = "data") {
    const fs::path ini = Dir.Path() / (name + ".ini");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a program can read it.
    std::ofstream(ini) << "[Certificate]\nCertificateFile=" << Cert.CertificateFile
                       << "\nKeyFile=" << Cert.KeyFile
                       << "\nIntermediateCertificateFile=\nSelfSignedKeyPassword=" << keyPass
                       << "\n[Log]\nLogFile=" << LogFile().string()
                       << "\nAuditLogFiles=" << (Dir.Path() / "audit").string()
                       << "\n[Database]\nPath=" << (Dir.Path() / dataFolder).string()
                       << "\n[Connection]\nPort=" << port << "\n";
    return ini.string();
  }
  fs::path LogFile() const { return Dir.Path() / "OvixPublicAPI.log"; }

  TTempDir Dir;
  TTestCertificate Cert;
};

TEST_F(HeadlessTest, ServesUntilASignalThenStopsCleanly) {
  for (const int signal : {SIGTERM, SIGINT}) {
    TProgram program(Dir.Path(),
                     {"--headless", "--config", WriteIni(), "--listen-address", "127.0.0.1"});
    const unsigned short port = program.WaitForListening();
    ASSERT_NE(port, 0) << program.Err();
    const std::string login = RunCurl(
        port, "-o /dev/null -w '%{http_code}' '{base}/LOGIN?username=webuser&password=" +
                  kUserPassword + "'");
    EXPECT_EQ(login, "200") << signal;
    program.Signal(signal);
    EXPECT_EQ(program.Wait(), 0) << signal << ": " << program.Err();
    EXPECT_NE(program.Out().find("Ovix Public API stopped"), std::string::npos);
    const std::string log = ReadFile(LogFile());
    EXPECT_NE(log.find("INFO    : 300 : Ovix Public API started..."), std::string::npos);
    EXPECT_NE(log.find("INFO    : 300 : Ovix Public API stopped..."), std::string::npos);
    // Removed so that the next signal's round cannot pass on the log lines of this one.
    fs::remove(LogFile());
  }
}

TEST_F(HeadlessTest, FailedStartsExitWith1AndSayWhy) {
  boost::asio::io_context ioc;
  // Constructing the acceptor with an endpoint binds and listens at once, on a port the system
  // picks. It stays open to the end of the test, which keeps the port taken while the cases run.
  boost::asio::ip::tcp::acceptor busy(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int busyPort = busy.local_endpoint().port();
  fs::create_directories(Dir.Path() / "broken");
  // The files exist but hold plain text, so the start fails on their content and not on a missing
  // file.
  for (const char* name : {"MainDB.fdb", "PatientsDB.fdb"})
    std::ofstream(Dir.Path() / "broken" / name) << "not a database";
  struct Case {
    const char* name;
    std::string ini;
    const char* message;
  } cases[] = {
      {"wrong pass phrase", WriteIni("pass", "wrong"), "wrong pass phrase"},
      {"busy port", WriteIni("port", kKeyPass, busyPort), "Unable to listen on port"},
      {"unusable database", WriteIni("db", kKeyPass, 0, "broken"),
       "Unable to access Ovix Database"},
  };
  for (const auto& c : cases) {
    TProgram program(Dir.Path(), {"--headless", "--config", c.ini, "--listen-address",
                                  "127.0.0.1"});
    EXPECT_EQ(program.Wait(), 1) << c.name;
    EXPECT_NE(program.Err().find(c.message), std::string::npos) << c.name << ": " << program.Err();
  }
}

TEST_F(HeadlessTest, CommandLine) {
  // The statuses tell the failures apart: 2 for a command line that cannot be used, 1 for a valid
  // one whose start fails, 0 for the informational options.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"--version"}, 0, "OvixPublicAPIApplication 1.0.0", ""},
      {{"--help"}, 0, "--headless", ""},
      {{"--bogus"}, 2, "", "unknown argument --bogus"},
      {{"--headless", "--config"}, 2, "", "option --config needs a value"},
      {{"--headless", "--config", "/nonexistent/OvixPublicAPI.ini"}, 1, "",
       "configuration file not found"},
  };
  for (const auto& c : cases) {
    TProgram program(Dir.Path(), c.args);
    EXPECT_EQ(program.Wait(), c.status) << c.args[0];
    EXPECT_NE(program.Out().find(c.out), std::string::npos) << c.args[0];
    EXPECT_NE(program.Err().find(c.err), std::string::npos) << c.args[0];
  }
}

}  // namespace
