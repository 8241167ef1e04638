/*
 * Runs shell commands and child programs on POSIX systems and writes the server's INI file.
 * TChildProgram starts its child in the constructor with output sent to files; the waiting methods
 * then poll those files and the process state in short steps. Ended is the one place that collects
 * an exit status while the object lives, and it records it in FExited and FStatus for Wait and the
 * destructor.
 */
#include "TestProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <thread>

#include "TestCertificate.h"

extern char** environ;

namespace ovix {

namespace {
// Steps of 20 ms, a minute at the most: long enough for a loaded machine, short enough that a
// program that hangs fails the test instead of the whole run.
constexpr int kSteps = 3000;
// 3000 steps of 20 ms make 60 seconds of sleeping.
constexpr auto kStep = std::chrono::milliseconds(20);
}  // namespace

std::string RunCommand(const std::string& command, int& exitCode) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    exitCode = -1;
    return out;
  }
  char buffer[4096];
  while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the shell to end and returns a wait status, which has to be unpacked before
  // it is an exit code.
  const int status = ::pclose(pipe);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TChildProgram::TChildProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& outFile,
                             const std::filesystem::path& errFile, long openFileLimit,
                             const std::vector<std::string>& environment)
    : FOut(outFile), FErr(errFile) {
  // The caller's entries go first, then those of this process whose name the caller did not set.
  // With "TZ=UTC" given, an inherited "TZ=CET" is dropped, while "TZDIR=/x" stays because the
  // comparison includes the "=".
  std::vector<std::string> env = environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view own = *entry;
    const std::string_view name = own.substr(0, own.find('='));
    bool replaced = false;
    for (const std::string& e : environment)
      replaced = replaced || e.starts_with(std::string(name) + "=");
    if (!replaced) env.emplace_back(own);
  }
  // envp and argv hold pointers into the strings of env and all, so neither vector may change once
  // its pointers are taken. Both lists end with a null pointer, as exec requires.
  std::vector<char*> envp;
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
    // -1 marks that no error file was asked for, and the child then keeps the inherited standard
    // error. O_CLOEXEC closes the original descriptors at exec, while the copies made by dup2 stay
    // open.
    const int err =
        FErr.empty() ? -1 : ::open(FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FPid = ::fork();
    if (FPid == 0) {
      const rlimit limit{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};
      // The limit is lowered in the child alone, so the test process keeps its own. A failure here
      // or in execve ends the child with status 127, which Wait then returns.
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
  // posix_spawn does not search PATH, so program must be a path to the executable.
  FStarted = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
}

TChildProgram::~TChildProgram() {
  // A child already collected is left alone, because its process id may by now belong to another
  // process. The waitpid after the kill keeps a zombie from remaining.
  if (FStarted && !FExited) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
}

bool TChildProgram::Ended() {
  int status = 0;
  // WNOHANG returns at once while the child runs. A child can be collected only once, so FExited
  // stops further calls; an end by SIGKILL (9) is stored as 137.
  if (FStarted && !FExited && ::waitpid(FPid, &status, WNOHANG) == FPid) {
    FExited = true;
    FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return FExited;
}

int TChildProgram::Wait() {
  // A child that never started skips the loop and yields -1 at once.
  for (int i = 0; i < kSteps && FStarted && !Ended(); ++i) std::this_thread::sleep_for(kStep);
  return FExited ? FStatus : -1;
}

unsigned short TChildProgram::WaitForListening() {
  for (int i = 0; i < kSteps && FStarted; ++i) {
    const std::string out = Out();
    const size_t at = out.find(" port ");
    // The line end must be there too, or a half-written "port 84" could be taken for 8443. The
    // number begins 6 characters on, past " port ", and stoi stops at the first non-digit after
    // it.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      return static_cast<unsigned short>(std::stoi(out.substr(at + 6)));
    if (Ended()) return 0;
    std::this_thread::sleep_for(kStep);
  }
  return 0;
}

void TChildProgram::Signal(int signal) { ::kill(FPid, signal); }
std::string TChildProgram::Out() const { return ReadFile(FOut); }
std::string TChildProgram::Err() const { return FErr.empty() ? std::string() : ReadFile(FErr); }

std::string TServerIni::Write(const std::filesystem::path& file) const {
  std::ofstream out(file);
  out << "[Certificate]\nCertificateFile=" << CertificateFile << "\nKeyFile=" << KeyFile
      << "\nIntermediateCertificateFile=" << Intermediate;
  // The name of the pass phrase entry depends on whether an intermediate certificate is set. Extra
  // comes last, so its lines continue the [Connection] section unless they open another.
  out << (Intermediate.empty() ? "\nSelfSignedKeyPassword=" : "\nKeyPassword=") << KeyPass
      << "\n[Log]\nLogFile=" << LogFile << "\nAuditLogFiles=" << AuditLogFiles
      << "\n[Database]\nPath=" << DataFolder << "\n[Connection]\nPort=" << Port << "\n"
      << Extra;
  return file.string();
}

}  // namespace ovix
