// The headless server as systemd runs it: readiness, reloads and the stop told on the notify
// socket, a renewed certificate taken up on SIGHUP, and the general log on the journal's stream.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/datagram_protocol.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SampleInstallation.h"
#include "TestInstallation.h"
#include "TestProgram.h"
#include "TestTls.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

const std::string kKeyPass = "Service-Pass-1";

// The socket systemd passes as NOTIFY_SOCKET: one datagram per state message.
class TNotifySocket {
 public:
  explicit TNotifySocket(const fs::path& APath)
      : FPath(APath), FSocket(FIO, boost::asio::local::datagram_protocol::endpoint(APath)) {}

  const fs::path& Path() const { return FPath; }

  // The next message, "" when none came within the time.
  std::string Next(std::chrono::seconds AWait = std::chrono::seconds(20)) {
    std::string message;
    char buffer[4096];
    FSocket.async_receive(boost::asio::buffer(buffer),
                          [&](const boost::system::error_code& AError, std::size_t ASize) {
                            if (!AError) message.assign(buffer, ASize);
                          });
    FIO.restart();
    FIO.run_for(AWait);
    if (message.empty()) {
      FSocket.cancel();
      FIO.restart();
      FIO.run();
    }
    return message;
  }

 private:
  fs::path FPath;
  boost::asio::io_context FIO;
  boost::asio::local::datagram_protocol::socket FSocket;
};

// What JOURNAL_STREAM holds for a file: its device and inode.
std::string JournalStreamOf(const fs::path& AFile) {
  struct stat st {};
  if (::stat(AFile.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool WaitForText(const fs::path& AFile, const std::string& AText) {
  for (int i = 0; i < 1000; ++i) {
    if (ReadFile(AFile).find(AText) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    First = MakeTestCertificate(Dir.Path(), "live", kKeyPass);
    Renewed = MakeTestCertificate(Dir.Path(), "renewed", kKeyPass);
    ovix::sample::TSampleInstallation installation;
    std::string error;
    ASSERT_TRUE(ovix::sample::GenerateInstallation(TinySample(Dir.Path() / "data", "Web-Pass1"),
                                                   installation, error))
        << error;
    TServerIni ini;
    ini.CertificateFile = First.CertificateFile;
    ini.KeyFile = First.KeyFile;
    ini.KeyPass = kKeyPass;
    ini.LogFile = LogFile().string();
    ini.AuditLogFiles = (Dir.Path() / "audit").string();
    ini.DataFolder = (Dir.Path() / "data").string();
    IniFile = ini.Write(Dir.Path() / "OvixPublicAPI.ini");
    // The error file exists before the program starts, so that its inode can be named.
    std::ofstream created(ErrFile());
  }

  fs::path LogFile() const { return Dir.Path() / "OvixPublicAPI.log"; }
  fs::path ErrFile() const { return Dir.Path() / "stderr.txt"; }

  // Connects anew and answers the certificate the server presents ("" when refused).
  std::string PresentedCertificate(unsigned short APort) {
    TTestClient client;
    if (client.Open(APort)) return {};
    return client.PeerCertificatePEM();
  }

  TTempDir Dir;
  TTestCertificate First;
  TTestCertificate Renewed;
  std::string IniFile;
};

TEST_F(ServiceTest, NotifiesReloadsTheCertificateOnHangUpAndWritesTheJournal) {
  TNotifySocket notify(Dir.Path() / "notify.sock");
  TChildProgram program(
      OVIX_SERVER_PROGRAM, {"--headless", "--config", IniFile, "--listen-address", "127.0.0.1"},
      Dir.Path() / "stdout.txt", ErrFile(), 0,
      {"NOTIFY_SOCKET=" + notify.Path().string(), "JOURNAL_STREAM=" + JournalStreamOf(ErrFile())});
  const unsigned short port = program.WaitForListening();
  ASSERT_NE(port, 0) << program.Err();
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Listening on 127.0.0.1 port " + std::to_string(port));

  // A client that stays connected across the renewal.
  TTestClient kept;
  ASSERT_FALSE(kept.Open(port));
  EXPECT_EQ(kept.PeerCertificatePEM(), First.CertPEM);
  auto answer = kept.Exchange(boost::beast::http::verb::get, "/LOGIN");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 400u);

  // The certificate is renewed in place, then the service is reloaded.
  fs::copy_file(Renewed.CertificateFile, First.CertificateFile,
                fs::copy_options::overwrite_existing);
  fs::copy_file(Renewed.KeyFile, First.KeyFile, fs::copy_options::overwrite_existing);
  program.Signal(SIGHUP);
  EXPECT_TRUE(notify.Next().starts_with("RELOADING=1\nMONOTONIC_USEC="));
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Certificate reloaded");
  EXPECT_EQ(PresentedCertificate(port), Renewed.CertPEM) << "new connections see the new one";
  answer = kept.Exchange(boost::beast::http::verb::get, "/LOGIN");
  ASSERT_TRUE(answer) << "the kept connection goes on";
  EXPECT_EQ(answer->result_int(), 400u);

  // A renewal that went wrong keeps what was loaded.
  std::ofstream(First.CertificateFile, std::ios::trunc) << "not a certificate\n";
  program.Signal(SIGHUP);
  EXPECT_TRUE(notify.Next().starts_with("RELOADING=1\n"));
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Certificate reload failed, the previous one is in use");
  EXPECT_EQ(PresentedCertificate(port), Renewed.CertPEM);

  program.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(program.Wait(), 0) << program.Err();

  const std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("INFO    : 300 : Certificate reloaded for new connections: " +
                     First.CertificateFile + "\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR   : 100 : Certificate not reloaded, the previous one stays in use: "
                     "Unable to load certificate file '" +
                     First.CertificateFile + "'"),
            std::string::npos)
      << log;

  // Every line of the log file is in the journal too, with its priority and without its CR.
  const std::string journal = program.Err();
  EXPECT_EQ(journal.find('\r'), std::string::npos);
  for (const std::string& line :
       {std::string("INFO    : 300 : Ovix Public API Application launched"),
        std::string("INFO    : 300 : Certificate reloaded for new connections: "),
        std::string("INFO    : 300 : Ovix Public API stopped...")}) {
    const size_t at = journal.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << journal;
    const size_t start = journal.rfind('\n', at) + 1;
    EXPECT_EQ(journal.substr(start, 3), "<6>") << journal.substr(start, at - start);
  }
  const size_t error = journal.find("ERROR   : 100 : Certificate not reloaded");
  ASSERT_NE(error, std::string::npos) << journal;
  EXPECT_EQ(journal.substr(journal.rfind('\n', error) + 1, 3), "<3>");
}

// Standard error passed on to something else than the journal, or no service manager at all:
// the log stays in its file, and nothing is sent.
TEST_F(ServiceTest, OutsideTheJournalAndTheServiceManagerNothingIsMirrored) {
  const fs::path other = Dir.Path() / "other.txt";
  std::ofstream(other) << "x";
  for (const std::string& stream : {std::string(), JournalStreamOf(other)}) {
    SCOPED_TRACE(stream);
    std::vector<std::string> environment{"NOTIFY_SOCKET="};
    if (!stream.empty()) environment.push_back("JOURNAL_STREAM=" + stream);
    TChildProgram program(OVIX_SERVER_PROGRAM,
                          {"--headless", "--config", IniFile, "--listen-address", "127.0.0.1"},
                          Dir.Path() / "stdout.txt", ErrFile(), 0, environment);
    ASSERT_NE(program.WaitForListening(), 0) << program.Err();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_TRUE(WaitForText(LogFile(), "Ovix Public API stopped..."));
    EXPECT_EQ(program.Err().find("<6>"), std::string::npos) << program.Err();
  }
}

}  // namespace

}  // namespace ovix
