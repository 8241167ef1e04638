/*
 * Checks the packaged settings file and service unit against what the program and systemd make of
 * them. The settings tests load the example through the program's own configuration class and
 * compare it with a second instance that stands for the built-in defaults, then read the same file
 * as plain text to check its layout. The unit tests search the unit's text for required lines and
 * hand it to systemd-analyze through a small shell helper. The tests share only the constant
 * folder path and can run in any order; the one altered copy of the unit is written to a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "Configuration.h"
#include "Platform.h"
#include "TestProgram.h"
#include "TestTls.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

const fs::path kPackaging = OVIX_PACKAGING_DIR;

// Status starts at -1, so a run that was never filled in cannot pass for an exit status of 0.
struct TRun {
  int Status = -1;
  std::string Output;  // standard output and error
};

// The redirection is appended to the end of the command text, so in a pipeline or a list it
// applies to the last command only.
TRun Shell(const std::string& command) {
  TRun run;
  run.Output = RunCommand(command + " 2>&1", run.Status);
  return run;
}

TEST(ExampleIni, ListsEveryKeyOnceWithItsDefaultAndADescription) {
  if (DefaultLogFolder() != "/var/log/quellab/ovix-public-api/")
    GTEST_SKIP() << "packaging/OvixPublicAPI.ini lists the defaults of the Linux build";
  const fs::path example = kPackaging / "OvixPublicAPI.ini";
  const TConfiguration file(example.string());
  // The name is meant to match no file, so every getter of this object yields its default.
  const TConfiguration defaults((kPackaging / "no-such-file.ini").string());

  // Certificate defaults hang on the program folder, which the example names as installed.
  EXPECT_EQ(file.CertificateFile(), "/opt/quellab/ovix-public-api/cert/quellab-ovix-server.crt");
  EXPECT_EQ(file.KeyFile(), "/opt/quellab/ovix-public-api/cert/quellab-ovix-server.key");
  EXPECT_EQ(file.IntermediateCertificateFile(), "/opt/quellab/ovix-public-api/cert/DigiCertCA.crt");
  // Only the file names are compared, because the folders differ between an installed program and
  // the one under test. The first pair spells out its type, which fixes the element type for the
  // braced pairs after it.
  for (const auto& [inFile, byDefault] :
       {std::pair{file.CertificateFile(), defaults.CertificateFile()},
        {file.KeyFile(), defaults.KeyFile()},
        {file.IntermediateCertificateFile(), defaults.IntermediateCertificateFile()}})
    EXPECT_EQ(fs::path(inFile).filename(), fs::path(byDefault).filename());
  EXPECT_EQ(file.KeyPassword(), defaults.KeyPassword());
  EXPECT_EQ(file.SelfSignedKeyPassword(), defaults.SelfSignedKeyPassword());
  EXPECT_EQ(file.LogFile(), defaults.LogFile());
  EXPECT_EQ(file.AuditLogFiles(), defaults.AuditLogFiles());
  EXPECT_EQ(file.LogLevel(), defaults.LogLevel());
  EXPECT_EQ(file.LogRequestValues(), defaults.LogRequestValues());
  EXPECT_EQ(file.AuditEventFiles(), defaults.AuditEventFiles());
  EXPECT_EQ(file.AuditRequired(), defaults.AuditRequired());
  EXPECT_EQ(file.AuditKeyFile(), defaults.AuditKeyFile());
  EXPECT_EQ(file.Path(), defaults.Path());
  EXPECT_EQ(file.AltSlidePaths(), defaults.AltSlidePaths());
  EXPECT_EQ(file.BusyTimeout_ms(), defaults.BusyTimeout_ms());
  EXPECT_EQ(file.IdleTimeout_min(), defaults.IdleTimeout_min());
  EXPECT_EQ(file.RetryAttempts(), defaults.RetryAttempts());
  EXPECT_EQ(file.Port(), defaults.Port());
  EXPECT_EQ(file.MaxConnections(), defaults.MaxConnections());
  EXPECT_EQ(file.TokenExpirationTime_min(), defaults.TokenExpirationTime_min());
  EXPECT_EQ(file.RequestsPerSecond(), defaults.RequestsPerSecond());
  EXPECT_EQ(file.LoginFailuresAllowed(), defaults.LoginFailuresAllowed());
  EXPECT_EQ(file.LoginFailureWindow_min(), defaults.LoginFailureWindow_min());
  EXPECT_EQ(file.LoginLockout_s(), defaults.LoginLockout_s());
  EXPECT_EQ(file.AddressLoginFailuresAllowed(), defaults.AddressLoginFailuresAllowed());
  EXPECT_EQ(file.UserLoginFailuresAllowed(), defaults.UserLoginFailuresAllowed());
  EXPECT_EQ(file.UnauthenticatedRequestsPerSecond(), defaults.UnauthenticatedRequestsPerSecond());
  EXPECT_EQ(file.MaxImageDiff(), defaults.MaxImageDiff());
  EXPECT_EQ(file.TLSCiphers(), defaults.TLSCiphers());
  EXPECT_EQ(file.TLS13(), defaults.TLS13());
  EXPECT_EQ(file.AuditDaysToKeep(), defaults.AuditDaysToKeep());
  EXPECT_EQ(file.MetricsPort(), defaults.MetricsPort());
  EXPECT_EQ(file.MetricsAddress(), defaults.MetricsAddress());

  // Every key the configuration reads once, in its section and in the order read, each under a
  // comment line that says what it does.
  std::vector<std::string> keys;
  // The expected list comes from the configuration, not from the example, so a key the example
  // lacks shows up as a difference.
  for (const TIniName& name : defaults.KnownKeys()) keys.push_back(name.Section + "/" + name.Key);
  // Guards the final comparison: two empty lists would be equal and prove nothing.
  ASSERT_GE(keys.size(), 23u);
  std::istringstream lines(ReadFile(example));
  std::vector<std::string> seen;
  std::string section, previous, line;
  // For "[Database]" the bracket is at 9, so 8 characters are taken and the section is "Database";
  // a following "Path=x" is recorded as "Database/Path". A space before the equals sign would stay
  // in the key and break the match.
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (line.starts_with("[")) {
      section = line.substr(1, line.find(']') - 1);
    } else if (!line.empty() && line[0] != ';' && equals != std::string::npos) {
      seen.push_back(section + "/" + line.substr(0, equals));
      EXPECT_TRUE(previous.starts_with("; ")) << line;
    }
    // Updated for blank lines and section headers too, so a description must stand directly above
    // its key, and two keys cannot share one.
    previous = line;
  }
  // One comparison of ordered lists catches missing, extra, repeated and misplaced keys.
  EXPECT_EQ(seen, keys);
}

TEST(ServiceUnit, RunsHeadlessWithTheInstalledIniAsItsOwnUserHardened) {
  // The patterns below begin and end with a newline, so each must match a whole line:
  // "User=ovix-api2" would not pass for "User=ovix-api".
  const std::string unit = ReadFile(kPackaging / "ovix-public-api.service");
  for (const char* line :
       {"\nExecStart=/opt/quellab/ovix-public-api/OvixPublicAPIApplication --headless --config "
        "/etc/quellab/ovix-public-api/OvixPublicAPI.ini\n",
        "\nUser=ovix-api\n", "\nRestart=on-failure\n", "\nKillSignal=SIGTERM\n", "\nType=notify\n",
        "\nExecReload=/bin/kill -HUP $MAINPID\n", "\nNoNewPrivileges=yes\n",
        "\nProtectSystem=strict\n", "\nPrivateTmp=yes\n", "\nProtectHome=yes\n",
        "\nReadWritePaths=-/srv/IncubexData /var/log/quellab/ovix-public-api "
        "-/var/log/quellab/ovix-public-api/AuditLogs\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // The user the unit runs as is the one the sysusers file makes.
  EXPECT_NE(ReadFile(kPackaging / "ovix-public-api.sysusers").find("\nu ovix-api "),
            std::string::npos);
}

TEST(ServiceUnit, PassesSystemdAnalyzeVerify) {
  if (Shell("command -v systemd-analyze").Status != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  // verify also checks that the program exists and is executable: point it at the one built.
  TTempDir dir;
  std::string unit = ReadFile(kPackaging / "ovix-public-api.service");
  const std::string installed = "/opt/quellab/ovix-public-api/OvixPublicAPIApplication";
  // 10 is the length of "ExecStart=", so only the program path is replaced and the arguments after
  // it stay as packaged.
  unit.replace(unit.find("ExecStart=" + installed) + 10, installed.size(), OVIX_SERVER_PROGRAM);
  // The copy keeps the unit's file name, since systemd takes a unit's name and type from it.
  const fs::path copy = dir.Path() / "ovix-public-api.service";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(copy) << unit;

  const TRun run = Shell("systemd-analyze verify --man=no '" + copy.string() + "'");
  EXPECT_EQ(run.Status, 0) << run.Output;
  // Unknown keys and values that do not parse are only warned about: any word is a finding.
  EXPECT_EQ(run.Output, "");
}

// The sandbox as systemd rates it (0 is the tightest, 10 none at all), offline, without a running
// systemd.
TEST(ServiceUnit, ExposureIsAtMost2) {
  if (Shell("command -v systemd-analyze").Status != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  const TRun run = Shell("systemd-analyze security --offline=true --no-pager '" +
                         (kPackaging / "ovix-public-api.service").string() + "' 2>&1");
  const std::string mark = "Overall exposure level for ovix-public-api.service: ";
  const std::size_t at = run.Output.find(mark);
  // Must stop the test here: the position is used in arithmetic next, and npos would wrap round to
  // a wrong offset.
  ASSERT_NE(at, std::string::npos) << run.Output;
  // stod skips leading blanks and stops after the number, so "1.8 OK" gives 1.8.
  const double exposure = std::stod(run.Output.substr(at + mark.size()));
  EXPECT_LE(exposure, 2.0) << run.Output;
}

}  // namespace

}  // namespace ovix
