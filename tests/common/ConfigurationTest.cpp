/*
 * Writes small ini texts into a temporary folder, has TConfiguration read them and compares its
 * getters with values spelled out here. Most tests go through the fixture's Read, which turns a
 * text into a file and the file into an object of its own. One test takes the shared route
 * instead, SetIniFileName followed by Instance, and follows the settings on into the general log.
 * Since those shared objects outlive a test, TearDown frees them and resets the file name.
 * Expected folders are built with D, so the same checks hold on Windows and elsewhere.
 */
#include <algorithm>

#include "Configuration.h"

#include <cstdlib>
#include <string>

#include "GeneralLog.h"
#include "LogTesting.h"
#include "Paths.h"
#include "Platform.h"

namespace ovix {

namespace {

// The system's path delimiter, which folder values end with.
const std::string D(1, PathDelimiter());

// The default places as each system has them, written out rather than asked of the platform
// unit.
struct TSystemDefaults {
  std::string LogFolder;
  std::string DataFolder;
};
TSystemDefaults SystemDefaults() {
#ifdef _WIN32
  std::string programData = std::getenv("ProgramData");
  // The variable usually comes without a trailing backslash; one is added just when it is missing,
  // so the folder below never gets two.
  if (programData.back() != '\\') programData += '\\';
  return {programData + "Quellab\\Ovix Public API\\", "D:\\IncubexData\\"};
#else
  return {"/var/log/quellab/ovix-public-api/", "/srv/IncubexData/"};
#endif
}

// Adds to the temporary folder a way to read a text as configuration, and clears the shared
// objects after each test.
class ConfigurationTest : public TTempFolderTest {
 protected:
  // Writes to the same file name at each call, so a loop can read one text after another, each
  // replacing the last.
  TConfiguration Read(const std::string& AText) {
    WriteFile(FFolder + "OvixPublicAPI.ini", AText);
    return TConfiguration(FFolder + "OvixPublicAPI.ini");
  }
  // The log is freed before the configuration it took its settings from. The empty name brings
  // back the default ini file, and the base's TearDown comes last because the log file may lie in
  // its folder.
  void TearDown() override {
    TGeneralLog::FreeInstance();
    TConfiguration::FreeInstance();
    TConfiguration::SetIniFileName("");
    TTempFolderTest::TearDown();
  }
};

// A missing file is no error: each getter checked here falls back to its default. A changed
// default has to be changed here too, by hand.
TEST_F(ConfigurationTest, NoFileGivesEveryDefault) {
  const TConfiguration c(FFolder + "absent.ini");
  const TSystemDefaults defaults = SystemDefaults();
  const std::string cert = ProgramFolder() + "cert" + D;
  EXPECT_EQ(c.CertificateFile(), cert + "quellab-ovix-server.crt");
  EXPECT_EQ(c.KeyFile(), cert + "quellab-ovix-server.key");
  EXPECT_EQ(c.IntermediateCertificateFile(), cert + "DigiCertCA.crt");
  EXPECT_TRUE(c.HasIntermediateCertificate());
  EXPECT_EQ(c.KeyPassword(), "");
  EXPECT_EQ(c.SelfSignedKeyPassword(), "");
  EXPECT_EQ(c.LogFile(), defaults.LogFolder + "OvixPublicAPI.log");
  EXPECT_EQ(c.AuditLogFiles(), defaults.LogFolder + "AuditLogs" + D);
  EXPECT_EQ(c.LogLevel(), 2);
  EXPECT_TRUE(c.LogRequestValues());
  // Derived from the audit folder rather than set by itself: "events" is added below AuditLogs,
  // with a delimiter at the end.
  EXPECT_EQ(c.AuditEventFiles(), defaults.LogFolder + "AuditLogs" + D + "events" + D);
  EXPECT_FALSE(c.AuditRequired());
  EXPECT_EQ(c.Path(), defaults.DataFolder);
  EXPECT_TRUE(c.AltSlidePaths().empty());
  EXPECT_EQ(c.BusyTimeout_ms(), 10000);
  EXPECT_EQ(c.IdleTimeout_min(), 30);
  EXPECT_EQ(c.RetryAttempts(), 3);
  EXPECT_EQ(c.Port(), 4000);
  EXPECT_EQ(c.MaxConnections(), 10);
  EXPECT_EQ(c.TokenExpirationTime_min(), 60);
  EXPECT_TRUE(c.TokenExpirationEnabled());
  EXPECT_EQ(c.RequestsPerSecond(), 10);
  EXPECT_EQ(c.LoginFailuresAllowed(), 10);
  EXPECT_EQ(c.LoginFailureWindow_min(), 10);
  EXPECT_EQ(c.LoginLockout_s(), 60);
  EXPECT_EQ(c.MaxImageDiff(), 30);
}

TEST_F(ConfigurationTest, TLSAuditAndMetricsKeys) {
  const TConfiguration defaults(FFolder + "absent.ini");
  EXPECT_EQ(defaults.TLSCiphers(), "AES128-GCM-SHA256");
  EXPECT_FALSE(defaults.TLS13());
  EXPECT_EQ(defaults.AuditDaysToKeep(), 7);
  EXPECT_EQ(defaults.MetricsPort(), 0);
  EXPECT_EQ(defaults.MetricsAddress(), "127.0.0.1");
  const TConfiguration c = Read(
      "[Certificate]\nTLSCiphers=ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256\nTLS13=1\n"
      "[Log]\nAuditDaysToKeep=-1\n[Connection]\nMetricsPort=9464\nMetricsAddress=0.0.0.0\n");
  EXPECT_EQ(c.TLSCiphers(), "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256");
  EXPECT_TRUE(c.TLS13());
  // A negative number is a valid integer and comes through as it is, not replaced by the default
  // of 7.
  EXPECT_EQ(c.AuditDaysToKeep(), -1);
  EXPECT_EQ(c.MetricsPort(), 9464);
  EXPECT_EQ(c.MetricsAddress(), "0.0.0.0");
}

// The address's bound is five times LoginFailuresAllowed: the default 10 gives 50, and 4 gives 20.
// For 2000000000 the product of 10000000000 does not fit an int, so the result stops at 1 << 30.
// An explicit 0 is kept, and the user's bound stays at 50 whatever the pair's is.
TEST_F(ConfigurationTest, LoginBoundsAndTheLimitOfRefusals) {
  const TConfiguration defaults(FFolder + "absent.ini");
  EXPECT_EQ(defaults.AddressLoginFailuresAllowed(), 50);
  EXPECT_EQ(defaults.UserLoginFailuresAllowed(), 50);
  EXPECT_EQ(defaults.UnauthenticatedRequestsPerSecond(), 20);
  struct TCase {
    const char* Ini;
    int Address, User, PerSecond;
  } const cases[] = {
      // The address's bound follows the pair's unless it is set.
      {"[Connection]\nLoginFailuresAllowed=4\n", 20, 50, 20},
      {"[Connection]\nLoginFailuresAllowed=2000000000\n", 1 << 30, 50, 20},
      {"[Connection]\nLoginFailuresAllowed=4\nAddressLoginFailuresAllowed=0\n"
       "UserLoginFailuresAllowed=7\nUnauthenticatedRequestsPerSecond=0\n",
       0, 7, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ini);
    const TConfiguration read = Read(c.Ini);
    EXPECT_EQ(read.AddressLoginFailuresAllowed(), c.Address);
    EXPECT_EQ(read.UserLoginFailuresAllowed(), c.User);
    EXPECT_EQ(read.UnauthenticatedRequestsPerSecond(), c.PerSecond);
  }
}

// Checks the list by its first and last entry, a least length and a few names that must occur
// exactly once. A new key may thus be added in the middle without touching this test, but not
// before the first or after the last.
TEST_F(ConfigurationTest, KnownKeysAreTheKeysReadInTheirOrder) {
  const TConfiguration c(FFolder + "absent.ini");
  std::vector<std::string> names;
  for (const TIniName& name : c.KnownKeys()) names.push_back(name.Section + "/" + name.Key);
  ASSERT_GE(names.size(), 23u);
  EXPECT_EQ(names.front(), "Certificate/CertificateFile");
  EXPECT_EQ(names.back(), "Settings/MaxImageDiff");
  for (const char* name : {"Certificate/TLSCiphers", "Log/AuditDaysToKeep", "Database/Path",
                           "Connection/MaxConnections", "Connection/MetricsAddress"})
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
}

// Gives the keys values that differ from their defaults, so a getter wired to the wrong key shows
// up. The lines end in CR LF, which must not stick to a value, and the quotes around the pass
// phrase are dropped.
TEST_F(ConfigurationTest, EveryKeyIsRead) {
  const TConfiguration c = Read(
      "[Certificate]\r\nCertificateFile=/etc/ovix/s.crt\r\nKeyFile=/etc/ovix/s.key\r\n"
      "IntermediateCertificateFile=/etc/ovix/ca.crt\r\nKeyPassword=\"pass phrase\"\r\n"
      "SelfSignedKeyPassword=self1234\r\n"
      "[Log]\r\nLogFile=/tmp/x/api.log\r\nAuditLogFiles=/tmp/x/audit\r\nLogLevel=4\r\n"
      "AuditEventFiles=/tmp/x/events\r\nAuditRequired=1\r\n"
      "[Database]\r\nPath=/data\r\nAltSlidePaths=/alt1;/alt2/\r\nBusyTimeout_ms=$3E8\r\n"
      "IdleTimeout_min=0x5\r\nRetryAttempts=0\r\n"
      "[Connection]\r\nPort=4443\r\nMaxConnections=2\r\nTokenExpirationTime_min=-1\r\n"
      "RequestsPerSecond=100\r\nLoginFailuresAllowed=0\r\nLoginFailureWindow_min=30\r\n"
      "LoginLockout_s=5\r\n"
      "[Settings]\r\nMaxImageDiff=90\r\n");
  EXPECT_EQ(c.CertificateFile(), "/etc/ovix/s.crt");
  EXPECT_EQ(c.KeyFile(), "/etc/ovix/s.key");
  EXPECT_EQ(c.IntermediateCertificateFile(), "/etc/ovix/ca.crt");
  EXPECT_EQ(c.KeyPassword(), "pass phrase");
  EXPECT_EQ(c.SelfSignedKeyPassword(), "self1234");
  EXPECT_EQ(c.LogFile(), "/tmp/x/api.log");
  EXPECT_EQ(c.AuditLogFiles(), "/tmp/x/audit" + D);
  EXPECT_EQ(c.LogLevel(), 4);
  EXPECT_EQ(c.AuditEventFiles(), "/tmp/x/events" + D);
  EXPECT_TRUE(c.AuditRequired());
  EXPECT_EQ(c.Path(), "/data" + D);
  // "/alt1" gets a delimiter, while "/alt2/" keeps the one it has, on Windows too, where D is a
  // backslash.
  EXPECT_EQ(c.AltSlidePaths(), (std::vector<std::string>{"/alt1" + D, "/alt2/"}));
  // Integers may be hexadecimal with $ or 0x: $3E8 is 3 * 256 + 14 * 16 + 8 = 1000, and 0x5 below
  // is 5.
  EXPECT_EQ(c.BusyTimeout_ms(), 1000);
  EXPECT_EQ(c.IdleTimeout_min(), 5);
  // Zero is a value of its own here, not a sign to take the default of 3.
  EXPECT_EQ(c.RetryAttempts(), 0);
  EXPECT_EQ(c.Port(), 4443);
  EXPECT_EQ(c.MaxConnections(), 2);
  EXPECT_EQ(c.TokenExpirationTime_min(), -1);
  // -1 switches the expiration off; the next test shows that 0 does not.
  EXPECT_FALSE(c.TokenExpirationEnabled());
  EXPECT_EQ(c.RequestsPerSecond(), 100);
  EXPECT_EQ(c.LoginFailuresAllowed(), 0);
  EXPECT_EQ(c.LoginFailureWindow_min(), 30);
  EXPECT_EQ(c.LoginLockout_s(), 5);
  EXPECT_EQ(c.MaxImageDiff(), 90);
}

// Each bad value fails in its own way: a word, a blank inside the number, nothing at all, an
// exponent, and 99999999999, which is too large for 32 bits. Sections and keys are partly in lower
// case, so the port and the log level also show that names match whatever their case, or the tests
// above would disagree.
TEST_F(ConfigurationTest, BadIntegersFallBackToTheirDefaults) {
  const TConfiguration c = Read(
      "[log]\nloglevel=verbose\n[connection]\nport=40 00\nmaxconnections=\n"
      "TokenExpirationTime_min=0\nRequestsPerSecond=1e3\n[settings]\nMaxImageDiff=99999999999\n");
  EXPECT_EQ(c.LogLevel(), 2);
  EXPECT_EQ(c.Port(), 4000);
  EXPECT_EQ(c.MaxConnections(), 10);
  // 0 is a proper integer, so it is kept and the expiration stays enabled.
  EXPECT_EQ(c.TokenExpirationTime_min(), 0);
  EXPECT_TRUE(c.TokenExpirationEnabled());
  EXPECT_EQ(c.RequestsPerSecond(), 10);
  EXPECT_EQ(c.MaxImageDiff(), 30);
}

// Whatever does not read as the integer zero leaves the switch on, and 0x0 counts as zero.
// AuditRequired, tested further down, goes the other way: there 2 and "no" mean off, so the two
// must not share one reading rule.
TEST_F(ConfigurationTest, LogRequestValuesIsSwitchedOffByZeroOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"LogRequestValues=1\n", true},
      {"LogRequestValues=0\n", false},
      {"logrequestvalues=0x0\n", false},
      {"LogRequestValues=2\n", true},
      {"LogRequestValues=no\n", true},  // no integer: the default
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(Read(std::string("[Log]\n") + line).LogRequestValues(), expected) << line;
}

TEST_F(ConfigurationTest, FoldersGetOneTrailingDelimiter) {
  const std::string folder = "/data" + D + "IncubexData";
  // Without a delimiter, with one and in quotes, the folder must come out the same, with a single
  // delimiter at its end.
  for (const std::string& path : {folder, folder + D, "\"" + folder + "\""})
    EXPECT_EQ(Read("[Database]\nPath=" + path + "\n").Path(), folder + D) << path;
  // An empty folder is the current folder, not the root.
  EXPECT_EQ(Read("[Log]\nAuditLogFiles=\n").AuditLogFiles(), "." + D);
}

TEST_F(ConfigurationTest, AuditEventsFollowTheAuditFolderUnlessSetAndAuditRequiredIsASwitch) {
  // With just the audit folder set, the events go below it: /srv/audit gives /srv/audit, then
  // events. The second check shows that a set AuditEventFiles is taken as it stands, with nothing
  // added but the delimiter.
  EXPECT_EQ(Read("[Log]\nAuditLogFiles=/srv/audit\n").AuditEventFiles(),
            "/srv/audit" + D + "events" + D);
  EXPECT_EQ(Read("[Log]\nAuditLogFiles=/srv/audit\nAuditEventFiles=/srv/ev\n").AuditEventFiles(),
            "/srv/ev" + D);
  // Here words count as well as 1, in any mix of case, and what is not one of the words for on
  // means off, including 2 and an empty value.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},  {"TRUE", true},      {"yes", true}, {"On", true},
      {"0", false}, {"false", false},    {"no", false}, {"off", false},
      {"2", false}, {"required", false}, {"", false},
  };
  for (const auto& [value, on] : cases)
    EXPECT_EQ(Read(std::string("[Log]\nAuditRequired=") + value + "\n").AuditRequired(), on)
        << value;
}

// A blank parts folders just as a semicolon does, unless quotes enclose it: /slides one;/b gives
// three folders, "/slides one";/b gives two. Empty pieces are dropped, so neither an empty value
// nor a lone semicolon yields a folder.
TEST_F(ConfigurationTest, AltSlidePathsSplitting) {
  using L = std::vector<std::string>;
  struct Case {
    const char* value;
    L folders;
  };
  const Case cases[] = {
      {"/a;/b", L{"/a" + D, "/b" + D}},
      {"", L{}},
      {";", L{}},
      {"/slides one;/b", L{"/slides" + D, "one" + D, "/b" + D}},
      {"\"/slides one\";/b", L{"/slides one" + D, "/b" + D}},
      // Blanks around the whole value are dropped first; a value wholly in quotes loses them.
      {"  \"/q\"  ", L{"/q" + D}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read(std::string("[Database]\nAltSlidePaths=") + c.value + "\n").AltSlidePaths(),
              c.folders)
        << c.value;
}

// An empty value turns the intermediate certificate off, while a missing key gives the default
// file and leaves it on. A reader that treated the two alike would lose the way to switch it off.
TEST_F(ConfigurationTest, IntermediateCertificateSwitch) {
  const TConfiguration off = Read("[Certificate]\nIntermediateCertificateFile=\n");
  EXPECT_EQ(off.IntermediateCertificateFile(), "");
  EXPECT_FALSE(off.HasIntermediateCertificate());
  const TConfiguration missing = Read("[Certificate]\nKeyPassword=k\n");
  EXPECT_EQ(missing.IntermediateCertificateFile(), ProgramFolder() + "cert" + D + "DigiCertCA.crt");
  EXPECT_TRUE(missing.HasIntermediateCertificate());
}

TEST_F(ConfigurationTest, InstanceReadsTheNamedFileOnceAndGeneralLogFollowsIt) {
  const std::string logFile = FFolder + "nested/logs/api.log";
  WriteFile(FFolder + "my.ini",
            "[Log]\nLogFile=" + logFile + "\nLogLevel=3\n[Connection]\nPort=5000\n");
  TConfiguration::SetIniFileName(FFolder + "my.ini");
  EXPECT_EQ(TConfiguration::IniFileName(), FFolder + "my.ini");
  TConfiguration* first = TConfiguration::Instance();
  EXPECT_EQ(first->Port(), 5000);
  // The file changes while the shared object lives. Instance must return the same pointer with
  // port 5000, so a new value takes effect after FreeInstance and not before.
  WriteFile(FFolder + "my.ini", "[Connection]\nPort=6000\n");
  EXPECT_EQ(TConfiguration::Instance(), first);
  EXPECT_EQ(TConfiguration::Instance()->Port(), 5000);

  // First use of the log in this test, so it takes its path and level from the shared
  // configuration; LogLevel=3 becomes llDebug.
  TLog* log = TGeneralLog::Instance()->GetLog();
  EXPECT_EQ(log->Path(), logFile);
  EXPECT_EQ(log->LogLevel(), llDebug);
  // Nothing in the test makes these folders, so the log must have created both levels itself.
  EXPECT_TRUE(std::filesystem::is_directory(FFolder + "nested/logs"));
  log->LogDebug(400, "request");
  EXPECT_NE(ReadFile(logFile).find("DEBUG   : 400 : request\r\n"), std::string::npos);

  // Freed in the same order as in TearDown, the log before its configuration.
  TGeneralLog::FreeInstance();
  TConfiguration::FreeInstance();
  EXPECT_EQ(TConfiguration::Instance()->Port(), 6000);  // a new object reads the file again

  // An empty name stands for the default ini file beside the program, which is what TearDown
  // relies on.
  TConfiguration::SetIniFileName("");
  EXPECT_EQ(TConfiguration::IniFileName(), ProgramFolder() + "OvixPublicAPI.ini");
}

// A path value no file of the system can have is named with its key and the file, once each;
// the ones a system takes are not. The system's own rules decide: a NUL byte nowhere, and on
// Windows the characters its file names may not hold.
TEST_F(ConfigurationTest, UnusablePathValuesAreNamedWithKeyAndFile) {
  using namespace std::string_literals;
#ifdef _WIN32
  // The platform is a value in the table rather than a condition around its rows, so each system
  // runs all of them, with its own expected result.
  const bool windows = true;
#else
  const bool windows = false;
#endif
  // The NUL is appended as a character to a std::string, because a plain literal would be cut off
  // at it when converted.
  const struct {
    std::string Lines;
    const char* Key;  // the section and key named, or nullptr: the value is usable
    const char* Why;
  } cases[] = {
      {"[Database]\nPath=/tmp/Klinik M\xC3\xBCller/Daten\n", nullptr, ""},
      {"[Database]\nPath=/tmp/a"s + '\0' + "b\n", "[Database] Path",
       windows ? "it holds the control character 0x00" : "it holds a NUL byte"},
      {"[Database]\nAltSlidePaths=/ok;\"/tmp/a"s + '\0' + "b\"\n", "[Database] AltSlidePaths",
       windows ? "it holds the control character 0x00" : "it holds a NUL byte"},
      {"[Log]\nLogFile=/tmp/log<1>.log\n", windows ? "[Log] LogFile" : nullptr,
       "it holds '<', which no Windows file name may hold"},
      {"[Certificate]\nKeyFile=C:\\cert\\a:b.key\n", windows ? "[Certificate] KeyFile" : nullptr,
       "it holds ':' elsewhere than after a drive letter"},
      {"[Database]\nPath=\\\\?\\C:\\Daten\n", nullptr, ""},
  };
  for (const auto& c : cases) {
    const TConfiguration config = Read(c.Lines);
    const std::vector<std::string>& problems = config.PathProblems();
    // No key means the value is usable here; Why is then not looked at, which lets the Windows
    // reasons stand in the table on other systems.
    if (c.Key == nullptr) {
      EXPECT_TRUE(problems.empty()) << c.Lines << (problems.empty() ? "" : problems[0]);
      continue;
    }
    // For AltSlidePaths this also shows that the good folder, /ok, is not reported along with the
    // bad one.
    ASSERT_EQ(problems.size(), 1u) << c.Lines;
    // rfind with position 0 can match at the start alone, so a result of 0 means that the report
    // begins with this text.
    EXPECT_EQ(problems[0].rfind(std::string(c.Key) + " in " + FFolder +
                                    "OvixPublicAPI.ini is not a usable path: " + c.Why,
                                0),
              0u)
        << problems[0];
    // The value is shown, its control characters escaped so the report stays one line.
    EXPECT_EQ(problems[0].find('\0'), std::string::npos) << problems[0];
  }
  // The NUL byte appears as the four characters \x00, so /tmp/a, NUL, b is shown as '/tmp/a\x00b.
  EXPECT_NE(Read("[Database]\nPath=/tmp/a"s + '\0' + "b\n").PathProblems()[0].find("'/tmp/a\\x00b"),
            std::string::npos);
}

}  // namespace

}  // namespace ovix
