// Child programs and shell commands on Windows: CreateProcess with the output in files, and the
// console's Ctrl+Break in place of a signal.

// Boost.Asio wants winsock2.h before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cwchar>
#include <cwctype>

#include "TestProgram.h"

namespace ovix {

namespace {

// One argument as the C run-time library splits a command line: in quotes when it has blanks or
// quotes, with the backslashes before a quote doubled.
std::wstring QuoteArgument(const std::wstring& AArgument) {
  if (!AArgument.empty() && AArgument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return AArgument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : AArgument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

HANDLE OutputFile(const std::filesystem::path& AFile) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Shared, so that the test reads the output while the program writes it.
  return ::CreateFileW(AFile.c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// This process's environment with AEntries ("NAME=value") added or put in place of the entries
// of the same name (Windows compares names without case), as a block for CreateProcessW.
std::wstring EnvironmentBlock(const std::vector<std::string>& AEntries) {
  std::vector<std::wstring> entries;
  for (const std::string& e : AEntries) entries.push_back(std::filesystem::path(e).wstring());
  const auto nameOf = [](const std::wstring& AEntry) {
    // A leading "=" belongs to the name (the command interpreter's "=C:" entries).
    std::wstring name = AEntry.substr(0, AEntry.find(L'=', 1));
    for (wchar_t& c : name) c = static_cast<wchar_t>(::towupper(c));
    return name;
  };
  std::wstring block;
  if (wchar_t* own = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring name = nameOf(entry);
      bool replaced = false;
      for (const std::wstring& e : entries) replaced = replaced || nameOf(e) == name;
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(own);
  }
  for (const std::wstring& e : entries) block.append(e).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

std::string RunCommand(const std::string& command, int& exitCode) {
  std::string out;
  FILE* pipe = ::_popen(command.c_str(), "rb");
  if (pipe == nullptr) {
    exitCode = -1;
    return out;
  }
  char buffer[4096];
  while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  exitCode = ::_pclose(pipe);
  return out;
}

bool HasPosixShell() { return false; }

bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string ProgramText(std::string AWritten) {
  std::string text;
  text.reserve(AWritten.size());
  for (std::size_t i = 0; i < AWritten.size(); ++i)
    if (!(AWritten[i] == '\r' && i + 1 < AWritten.size() && AWritten[i + 1] == '\n'))
      text += AWritten[i];
  return text;
}

// The command interpreter hands back the program's exit code as it is.
int ExitStatusOfSystem(int AResult) { return AResult; }

// Windows has no limit of open handles to set: openFileLimit is not used.
TChildProgram::TChildProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& outFile,
                             const std::filesystem::path& errFile, long /*openFileLimit*/,
                             const std::vector<std::string>& environment)
    : FOut(outFile), FErr(errFile) {
  std::wstring commandLine = QuoteArgument(std::filesystem::path(program).wstring());
  for (const std::string& arg : args)
    commandLine += L" " + QuoteArgument(std::filesystem::path(arg).wstring());

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  HANDLE output = OutputFile(FOut);
  HANDLE error = FErr.empty() ? output : OutputFile(FErr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  std::wstring environmentBlock;
  if (!environment.empty()) environmentBlock = EnvironmentBlock(environment);
  // A process group of its own, so that Ctrl+Break reaches the program and not the test.
  FStarted = output != INVALID_HANDLE_VALUE && error != INVALID_HANDLE_VALUE &&
             ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                              CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                              environment.empty() ? nullptr : environmentBlock.data(), nullptr,
                              &startup, &process);
  if (FStarted) {
    ::CloseHandle(process.hThread);
    FProcess = process.hProcess;
    FPid = static_cast<int>(process.dwProcessId);
  }
  for (HANDLE h : {input, output, error == output ? INVALID_HANDLE_VALUE : error})
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

TChildProgram::~TChildProgram() {
  if (FStarted && !FExited) {
    ::TerminateProcess(FProcess, 1);
    ::WaitForSingleObject(FProcess, 10000);
  }
  if (FProcess != nullptr) ::CloseHandle(FProcess);
}

bool TChildProgram::Ended() {
  if (FStarted && !FExited && ::WaitForSingleObject(FProcess, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(FProcess, &code);
    FExited = true;
    FStatus = static_cast<int>(code);
  }
  return FExited;
}

bool TChildProgram::Signal(int signal) {
  if (signal != SIGINT && signal != SIGTERM) return false;
  // Ctrl+C cannot be sent to one process group, Ctrl+Break can; the server treats both alike.
  return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(FPid)) != 0;
}

}  // namespace ovix
