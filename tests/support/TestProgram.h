#pragma once

// Programs as the tests run them: a shell command read to its end, the server program as a
// child process with its output in files and every wait bounded, and the INI file it is started
// with. TestProgramPosix.cpp and TestProgramWindows.cpp hold what differs between the systems.

#include <filesystem>
#include <string>
#include <vector>

namespace ovix {

// Runs the command through the shell and returns what it wrote on standard output; exitCode is
// its exit status, -1 when it could not run or a signal ended it.
std::string RunCommand(const std::string& command, int& exitCode);

// Whether RunCommand has a POSIX shell with the tools the tests call (curl, unzip, sqlite3,
// systemd-analyze). Windows has not: tests that drive those tools skip themselves there
// (OVIX_SKIP_WITHOUT_POSIX_SHELL), and scripts/windows-test drives the Windows server with the
// Linux tools instead.
bool HasPosixShell();

// Whether the tests run as Windows programs under Wine, which lacks a few things of Windows.
bool RunningUnderWine();

// What a program wrote as text on its standard output or error, with its line ends as "\n" (a
// Windows program's text mode writes "\r\n").
std::string ProgramText(std::string AWritten);

// The exit status of a program from what std::system returned: -1 when a signal ended it or it
// could not run.
int ExitStatusOfSystem(int AResult);
#define OVIX_SKIP_WITHOUT_POSIX_SHELL() \
  if (!::ovix::HasPosixShell()) GTEST_SKIP() << "needs a POSIX shell with curl and unzip"

// A program run as a child process, its standard output (and, when errFile is given, its
// standard error) going to files. The destructor kills it if it still runs. openFileLimit, when
// above 0, is the child's limit of open file descriptors (soft and hard), set before it starts
// (POSIX systems only: Windows has no such limit).
class TChildProgram {
 public:
  // environment: "NAME=value" entries the child gets beside (or instead of) this process's own.
  TChildProgram(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& outFile, const std::filesystem::path& errFile = {},
                long openFileLimit = 0, const std::vector<std::string>& environment = {});
  ~TChildProgram();
  TChildProgram(const TChildProgram&) = delete;
  TChildProgram& operator=(const TChildProgram&) = delete;

  // The exit status (128 + signal when a signal ended it), or -1 if it did not end within a
  // minute or could not be started.
  int Wait();
  // The port from the server's start line (" port N"), 0 if it ended or did not get that far.
  unsigned short WaitForListening();
  // Sends SIGINT or SIGTERM (on Windows both are Ctrl+Break to the program's own process group);
  // false when the system could not deliver it.
  bool Signal(int signal);
  int Pid() const { return FPid; }
  std::string Out() const;
  std::string Err() const;

 private:
  // Collects the exit status if the program has ended.
  bool Ended();

  std::filesystem::path FOut, FErr;
  int FPid = 0;              // the process id
  void* FProcess = nullptr;  // Windows: the process handle
  bool FStarted = false;
  bool FExited = false;
  int FStatus = -1;
};

// The server's INI file for a set-up like the demo's: certificate and key, log and audit files,
// data folder and port; Extra holds further lines at the end.
struct TServerIni {
  std::string CertificateFile;
  std::string KeyFile;
  std::string Intermediate;  // empty: none, the pass phrase is then the self-signed key's
  std::string KeyPass;
  std::string LogFile;
  std::string AuditLogFiles;
  std::string DataFolder;
  int Port = 0;
  std::string Extra;

  // Writes the file and returns its name.
  std::string Write(const std::filesystem::path& file) const;
};

}  // namespace ovix
