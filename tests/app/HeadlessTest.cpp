#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <fstream>
#include <sstream>

#include "SampleInstallation.h"
#include "TestInstallation.h"
#include "TestProgram.h"
#include "TestTls.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

const std::string kKeyPass = "Demo5678";
const std::string kUserPassword = "Web-Pass1";

// The program as a child process, its standard output and error going to files in dir.
TChildProgram Program(const fs::path& dir, const std::vector<std::string>& args) {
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

  std::string WriteIni(const std::string& name = "OvixPublicAPI",
                       const std::string& keyPass = kKeyPass, int port = 0,
                       const std::string& dataFolder = "data") {
    TServerIni ini;
    ini.CertificateFile = Cert.CertificateFile;
    ini.KeyFile = Cert.KeyFile;
    ini.KeyPass = keyPass;
    ini.LogFile = LogFile().string();
    ini.AuditLogFiles = (Dir.Path() / "audit").string();
    ini.DataFolder = (Dir.Path() / dataFolder).string();
    ini.Port = port;
    return ini.Write(Dir.Path() / (name + ".ini"));
  }
  fs::path LogFile() const { return Dir.Path() / "OvixPublicAPI.log"; }

  TTempDir Dir;
  TTestCertificate Cert;
};

TEST_F(HeadlessTest, ServesUntilASignalThenStopsCleanly) {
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
    TChildProgram program =
        Program(Dir.Path(), {"--headless", "--config", c.ini, "--listen-address", "127.0.0.1"});
    EXPECT_EQ(program.Wait(), 1) << c.name;
    EXPECT_NE(program.Err().find(c.message), std::string::npos) << c.name << ": " << program.Err();
  }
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
      {{"--verify-audit"}, 2, "", "option --verify-audit needs a file"},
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

}  // namespace

}  // namespace ovix
