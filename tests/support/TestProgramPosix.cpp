// Child programs and shell commands on POSIX systems: posix_spawn, waitpid, kill and popen.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "TestProgram.h"

// Runs shell commands to their end with their output captured, and starts child programs whose
// output goes to files. The constructor builds the environment and argument arrays, then starts
// the child with fork and execve when a limit on open files is asked for, and with posix_spawn
// otherwise. Both ways leave the process id in FPid and the outcome in FStarted. Ended polls
// without blocking and keeps the exit status once the child has been reaped; the destructor kills
// and reaps a child that Ended has not yet seen finish.
extern char** environ;

namespace ovix {

std::string RunCommand(const std::string& command, int& exitCode) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    exitCode = -1;
    return out;
  }
  char buffer[4096];
  while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

bool HasPosixShell() { return true; }

bool RunningUnderWine() { return false; }

std::string ProgramText(std::string AWritten) { return AWritten; }

int ExitStatusOfSystem(int AResult) { return WIFEXITED(AResult) ? WEXITSTATUS(AResult) : -1; }

TChildProgram::TChildProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& outFile,
                             const std::filesystem::path& errFile, long openFileLimit,
                             const std::vector<std::string>& environment)
    : FOut(outFile), FErr(errFile) {
  std::vector<std::string> env = environment;
  // An inherited entry is added only when the caller gave none of the same name: with TZ=UTC in
  // environment, an inherited TZ=CET is left out. The "=" in the comparison keeps TZDIR=x from
  // counting as TZ.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view own = *entry;
    const std::string_view name = own.substr(0, own.find('='));
    bool replaced = false;
    for (const std::string& e : environment)
      replaced = replaced || e.starts_with(std::string(name) + "=");
    if (!replaced) env.emplace_back(own);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not grow or change until the child
  // has started.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (openFileLimit > 0) {
    // posix_spawn cannot set a limit; between fork and exec only async-signal-safe calls.
    const int out = ::open(FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err =
        FErr.empty() ? -1 : ::open(FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FPid = ::fork();
    if (FPid == 0) {
      const rlimit limit{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};
      // FStarted only says that fork succeeded. A failure from here on shows up later, as exit
      // status 127 from Ended.
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::dup2(out, 1) < 0 ||
          (err >= 0 && ::dup2(err, 2) < 0))
        ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    FStarted = FPid > 0;
    ::close(out);
    if (err >= 0) ::close(err);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!FErr.empty())
    posix_spawn_file_actions_addopen(&actions, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  FStarted = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  FPid = pid;
  posix_spawn_file_actions_destroy(&actions);
}

TChildProgram::~TChildProgram() {
  if (FStarted && !FExited) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
}

bool TChildProgram::Ended() {
  int status = 0;
  if (FStarted && !FExited && ::waitpid(FPid, &status, WNOHANG) == FPid) {
    FExited = true;
    // A child ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL, 9,
    // gives 137.
    FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return FExited;
}

bool TChildProgram::Signal(int signal) { return ::kill(FPid, signal) == 0; }

}  // namespace ovix
