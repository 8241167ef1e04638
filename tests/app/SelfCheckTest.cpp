/*
 * Tests the server's set-up check in two ways: by running the server program with --check as a
 * child process and judging its exit status and output, or by calling CheckSetup in the test
 * process and printing its report to a string. The fixture gives a test its own temporary folder
 * with certificates, sample data and a log folder. A test starts from the working INI of Demo(),
 * changes something, puts it on disk with Write() and has that file checked. Assertions search the
 * text for OK, WARN and FAIL lines, and some also count them. Warnings do not fail a check, and
 * the test certificate's near expiry is one already, so expected warning counts start from it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Platform.h"
#include "SampleInstallation.h"
#include "SelfCheck.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestProgram.h"
#include "TestTls.h"
#include "Text.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

// Both test certificates are made with this pass phrase. Pairing one certificate with the other's
// key therefore fails for the mismatch and not for the pass phrase. The first test also searches
// the program's output for this text, which must not appear there.
const std::string kKeyPass = "Key-Pass-7";
// Goes into the generated sample data; no test here logs in with it.
const std::string kUserPassword = "Web-Pass1";

// Result of one finished child. The -1 differs from the two exit statuses the tests expect, 0 for
// a passed check and 1 for a failed one.
struct TRun {
  int Status = -1;
  std::string Out;
};

// The program as a child process with its standard output in a file; --check ends by itself.
TRun RunProgram(const fs::path& dir, const std::vector<std::string>& args) {
  // The output file lies in the folder the tests work in, so a test that compares the folder
  // before and after must leave out this file name.
  TChildProgram program(OVIX_SERVER_PROGRAM, args, dir / "check-stdout.txt");
  // Waiting comes before reading, so the text is that of a child that has ended and not a part of
  // it.
  const int status = program.Wait();
  return {status, program.Out()};
}

// The system's own text for a port in use, as the check quotes it.
std::string InUseText() {
  // The wording depends on the system, so the expected line is built from the same error code and
  // not from a fixed text.
  return boost::system::error_code(boost::asio::error::address_in_use).message();
}

// In-process counterpart of RunProgram: it turns the report of a direct CheckSetup call into text
// that can be searched for the same lines.
std::string ReportText(const TCheckReport& report) {
  std::ostringstream out;
  PrintCheckReport(report, out);
  return out.str();
}

// Every file below the folder with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> Snapshot(const fs::path& dir) {
  // The map is keyed by path, so two snapshots compare with == whatever order the folder is walked
  // in. The top folder itself is no entry: a new file directly in it shows up as an entry of its
  // own, but the changed time of the top folder does not.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
  // Subfolders are recorded too, with size 0 because file_size is meant for files. Their
  // modification time changes when something is created or removed in them, so even a file that
  // was made and deleted again in a subfolder leaves a trace.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                    entry.last_write_time()};
  return files;
}

// GoogleTest builds a new fixture object for each test, so files that one test damages or closes
// are not seen by the next. Within one test the folder is shared by all cases of its loop, which
// is why loops start again from Demo().
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cert = MakeTestCertificate(Dir.Path(), "server", kKeyPass);
    // A second, complete pair, so that a key can be offered that loads with the right pass phrase
    // but belongs to another certificate.
    Other = MakeTestCertificate(Dir.Path(), "other", kKeyPass);
    ovix::sample::TSampleInstallation installation;
    std::string error;
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on to
    // check a half-made data folder.
    ASSERT_TRUE(ovix::sample::GenerateInstallation(TinySample(Data(), kUserPassword, 16),
                                                   installation, error))
        << error;
    // The folder of Demo()'s log file is made here, while the audit folder is only named in the
    // INI. The first test relies on that when it expects "will be created in ".
    fs::create_directories(Dir.Path() / "log");
    // As a set-up made for a service is: the key and the INI closed to others.
    fs::permissions(Cert.KeyFile, fs::perms::owner_read | fs::perms::owner_write);
  }

  // Cases that need damaged data work on a copy of this folder, so that the other cases of the
  // same test still find it intact.
  fs::path Data() const { return Dir.Path() / "data"; }

  // A set-up like the demo's: self-signed certificate without intermediate file, a free port.
  using TIni = TServerIni;
  // Returns a new value on each call, so a case can change its INI freely without passing the
  // change on. The port is not set here and keeps the default of TServerIni, which the first test
  // expects to be reported as 0.
  TIni Demo() const {
    TIni ini;
    ini.CertificateFile = Cert.CertificateFile;
    ini.KeyFile = Cert.KeyFile;
    ini.KeyPass = kKeyPass;
    ini.LogFile = (Dir.Path() / "log" / "OvixPublicAPI.log").string();
    ini.AuditLogFiles = (Dir.Path() / "audit").string();
    ini.DataFolder = Data().string();
    return ini;
  }
  std::string Write(const std::string& name, const TIni& ini) const {
    // Returns the path of the written file, which is what --config and CheckSetup take. The mode
    // is set to 0600 so that the file's own permissions cause no extra warning; a test that wants
    // another mode has to set it after this call.
    const std::string file = ini.Write(Dir.Path() / (name + ".ini"));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return file;
  }

  TTempDir Dir;
  TTestCertificate Cert;
  TTestCertificate Other;
};

// This test goes through the real program, so it covers the command line and the exit status as
// well as the report. The two expected warnings are the bad MaxImageDiff value and the
// certificate's expiry.
TEST_F(CheckTest, DemoLikeSetUpPassesThroughTheProgramAndChangesNothing) {
  TIni ini = Demo();
  // The two values show two sources in the report: "abc" cannot be read as a number, so the
  // default of 30 is reported with a warning, while 0 is valid and is reported as coming from the
  // file.
  ini.Extra = "[Settings]\nMaxImageDiff=abc\n[Log]\nLogRequestValues=0\n";
  const std::string file = Write("demo", ini);
  // A file the server has already served is in WAL mode; reading such a file normally leaves
  // -wal and -shm files behind, which the check must not.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((Data() / "MainDB.fdb").string().c_str(), &db), SQLITE_OK);
  // WAL mode is stored in the database file and outlasts this connection. Closing the last
  // connection normally removes the -wal and -shm files again, so the snapshot starts without them
  // and would show them if the check left them behind.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Taken after the INI is written and the database is closed; either one done later would count
  // as a change made by the check.
  const auto before = Snapshot(Dir.Path());

  const TRun run = RunProgram(Dir.Path(), {"--check", "--config", file});

  EXPECT_EQ(run.Status, 0) << run.Out;
  EXPECT_EQ(run.Out.find("FAIL"), std::string::npos) << run.Out;
  // The entries are fragments that are looked up one by one, so their order in the report is not
  // tested. Several stop before a path, a date or a version, which differ between runs and
  // machines.
  for (const char* line : {"OK    configuration: ",
                           "OK    setting: [Connection] Port = 0 (from the file)",
                           "OK    setting: [Database] BusyTimeout_ms = 10000 (default)",
                           "OK    setting: [Log] LogRequestValues = 0 (from the file)",
                           "OK    setting: [Certificate] SelfSignedKeyPassword = ******** (from "
                           "the file), opens the key",
                           "WARN  setting: [Settings] MaxImageDiff = 30 (default: the file's value "
                           "'abc' is no integer)",
                           "OK    certificate: certificate, key and pass phrase load",
                           "WARN  certificate: expires on ",  // the test certificate lives 30 days
                           "OK    port: 0: a free port",
                           "OK    data folder: ",
                           "holds MainDB.fdb and PatientsDB.fdb",
                           "OngoingDB.fdb found",
                           "OxaScoresDB.fdb found",
                           "MainDB.fdb: SQLite file, opens, in WAL mode, holds General, Well",
                           "PatientsDB.fdb: SQLite file, opens, ",
                           "TreatmentID will be created at start",
                           "OK    SQLite: library ",
                           "OK    log: folder of the log file ",
                           "OK    audit: audit folder ",
                           "OK    audit: audit events folder ",
                           "OK    setting: [Log] AuditRequired = off (default)",
                           "will be created in ",
                           "check passed (2 warnings)"})
    EXPECT_NE(run.Out.find(line), std::string::npos) << line << "\n" << run.Out;
  EXPECT_EQ(run.Out.find(kKeyPass), std::string::npos) << "the pass phrase must not be shown";

  // Nothing was written, created or touched, the output file of this test aside.
  auto after = Snapshot(Dir.Path());
  // The output file was created after the first snapshot, so it has to go before the two maps can
  // be equal. Erasing a key that is not there would do nothing.
  after.erase((Dir.Path() / "check-stdout.txt").string());
  EXPECT_EQ(after, before);
}

// Each case makes one change to a working INI. The number of failures is compared as well as the
// text, so a break that sets off further failures is noticed, and so is a check that reports the
// right line among wrong ones.
TEST_F(CheckTest, EachBrokenSetUpGivesItsFailLine) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, and the acceptor then listens on it until the test
  // ends, so the number stays in use for the port cases below. The holder is this test process
  // itself, which is why the expected line contains getpid().
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::tcp::v4(), 0});
  const int busyPort = busy.local_endpoint().port();
  const fs::path empty = Dir.Path() / "empty";
  fs::create_directories(empty);
  const fs::path broken = Dir.Path() / "broken";
  // A full copy in which one file is spoiled: the other databases stay valid, so the case gives
  // one failure and not several.
  fs::copy(Data(), broken, fs::copy_options::recursive);
  std::ofstream(broken / "PatientsDB.fdb", std::ios::trunc) << "no database, just text\n";
  const fs::path tableless = Dir.Path() / "tableless";
  fs::copy(Data(), tableless, fs::copy_options::recursive);
  // The file is removed first so that SQLite starts a new database under its name. The result is a
  // valid SQLite file with one unrelated table, which gets past the format test and fails for the
  // missing tables Instrument and Ongoing.
  fs::remove(tableless / "OngoingDB.fdb");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tableless / "OngoingDB.fdb").string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // A regular file used as a parent folder: no folder can be made below it, whatever the rights of
  // the user, so that case also works for root.
  const fs::path logFile = Dir.Path() / "plainfile";
  std::ofstream(logFile) << "a file where the log folder should be\n";

  struct TCase {
    const char* Name;
    // Changes the INI in place. Many of these functions capture local paths and the port by
    // reference, so those variables have to live until the loop is done.
    std::function<void(TIni&)> Break;
    std::string FailLine;
    // Stands last with a default, so a case names it only when its break causes more than one
    // failure, as the empty data folder does with two missing databases.
    int Failures = 1;
  } cases[] = {
      {"wrong pass phrase", [](TIni& i) { i.KeyPass = "wrong"; },
       "FAIL  certificate: wrong pass phrase: SelfSignedKeyPassword does not open the key file " +
           Cert.KeyFile},
      {"key of another certificate", [&](TIni& i) { i.KeyFile = Other.KeyFile; },
       "FAIL  certificate: key file " + Other.KeyFile +
           " is the key of another certificate, not of " + Cert.CertificateFile},
      {"missing certificate", [&](TIni& i) { i.CertificateFile += ".gone"; },
       "FAIL  certificate: certificate file not found: " + Cert.CertificateFile + ".gone"},
      {"missing intermediate file", [&](TIni& i) { i.Intermediate = Cert.CertificateFile + ".ca"; },
       "FAIL  certificate: intermediate certificate file not found: " + Cert.CertificateFile +
           ".ca"},
      {"port in use", [&](TIni& i) { i.Port = busyPort; },
       "FAIL  port: " + std::to_string(busyPort) + " cannot be bound: "},
      {"no port number", [](TIni& i) { i.Port = 70000; },
       "FAIL  port: 70000 is no TCP port (0 to 65535)"},
      {"empty data folder", [&](TIni& i) { i.DataFolder = empty.string(); },
       "FAIL  data folder: " + empty.string() + PathDelimiter() +
           " holds no MainDB.fdb: the server would start idle and answer every request 503",
       2},  // and no PatientsDB.fdb
      {"missing data folder", [&](TIni& i) { i.DataFolder = (Dir.Path() / "nowhere").string(); },
       "FAIL  data folder: " + (Dir.Path() / "nowhere").string() + PathDelimiter() +
           " does not exist or is no folder"},
      {"a data file that is not a database", [&](TIni& i) { i.DataFolder = broken.string(); },
       "FAIL  database: " + (broken / "PatientsDB.fdb").string() + " is not a SQLite database"},
      {"a database without the tables the server reads",
       [&](TIni& i) { i.DataFolder = tableless.string(); },
       "FAIL  database: " + (tableless / "OngoingDB.fdb").string() +
           " lacks the tables Instrument, Ongoing"},
      {"a cipher list that names no cipher",
       [](TIni& i) { i.Extra = "[Certificate]\nTLSCiphers=NO-SUCH-CIPHER\n"; },
       "FAIL  certificate: Unable to set the cipher list 'NO-SUCH-CIPHER'"},
#ifndef _WIN32
      // /proc: a file system where nothing can be made (Windows has none such by a fixed name).
      {"log folder under /proc, where nothing can be made",
       [](TIni& i) { i.LogFile = "/proc/ovix-check/log/OvixPublicAPI.log"; },
       "FAIL  log: folder of the log file /proc/ovix-check/log "},
      {"audit folder under /proc", [](TIni& i) { i.AuditLogFiles = "/proc/ovix-check/audit"; },
       "FAIL  audit: audit folder /proc/ovix-check/audit ",
       2},  // and the audit events folder below it
#endif
      {"pass phrase under the intermediate file's key",
       [](TIni& i) {
         // Demo() names no intermediate file, so the key is opened with SelfSignedKeyPassword,
         // which gets the wrong text here. The right one stands under KeyPassword, and the check
         // has to try that too before it can give the advice in the expected line.
         i.KeyPass = "wrong";
         i.Extra = "[Certificate]\nKeyPassword=" + kKeyPass + "\n";
       },
       "FAIL  certificate: wrong pass phrase: SelfSignedKeyPassword does not open the key file " +
           Cert.KeyFile +
           ", but KeyPassword does: with an empty IntermediateCertificateFile the server opens "
           "the key with SelfSignedKeyPassword, so move the pass phrase there"},
      {"pass phrase under the self-signed key's",
       [&](TIni& i) {
         // The mirror case. The certificate file doubles as the intermediate file: it only has to
         // exist and load, so that the failure is about the pass phrase and not about a missing
         // file.
         i.Intermediate = Cert.CertificateFile;
         i.KeyPass = "wrong";
         i.Extra = "[Certificate]\nSelfSignedKeyPassword=" + kKeyPass + "\n";
       },
       "FAIL  certificate: wrong pass phrase: KeyPassword does not open the key file " +
           Cert.KeyFile +
           ", but SelfSignedKeyPassword does: with an IntermediateCertificateFile the server "
           "opens the key with KeyPassword, so move the pass phrase there"},
      // Wine's table of TCP listeners names no owner, so there the holder stays unknown.
      {"port held by another program", [&](TIni& i) { i.Port = busyPort; },
       RunningUnderWine()
           ? "FAIL  port: " + std::to_string(busyPort) + " cannot be bound: " + InUseText() +
                 " (is the server, or another program, already running?)"
           : "FAIL  port: " + std::to_string(busyPort) + " cannot be bound: " + InUseText() +
                 ": another program holds it (process " + std::to_string(getpid()) + ", "},
      {"metrics port held by another program",
       [&](TIni& i) { i.Extra = "[Connection]\nMetricsPort=" + std::to_string(busyPort) + "\n"; },
       "FAIL  metrics port: " + std::to_string(busyPort) + " cannot be bound: "},
      {"metrics address that is none",
       [](TIni& i) { i.Extra = "[Connection]\nMetricsPort=9464\nMetricsAddress=localhost\n"; },
       "FAIL  metrics port: 'localhost' is no IP address"},
      {"log folder that cannot be made",
       [&](TIni& i) { i.LogFile = (logFile / "log" / "x.log").string(); },
       "FAIL  log: folder of the log file " + (logFile / "log").string() +
           " cannot be made: " + logFile.string() + " is no folder"},
  };
  for (const TCase& c : cases) {
    TIni ini = Demo();
    c.Break(ini);
    // The INI is written under the same name for each case, so it has to be checked before the
    // next case writes its own.
    const TCheckReport report = CheckSetup(Write("broken", ini), true);
    const std::string text = ReportText(report);
    EXPECT_FALSE(report.Passed()) << c.Name << "\n" << text;
    EXPECT_EQ(report.Count(csFail), c.Failures) << c.Name << "\n" << text;
    EXPECT_NE(text.find(c.FailLine), std::string::npos) << c.Name << "\n" << text;
    // The searched text stops at "problem", so it fits the singular and the plural: with 2
    // failures it is "check failed: 2 problem", which is also found in a line that goes on with an
    // "s".
    EXPECT_NE(text.find("check failed: " + std::to_string(c.Failures) + " problem"),
              std::string::npos)
        << c.Name;
  }
}

// Set-ups that start, but not as the operator meant: each gives its warning, none fails.
TEST_F(CheckTest, MisspelledNamesAndSurprisingValuesAreWarnedAbout) {
  const struct {
    const char* Name;
    std::string Extra;
    // These lines end with a line break, so the match also proves that nothing follows the
    // message, for example a second suggestion.
    std::string WarnLine;
  } cases[] = {
      {"unknown section", "[Conection]\nPort=1\n",
       "WARN  setting: [Conection] is no section of the server, its keys are ignored (nearest "
       "known section: [Connection])\n"},
      {"misspelled key", "[Connection]\nMaxConection=3\n",
       "WARN  setting: [Connection] MaxConection is no key of the server and is ignored (nearest "
       "known key: MaxConnections)\n"},
      {"key of another section, misspelled", "[Connection]\nLogLevl=3\n",
       "WARN  setting: [Connection] LogLevl is no key of the server and is ignored (nearest known "
       "key: [Log] LogLevel)\n"},
      {"key in the wrong section", "[Database]\nloglevel=3\n",
       "WARN  setting: [Database] loglevel is read in section [Log] only, so it is ignored here\n"},
      {"no connection limit", "[Connection]\nMaxConnections=0\n",
       "WARN  setting: MaxConnections 0: no connection limit\n"},
      {"negative connection limit", "[Connection]\nMaxConnections=-5\n",
       "WARN  setting: MaxConnections -5: no connection limit\n"},
  };
  for (const auto& c : cases) {
    TIni ini = Demo();
    ini.Extra = c.Extra;
    const TCheckReport report = CheckSetup(Write("warned", ini), true);
    const std::string text = ReportText(report);
    // A name the server does not know must not stop a start, so the check has to pass although the
    // warning is there.
    EXPECT_TRUE(report.Passed()) << c.Name << "\n" << text;
    EXPECT_NE(text.find(c.WarnLine), std::string::npos) << c.Name << "\n" << text;
  }
  // The names the server knows, in any letter case, are not warned about.
  TIni ini = Demo();
  ini.Extra = "[connection]\nmaxconnections=4\n[SETTINGS]\nMAXIMAGEDIFF=20\n";
  const std::string text = ReportText(CheckSetup(Write("known", ini), true));
  // "is no " would also match a warning such as "is no integer", so the values 4 and 20 have to be
  // valid as well as the names known.
  EXPECT_EQ(text.find("is no "), std::string::npos) << text;
  EXPECT_EQ(text.find("ignored"), std::string::npos) << text;
}

// Every key of the example INI, those of every subsystem included, is one the server reads.
TEST(CheckNames, TheExampleIniHasNoUnknownName) {
  const std::string text =
      ReportText(CheckSetup(std::string(OVIX_PACKAGING_DIR) + "/OvixPublicAPI.ini", true));
  // Shows that the example file was found and read. Without this line the missing warnings below
  // would prove nothing. Whether the check passes as a whole is not asked, since this test is
  // about names.
  EXPECT_NE(text.find("OK    configuration: "), std::string::npos) << text;
  // One fragment for each kind of name warning in the test above: unknown section, unknown key,
  // and known key in the wrong section.
  for (const char* warning : {"is no section", "is no key", "only, so it is ignored"})
    EXPECT_EQ(text.find(warning), std::string::npos) << warning << "\n" << text;
}

// The advice to check a set-up before restarting the service holds while it runs: its own port
// is told apart from one another program holds.
TEST_F(CheckTest, PortHeldByARunningServerIsOnlyAWarning) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine's table of TCP listeners names no owning process";
  TIni ini = Demo();
  boost::asio::io_context io;
  {
    // Finds a free port and gives it up at the end of the block, so that the server can bind it.
    // The INI needs a real number here, because with port 0 the check would look for a free port
    // and never meet the server's.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::tcp::v4(), 0});
    ini.Port = probe.local_endpoint().port();
  }
  const std::string file = Write("running", ini);
  TChildProgram server(OVIX_SERVER_PROGRAM, {"--headless", "--config", file},
                       Dir.Path() / "server-stdout.txt", Dir.Path() / "server-stderr.txt");
  // The check may start only once the server listens, or it would find the port free. The
  // assertion also stops the test if the server took another port or did not come up.
  ASSERT_EQ(server.WaitForListening(), ini.Port) << server.Err();

  // The same INI goes to both processes, so both mean the same port.
  const TRun run = RunProgram(Dir.Path(), {"--check", "--config", file});
  EXPECT_EQ(run.Status, 0) << run.Out;
  EXPECT_NE(run.Out.find("WARN  port: " + std::to_string(ini.Port) +
                         " is held by a running OvixPublicAPIApplication (process "),
            std::string::npos)
      << run.Out;
  // The line is tested in two parts because the process number and what follows it, up to the
  // closing bracket, are not compared.
  EXPECT_NE(run.Out.find("): a restart of that server frees it, a second copy cannot start\n"),
            std::string::npos)
      << run.Out;
  server.Signal(SIGTERM);
  // The server is expected to answer SIGTERM by ending normally with status 0, and waiting for it
  // ends the child before the fixture goes away.
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(CheckTest, TheCertificateLineSaysWhatTLSIsOffered) {
  // With one cipher the line says "cipher", with two it says "ciphers" and lists them as given.
  // TLS 1.3 is mentioned only when TLS13=1 is set. Both lines run to the line break, so an extra
  // remark would not match.
  const struct {
    const char* Extra;
    const char* Line;
  } cases[] = {
      {"",
       "OK    certificate: certificate, key and pass phrase load into a TLS 1.2 context with "
       "cipher AES128-GCM-SHA256; the key matches the certificate\n"},
      {"[Certificate]\nTLSCiphers=ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256\nTLS13=1\n",
       "OK    certificate: certificate, key and pass phrase load into a TLS 1.2 context with "
       "ciphers ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256, and TLS 1.3 with its standard "
       "suites; the key matches the certificate\n"},
  };
  for (const auto& c : cases) {
    TIni ini = Demo();
    ini.Extra = c.Extra;
    const TCheckReport report = CheckSetup(Write("tls", ini), true);
    EXPECT_NE(ReportText(report).find(c.Line), std::string::npos) << ReportText(report);
  }
}

TEST_F(CheckTest, FailedCheckExitsWith1AndANamedIniMustExist) {
  TIni ini = Demo();
  ini.DataFolder = (Dir.Path() / "nowhere").string();
  // The failure comes from the data folder alone. What matters here is that it reaches the caller
  // as exit status 1, which scripts can test without reading the text.
  const TRun broken = RunProgram(Dir.Path(), {"--check", "--config", Write("nowhere", ini)});
  EXPECT_EQ(broken.Status, 1) << broken.Out;
  EXPECT_NE(broken.Out.find("FAIL  data folder: "), std::string::npos) << broken.Out;

  // This file is never written. A name given with --config must exist: the program reports it as a
  // failure and does not go on with default settings.
  const std::string missing = (Dir.Path() / "missing.ini").string();
  const TRun absent = RunProgram(Dir.Path(), {"--check", "--config", missing});
  EXPECT_EQ(absent.Status, 1) << absent.Out;
  EXPECT_NE(absent.Out.find("FAIL  configuration: " + missing + " not found"), std::string::npos)
      << absent.Out;
}

// Settings a start accepts but that leave the server open to running out of descriptors or to
// password guessing: warnings, and the check still passes. The descriptor limit is POSIX's (a
// child started with a lower one); Windows has none.
#ifndef _WIN32
TEST_F(CheckTest, DescriptorsAndLoginThrottleWarnings) {
  struct TCase {
    const char* Name;
    // These keys come without a section line, so they depend on where TServerIni puts Extra in the
    // file it writes.
    std::string Extra;
    // Open file limit given to the child. In the first case 500 x 4 + 24 + 300 = 2324 is above 64
    // and gives the warning; in the second, with 10 connections, 10 x 4 + 24 + 300 = 364 is below
    // 4096 and is reported as OK.
    long OpenFileLimit;
    std::string Line;
  } const cases[] = {
      {"connections that do not fit", "MaxConnections=500\n", 64,
       "WARN  descriptors: MaxConnections 500 x 4 per connection + 24 for the program + 300 for "
       "100 cached slide files = 2324 descriptors do not fit the limit of 64 open files: raise "
       "the limit (LimitNOFILE= of the service) or lower MaxConnections"},
      {"connections that fit", "", 4096,
       "OK    descriptors: MaxConnections 10 x 4 per connection + 24 for the program + 300 for "
       "100 cached slide files = 364 descriptors fit the limit of 4096 open files"},
      {"no connection limit", "MaxConnections=0\n", 4096,
       "WARN  descriptors: MaxConnections 0 sets no limit: connections can use up the 4096 open "
       "files of the process"},
      {"throttle off", "LoginFailuresAllowed=0\n", 4096,
       "WARN  setting: LoginFailuresAllowed 0: the login throttle is off, passwords may be "
       "guessed at any rate"},
      {"throttle without a lockout", "LoginLockout_s=0\n", 4096,
       "WARN  setting: LoginFailureWindow_min 10 and LoginLockout_s 0 must both be above 0, or "
       "the login throttle is off"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIni ini = Demo();
    ini.Extra = c.Extra;
    // The limit applies to a process, so it is set for a child and the test process keeps its own.
    // The empty argument stands where the running-server test names a file for standard error.
    TChildProgram program(OVIX_SERVER_PROGRAM, {"--check", "--config", Write("limits", ini)},
                          Dir.Path() / "check-stdout.txt", {}, c.OpenFileLimit);
    EXPECT_EQ(program.Wait(), 0) << program.Out();
    EXPECT_NE(program.Out().find(c.Line + "\n"), std::string::npos) << program.Out();
  }
}
#endif

// Permission bits, and a child that gives up root to be bound by them, are POSIX; Windows
// folders have access lists, which Wine does not enforce.
#ifndef _WIN32
TEST_F(CheckTest, UnwritableLogFolderFails) {
  const fs::path readOnly = Dir.Path() / "log";
  TIni ini = Demo();
  const std::string file = Write("readonly", ini);
  // The child that has become "nobody" must read the INI to get as far as the log folder.
  fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
  // Folders open to everybody but the log folder closed for writing; permissions do not bind
  // root, so a root run checks from a child that has become "nobody".
  fs::permissions(Dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // Mode 0555: the log folder can be entered and listed, but nobody except root can create a file
  // in it.
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  // Only this line is looked for, without a count of failures: in a root run the child that became
  // "nobody" cannot read the 0600 key file either, so other failures may stand beside it.
  const std::string expected =
      "FAIL  log: folder of the log file " + readOnly.string() + " is not writable for this user";
  // The statement runs in a child process, so giving up root does not affect the tests that
  // follow. The group is changed before the user, because after setuid the process may no longer
  // change its group. Status 3 means that the change of user failed, 1 that the line is missing
  // and 0 that it was found.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        const std::string text = ReportText(CheckSetup(file, true));
        _exit(text.find(expected) != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Gives the owner write access back, without which files inside the folder could not be deleted
  // by a user other than root.
  fs::permissions(readOnly, fs::perms::owner_all);
}
#endif

// The world bits, not the group's: the service's INI and key are its group's to read. A key or
// INI open to others is a warning (a start works, but others may read the pass phrase or the key),
// a log or audit folder anyone may write a failure. Root is bound by none of this, but the check
// reads the bits, so a root run tells the same.
#ifndef _WIN32
TEST_F(CheckTest, ModesOpenToOthersAreWarnedAboutOrFail) {
  const fs::path audit = Dir.Path() / "audit";
  const fs::path events = audit / "events";
  // The folders and the log file are made beforehand because a case can only set the mode of
  // something that exists.
  fs::create_directories(events);
  const fs::path logFile = Dir.Path() / "log" / "OvixPublicAPI.log";
  std::ofstream(logFile) << "";
  // Works like chmod with an octal number: the old bits are replaced and not added to, and 01777
  // sets the sticky bit along with the rest.
  const auto mode = [](const fs::path& APath, unsigned AMode) {
    fs::permissions(APath, static_cast<fs::perms>(AMode), fs::perm_options::replace);
  };
  const std::string key = Cert.KeyFile;
  struct TCase {
    const char* Name;
    // Gets the path of the INI, which is known only inside the loop; cases about the key, the log
    // or the audit folder ignore it.
    std::function<void(const std::string& AIni)> Open;
    std::string Line;  // the line of the case; for an OK line nothing is warned about or fails
  } const cases[] = {
      {"INI readable by everyone", [&](const std::string& i) { mode(i, 0644); },
       "WARN  configuration: %INI% is readable by others (mode 0644): it holds the key's pass "
       "phrase and needs no access beyond the server's user and group (chmod o-rwx)"},
      {"INI writable by everyone", [&](const std::string& i) { mode(i, 0602); },
       "WARN  configuration: %INI% is writable by others (mode 0602): "},
      {"INI readable by the service's group", [&](const std::string& i) { mode(i, 0640); },
       "OK    configuration: %INI% is closed to others (mode 0640)"},
      {"key readable by everyone", [&](const std::string&) { mode(key, 0604); },
       "WARN  certificate: key file " + key +
           " is readable by others (mode 0604): it holds the "
           "private key and needs no access beyond the server's user and group (chmod o-rwx)"},
      {"key open to everyone", [&](const std::string&) { mode(key, 0666); },
       "WARN  certificate: key file " + key + " is readable and writable by others (mode 0666)"},
      {"key of the group", [&](const std::string&) { mode(key, 0660); },
       "OK    certificate: key file " + key + " is closed to others (mode 0660)"},
      {"log folder writable by everyone",
       [&](const std::string&) { mode(logFile.parent_path(), 0777); },
       "FAIL  log: folder of the log file " + logFile.parent_path().string() +
           " is writable by others (mode 0777): anyone may remove, replace or add its files "
           "(chmod o-w)"},
      {"log folder writable by its group",
       [&](const std::string&) { mode(logFile.parent_path(), 0775); },
       "OK    log: folder of the log file " + logFile.parent_path().string() + " is writable"},
      {"log file writable by everyone", [&](const std::string&) { mode(logFile, 0646); },
       "FAIL  log: log file " + logFile.string() + " is writable by others (mode 0646)"},
      {"audit folder like /tmp", [&](const std::string&) { mode(audit, 01777); },
       "FAIL  audit: audit folder " + audit.string() + " is writable by others (mode 1777)"},
      {"events folder writable by everyone", [&](const std::string&) { mode(events, 0757); },
       "FAIL  audit: audit events folder " + events.string() +
           " is writable by others (mode 0757)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIni ini = Demo();
    ini.LogFile = logFile.string();
    const std::string file = Write("modes", ini);
    // The modes are put back for each case, because the one before may have opened something. The
    // case's own change has to come last, after Write() has set the INI to 0600, or it would be
    // undone.
    mode(key, 0600);
    for (const fs::path& folder : {logFile.parent_path(), audit, events}) mode(folder, 0750);
    mode(logFile, 0640);
    c.Open(file);
    const TCheckReport report = CheckSetup(file, true);
    const std::string text = ReportText(report);
    std::string line = c.Line;
    // The cases are built before the INI exists, so they carry a mark of 5 characters that is
    // replaced by the real path here. Lines without the mark stay as they are.
    if (const std::size_t at = line.find("%INI%"); at != std::string::npos)
      line.replace(at, 5, file);
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The first four characters are "FAIL", "WARN" or "OK  " with two spaces, and the counts
    // expected below follow from them. A WARN case expects 2 warnings, its own and the
    // certificate's; the others expect 1.
    const std::string state = c.Line.substr(0, 4);
    EXPECT_EQ(report.Count(csFail), state == "FAIL" ? 1 : 0) << text;
    // The test certificate's near expiry is the only other warning.
    EXPECT_EQ(report.Count(csWarning), state == "WARN" ? 2 : 1) << text;
    // Both sides are truth values: the text lacks " by others (mode " exactly when the case is an
    // OK one. A line such as "is closed to others (mode 0640)" does not match, because it says
    // "to" and not "by".
    EXPECT_EQ(text.find(" by others (mode ") == std::string::npos, state == "OK  ") << text;
  }
  mode(key, 0600);
}
#endif

// An INI as Windows editors save it, naming a data folder beyond ASCII, reads the same in each
// encoding: the folder is found, and the check says how the file was written.
TEST_F(CheckTest, EachIniEncodingFindsAFolderNamedBeyondASCII) {
  // The two escaped bytes are the letter u with umlaut in UTF-8, one character beyond ASCII that
  // each encoding below stores differently.
  const fs::path folder = Dir.Path() / PathOf("Klinik M\xC3\xBCller");
  fs::copy(Data(), folder, fs::copy_options::recursive);
  TIni ini = Demo();
  ini.DataFolder = PathText(folder);
  // The INI is written once and read back as bytes, so the four variants hold the same text and
  // differ only in encoding and byte order mark.
  const std::string utf8 = ReadFile(Write("utf8", ini));
  // Puts the byte order mark first and then each 16-bit unit in the order asked for. For the
  // umlaut, U+00FC, little endian gives the bytes FC 00 and big endian 00 FC.
  const auto utf16 = [&](bool ALittleEndian) {
    std::string bytes = ALittleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : ToUTF16String(utf8)) {
      const char low = static_cast<char>(unit & 0xFF);
      const char high = static_cast<char>(unit >> 8);
      // The strings are built from two single characters, which keeps zero bytes. ASCII letters
      // have a zero high byte, and a C string would end there.
      bytes += ALittleEndian ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
  };
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Line;  // nullptr: plain UTF-8 gets no line of its own
  } cases[] = {
      {"UTF-8", utf8, nullptr},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + utf8, " is UTF-8 with byte order mark\n"},
      {"UTF-16 LE", utf16(true), " is UTF-16 LE with byte order mark\n"},
      {"UTF-16 BE", utf16(false), " is UTF-16 BE with byte order mark\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path file = Dir.Path() / "encoded.ini";
    // Binary mode matters: on Windows a text stream would add a carriage return byte before each
    // line feed byte and so shift the UTF-16 units that follow.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.Bytes;
    // This file does not come from Write(), so its mode has to be closed here.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const TCheckReport report = CheckSetup(PathText(file), true);
    const std::string text = ReportText(report);
    EXPECT_TRUE(report.Passed()) << text;
    EXPECT_NE(text.find("OK    data folder: " + PathText(folder) + PathDelimiter() +
                        " holds MainDB.fdb and PatientsDB.fdb\n"),
              std::string::npos)
        << text;
    if (c.Line != nullptr)
      EXPECT_NE(text.find("OK    configuration: " + PathText(file) + c.Line), std::string::npos)
          << text;
    else
      EXPECT_EQ(text.find(" byte order mark"), std::string::npos) << text;
  }
  // The program itself, on the UTF-16 file Notepad's "Unicode" gives.
  const fs::path file = Dir.Path() / "unicode.ini";
  // The mode is left as the system creates it. If others may read the file, that is a warning and
  // the exit status stays 0.
  std::ofstream(file, std::ios::binary) << utf16(true);
  const TRun run = RunProgram(Dir.Path(), {"--check", "--config", PathText(file)});
  EXPECT_EQ(run.Status, 0) << run.Out;
  EXPECT_NE(run.Out.find(" holds MainDB.fdb and PatientsDB.fdb"), std::string::npos) << run.Out;
}

// A path no file can have fails the check with its key and the file, and the rest of the check
// still runs.
TEST_F(CheckTest, AnUnusablePathValueIsAFailNamingKeyAndFile) {
  TIni ini = Demo();
  // The zero byte is added as a single character because it would end a string literal when that
  // is turned into a std::string. The value in the file is then the folder path followed by "/ev",
  // the zero byte and "ents".
  ini.Extra =
      std::string("[Log]\nAuditEventFiles=") + PathText(Dir.Path()) + "/ev" + '\0' + "ents\n";
  const std::string file = Write("zero-byte", ini);
  const TCheckReport report = CheckSetup(file, true);
  const std::string text = ReportText(report);
  EXPECT_FALSE(report.Passed()) << text;
  const std::size_t at = text.find("FAIL  setting: [Log] AuditEventFiles in " + file +
                                   " is not a usable path: it holds ");
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out the one line to be examined, from its start to the next line break, so the two tests
  // below cannot be met by text elsewhere in the report.
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(line.find('\0'), std::string::npos) << "the value is shown escaped: " << line;
  // The backslash is doubled in the source, so the report must contain the four visible characters
  // \x00 in place of the byte.
  EXPECT_NE(line.find("/ev\\x00ents"), std::string::npos) << line;
  // A line about another subject shows that the check went on after the failure.
  EXPECT_NE(text.find("OK    SQLite: "), std::string::npos) << text;
}

// A keyed event chain is only as good as its key is the server's alone.
TEST_F(CheckTest, TheAuditKeyFileIsCheckedForAKeyAndWhoMayReadIt) {
  const fs::path key = Dir.Path() / "audit.key";
  const std::string k = key.string();
  using P = fs::perms;
  struct TCase {
    const char* Name;
    std::string Content;  // empty: no file
    P Mode;
    // Failures is the full number, while Warnings counts on top of those that the plain set-up
    // gives without a key file.
    int Failures, Warnings;
    std::string Line;
  };
  // The 16-character keys are just long enough to avoid the length warning, while "secret" has 6
  // bytes and gets it. A lone line break counts as no key. Of the mode cases, reading by the group
  // is a warning, but reading by everyone is one failure with no group warning beside it, and a
  // group that may write is a failure too.
  const TCase cases[] = {
      {"missing", "", P::none, 1, 0,
       "FAIL  audit: the audit key file " + k + " cannot be read: every audit event would be lost"},
      {"empty", "\n", P::owner_read | P::owner_write, 1, 0,
       "FAIL  audit: the audit key file " + k + " holds no key"},
#ifndef _WIN32
      {"owner only", "0123456789abcdef0123456789abcdef\n", P::owner_read | P::owner_write, 0, 0,
       "OK    audit: audit key file " + k + " is readable by its owner only"},
      {"short", "secret\n", P::owner_read, 0, 1,
       "WARN  audit: audit key file " + k + " holds a key of fewer than 16 bytes"},
      {"group may read", "0123456789abcdef", P::owner_read | P::group_read, 0, 1,
       "WARN  audit: audit key file " + k + " is readable by its group: its members could write " +
           "a chain that verifies (mode 0440; chmod 600 " + k + ")"},
      {"everyone may read", "0123456789abcdef", P::owner_read | P::group_read | P::others_read, 1,
       0, "FAIL  audit: audit key file " + k + " is readable by everyone"},
      {"group may change", "0123456789abcdef", P::owner_read | P::group_write, 1, 0,
       "FAIL  audit: audit key file " + k + " can be changed by others"},
#endif
  };
  // The test certificate may be warned about already.
  const TCheckReport plainReport = CheckSetup(Write("plain", Demo()), true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::error_code ec;
    // The old key file has to be removed and not just overwritten: the "short" case leaves it at
    // mode 0400, which a user other than root cannot open for writing. It also makes sure that the
    // "missing" case finds no file.
    fs::remove(key, ec);
    if (!c.Content.empty()) {
      std::ofstream(key, std::ios::binary) << c.Content;
      // The mode is set after writing, since some cases leave the owner no write access.
      fs::permissions(key, c.Mode);
    }
    TIni ini = Demo();
    ini.Extra = "[Log]\nAuditKeyFile=" + k + "\n";
    const TCheckReport report = CheckSetup(Write("keyed", ini), true);
    const std::string text = ReportText(report);
    EXPECT_EQ(report.Count(csFail), c.Failures) << text;
    // Comparing with the plain report keeps the test independent of how many warnings the set-up
    // has without a key.
    EXPECT_EQ(report.Count(csWarning), plainReport.Count(csWarning) + c.Warnings) << text;
    EXPECT_NE(text.find(c.Line), std::string::npos) << text;
    // The setting itself is reported as OK in each case, even when the file is missing; the state
    // of the file has its own audit line.
    EXPECT_NE(text.find("OK    setting: [Log] AuditKeyFile = " + k + " (from the file)"),
              std::string::npos)
        << text;
  }
  // Without the setting the chain is plain, and nothing is said about a key.
  const std::string plain = ReportText(plainReport);
  EXPECT_NE(plain.find("OK    setting: [Log] AuditKeyFile = (empty: chained with plain SHA-256) "
                       "(default)"),
            std::string::npos)
      << plain;
  // The search is for the words with spaces, so the setting line above, which says AuditKeyFile,
  // does not match it.
  EXPECT_EQ(plain.find("audit key file"), std::string::npos) << plain;
}

// The version of Qt is handed in by the caller, and an empty text is reported as "none". The other
// names are matched up to the major version and its dot, so a newer minor version does not break
// the test.
TEST(RuntimeVersions, NameEveryLibrary) {
  const std::string withoutQt = RuntimeVersionsText("");
  const std::string withQt = RuntimeVersionsText("6.4.2");
  for (const char* name : {"SQLite 3.", "OpenSSL 3.", "Boost 1."})
    EXPECT_NE(withoutQt.find(name), std::string::npos) << name << "\n" << withoutQt;
  EXPECT_NE(withoutQt.find("Qt none"), std::string::npos);
  EXPECT_NE(withQt.find("Qt 6.4.2\n"), std::string::npos);
}

}  // namespace

}  // namespace ovix
