#pragma once

// Programs as the tests run them: a shell command read to its end, the server program as a
// child process with its output in files and every wait bounded, and the INI file it is started
// with.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ovix {

// Runs the command through the shell and returns what it wrote on standard output; exitCode is
// its exit status, -1 when it could not run or a signal ended it.
std::string RunCommand(const std::string& command, int& exitCode);

// A program run as a child process, its standard output (and, when errFile is given, its
// standard error) going to files. The destructor kills it if it still runs. openFileLimit, when
// above 0, is the child's limit of open file descriptors (soft and hard), set before it starts.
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
  void Signal(int signal);
  pid_t Pid() const { return FPid; }
  std::string Out() const;
  std::string Err() const;

 private:
  // Collects the exit status if the program has ended.
  bool Ended();

  std::filesystem::path FOut, FErr;
  pid_t FPid = 0;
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
