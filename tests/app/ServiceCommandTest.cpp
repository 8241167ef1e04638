// The service commands of the command line: Windows has them (the service manager needs the
// program's help), other systems run the headless server with their own tools and do not know
// them. Installing a real service is left to scripts/windows-test, in Wine's throwaway prefix.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProgramStart.h"
#include "TestCertificate.h"
#include "TestProgram.h"

namespace ovix {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TProgramOptions Parse(std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), "OvixPublicAPIApplication");
  std::vector<char*> argv;
  for (std::string& arg : AArgs) argv.push_back(arg.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(ServiceCommands, ParsedWhereTheSystemHasThem) {
  struct TCase {
    std::vector<std::string> Args;
    TServiceCommand Command;  // on Windows
    const char* Error;        // on Windows
  };
  const TCase cases[] = {
      {{"--install-service", "--config", "C:\\Ovix\\OvixPublicAPI.ini"}, scInstall, ""},
      {{"--install-service"}, scInstall, ""},
      {{"--uninstall-service"}, scUninstall, ""},
      {{"--service", "--config", "x.ini"}, scRun, ""},
      {{"--install-service", "--headless"},
       scInstall,
       "a service command cannot be combined with --headless, --check or --verify-audit"},
      {{"--check", "--uninstall-service"},
       scUninstall,
       "a service command cannot be combined with --headless, --check or --verify-audit"},
      {{"--install-service", "--uninstall-service"},
       scUninstall,
       "only one service command at a time"},
  };
  for (const TCase& c : cases) {
    const TProgramOptions options = Parse(c.Args);
    if (kWindows) {
      EXPECT_EQ(options.Service, c.Command) << c.Args[0];
      EXPECT_EQ(options.Error, c.Error) << c.Args[0];
    } else {
      // The first service command is the first argument not known here.
      std::string first;
      for (const std::string& arg : c.Args)
        if (first.empty() && arg.find("service") != std::string::npos) first = arg;
      EXPECT_EQ(options.Service, scNone) << c.Args[0];
      EXPECT_EQ(options.Error, "unknown argument " + first) << c.Args[0];
    }
  }
  EXPECT_EQ(Parse({"--install-service", "--config", "a.ini"}).ConfigFile, kWindows ? "a.ini" : "");
}

TEST(ServiceCommands, HelpListsThemOnlyOnWindows) {
  const std::string usage = UsageText();
  for (const char* option : {"--install-service", "--uninstall-service", "--service "})
    EXPECT_EQ(usage.find(option) != std::string::npos, kWindows) << option;
  EXPECT_NE(usage.find(kWindows ? "Ctrl+C, Ctrl+Break or the console closes"
                                : "SIGINT (Ctrl-C) or SIGTERM"),
            std::string::npos)
      << usage;
}

TEST(ServiceCommands, TheServiceEntryIsForTheServiceManagerOnly) {
  if (!kWindows) GTEST_SKIP() << "Windows only";
  const TTempDir dir;
  TChildProgram program(OVIX_SERVER_PROGRAM, {"--service"}, dir.Path() / "out.txt",
                        dir.Path() / "err.txt");
  EXPECT_EQ(program.Wait(), 1);
  EXPECT_NE(program.Err().find("--service is for the service manager; in a console use --headless"),
            std::string::npos)
      << program.Err();
}

}  // namespace

}  // namespace ovix
