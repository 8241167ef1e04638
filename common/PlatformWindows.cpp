// The platform unit for Windows (built with MinGW-w64). File names cross the Windows API as
// UTF-16; the rest of the program holds them as UTF-8.

#include "Platform.h"

// Boost.Asio wants winsock2.h before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <knownfolders.h>
#include <psapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "Text.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

std::wstring Wide(std::string_view AText) {
  if (AText.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, AText.data(), static_cast<int>(AText.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, AText.data(), static_cast<int>(AText.size()), out.data(),
                          size);
  return out;
}

std::string Utf8(std::wstring_view AText) {
  if (AText.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, AText.data(), static_cast<int>(AText.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, AText.data(), static_cast<int>(AText.size()), out.data(),
                          size, nullptr, nullptr);
  return out;
}

// A folder the shell knows (ProgramData, Fonts), with its trailing delimiter; AFallback when the
// shell does not tell, which happens in services started before the profile is loaded.
std::string KnownFolder(REFKNOWNFOLDERID AFolder, const std::string& AFallback) {
  PWSTR path = nullptr;
  std::string folder;
  if (::SHGetKnownFolderPath(AFolder, 0, nullptr, &path) == S_OK && path != nullptr)
    folder = Utf8(path);
  ::CoTaskMemFree(path);
  if (folder.empty()) folder = AFallback;
  if (!IsPathDelimiter(folder.back())) folder += '\\';
  return folder;
}

// An environment variable as UTF-8; "" when it is not set.
std::string Environment(const wchar_t* AName) {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(AName, buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? Utf8(std::wstring_view(buffer, n)) : std::string();
}

class THandle {
 public:
  explicit THandle(HANDLE AHandle) : FHandle(AHandle) {}
  ~THandle() {
    if (Valid()) ::CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool Valid() const { return FHandle != INVALID_HANDLE_VALUE && FHandle != nullptr; }
  HANDLE Get() const { return FHandle; }
  // Closes it now; false when closing failed (for a file: its data may not be written).
  bool Close() {
    const bool closed = ::CloseHandle(FHandle) != 0;
    FHandle = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE FHandle;
};

// The access list of new log files in the security descriptor language: full access for the
// user running the program and for the system, reading for the administrators, nothing
// inherited from the folder. The user is named by the SID of the process, which Wine also
// understands (it maps the entry to the file's owner permissions; "owner rights" it does not).
const std::wstring& LogFileAccessList() {
  static const std::wstring list = [] {
    std::wstring user = L"OW";
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::vector<unsigned char> buffer(size);
      wchar_t* sid = nullptr;
      if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
          ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        user = sid;
        ::LocalFree(sid);
      }
      ::CloseHandle(token);
    }
    return L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)(A;;FR;;;BA)";
  }();
  return list;
}

std::system_error LastError(const std::string& AWhat) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), AWhat);
}

}  // namespace

// ---- The program ----------------------------------------------------------------------------

fs::path ProgramFile() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return fs::path(name);
    }
    if (name.size() >= 32768) return {};  // the longest name the system allows
    name.resize(name.size() * 2);
  }
}

// ---- Paths and the places of the program's files ----------------------------------------------

char PathDelimiter() { return '\\'; }
bool IsPathDelimiter(char AChar) { return AChar == '\\' || AChar == '/'; }

std::string PathText(const fs::path& APath) {
  const std::u8string text = APath.u8string();
  return std::string(text.begin(), text.end());
}

fs::path PathOf(std::string_view AText) {
  return fs::path(std::u8string(AText.begin(), AText.end()));
}

bool IsUsablePathText(std::string_view AText, std::string* AWhy) {
  const auto refuse = [AWhy](std::string AReason) {
    if (AWhy != nullptr) *AWhy = std::move(AReason);
    return false;
  };
  for (std::size_t i = 0; i < AText.size();) {
    const std::size_t length = UTF8SequenceLength(AText.substr(i));
    if (length == 0) return refuse("it is not UTF-8 text");
    i += length;
  }
  // "\\?\" and "\\.\" hand the rest to the system as it stands; their "?" is no wildcard.
  std::string_view rest = AText;
  if (rest.size() >= 4 && IsPathDelimiter(rest[0]) && IsPathDelimiter(rest[1]) &&
      (rest[2] == '?' || rest[2] == '.') && IsPathDelimiter(rest[3]))
    rest.remove_prefix(4);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      return refuse(std::string("it holds the control character ") + code);
    }
    if (std::string_view("<>\"|?*").find(rest[i]) != std::string_view::npos)
      return refuse(std::string("it holds '") + rest[i] + "', which no Windows file name may hold");
    if (rest[i] == ':' && i != 1) return refuse("it holds ':' elsewhere than after a drive letter");
  }
  return true;
}

std::string SystemCodePageToUTF8(std::string_view AText) {
  if (AText.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_ACP, 0, AText.data(), static_cast<int>(AText.size()), nullptr, 0);
  if (size <= 0) return std::string(AText);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, AText.data(), static_cast<int>(AText.size()), wide.data(), size);
  return Utf8(wide);
}

std::string SystemCodePageName() { return "ANSI code page " + std::to_string(::GetACP()); }

std::string DefaultLogFolder() {
  std::string programData = Environment(L"ProgramData");
  if (programData.empty()) programData = "C:\\ProgramData";
  return KnownFolder(FOLDERID_ProgramData, programData) + "Quellab\\Ovix Public API\\";
}

std::string DefaultDataFolder() { return "D:\\IncubexData\\"; }

std::vector<std::string> FontSearchList() {
  // The font shipped beside the program first, so that pictures look the same on every machine;
  // then the same font installed for all users, and the system's own fonts as a last resort.
  std::vector<std::string> list;
  const fs::path program = ProgramFile();
  if (!program.empty()) {
    const std::string folder = PathText(program.parent_path()) + "\\";
    list.push_back(folder + "DejaVuSans-Bold.ttf");
    list.push_back(folder + "DejaVuSans.ttf");
  }
  std::string windows = Environment(L"SystemRoot");
  if (windows.empty()) windows = "C:\\Windows";
  const std::string fonts = KnownFolder(FOLDERID_Fonts, windows + "\\Fonts");
  for (const char* name : {"DejaVuSans-Bold.ttf", "DejaVuSans.ttf", "arialbd.ttf", "arial.ttf",
                           "tahomabd.ttf", "tahoma.ttf"})
    list.push_back(fonts + name);
  return list;
}

std::string FontInstallHint() { return "put DejaVuSans-Bold.ttf beside the program"; }

// ---- Stop requests and broken connections -----------------------------------------------------

namespace {

// The loop and handler of the stop requests that exist; one at a time. The console control
// handler runs on a thread of its own that the system starts for each event.
std::mutex GStopLock;
std::condition_variable GStopGone;
boost::asio::io_context* GStopLoop = nullptr;
const std::function<void()>* GStopHandler = nullptr;

// Under GStopLock, with a loop set.
void PostStop() {
  boost::asio::post(*GStopLoop, [] {
    std::function<void()> onStop;
    {
      const std::lock_guard<std::mutex> guard(GStopLock);
      if (GStopHandler != nullptr) onStop = *GStopHandler;
    }
    if (onStop) onStop();
  });
}

BOOL WINAPI ConsoleControl(DWORD AEvent) {
  std::unique_lock<std::mutex> lock(GStopLock);
  // Without stop requests the system's default ends the process, as a signal would.
  if (GStopLoop == nullptr) return FALSE;
  switch (AEvent) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: PostStop(); return TRUE;
    case CTRL_LOGOFF_EVENT:
      // A service hears every user's log-off and serves on; a program in the console of the
      // user who leaves stops.
      if (::GetConsoleWindow() == nullptr) return TRUE;
      break;
    default:  // the console is closed, or the system shuts down
      break;
  }
  PostStop();
  // The process ends as soon as this returns: hold it until the program has stopped in order
  // (the system itself waits a few seconds, then ends the process anyway).
  GStopGone.wait_for(lock, std::chrono::seconds(30), [] { return GStopLoop == nullptr; });
  return TRUE;
}

}  // namespace

struct TStopRequests::TImpl {
  explicit TImpl(boost::asio::io_context& ALoop) : Work(ALoop.get_executor()) {}
  // Keeps the loop waiting for requests, as the pending wait for a signal does on POSIX systems.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work;
  std::function<void()> OnStop;
};

TStopRequests::TStopRequests(boost::asio::io_context& ALoop, std::function<void()> AOnStop)
    : FImpl(std::make_unique<TImpl>(ALoop)) {
  FImpl->OnStop = std::move(AOnStop);
  {
    const std::lock_guard<std::mutex> guard(GStopLock);
    GStopLoop = &ALoop;
    GStopHandler = &FImpl->OnStop;
  }
  static const bool installed = ::SetConsoleCtrlHandler(ConsoleControl, TRUE) != 0;
  (void)installed;
}

TStopRequests::~TStopRequests() {
  {
    const std::lock_guard<std::mutex> guard(GStopLock);
    if (GStopHandler == &FImpl->OnStop) {
      GStopLoop = nullptr;
      GStopHandler = nullptr;
    }
  }
  GStopGone.notify_all();
}

void RequestStop() {
  const std::lock_guard<std::mutex> guard(GStopLock);
  if (GStopLoop != nullptr) PostStop();
}

// ---- Reload requests ------------------------------------------------------------------------

namespace {

// The loop and handler of the reload requests that exist; one at a time. Windows has no signal
// for it: the requests come from RequestReload only (the service's paramchange control).
std::mutex GReloadLock;
boost::asio::io_context* GReloadLoop = nullptr;
const std::function<void()>* GReloadHandler = nullptr;

}  // namespace

struct TReloadRequests::TImpl {
  explicit TImpl(boost::asio::io_context& ALoop) : Work(ALoop.get_executor()) {}
  // Keeps the loop waiting for requests, as the pending wait for SIGHUP does on POSIX systems.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work;
  std::function<void()> OnReload;
};

TReloadRequests::TReloadRequests(boost::asio::io_context& ALoop, std::function<void()> AOnReload)
    : FImpl(std::make_unique<TImpl>(ALoop)) {
  FImpl->OnReload = std::move(AOnReload);
  const std::lock_guard<std::mutex> guard(GReloadLock);
  GReloadLoop = &ALoop;
  GReloadHandler = &FImpl->OnReload;
}

TReloadRequests::~TReloadRequests() {
  const std::lock_guard<std::mutex> guard(GReloadLock);
  if (GReloadHandler != &FImpl->OnReload) return;
  GReloadLoop = nullptr;
  GReloadHandler = nullptr;
}

void RequestReload() {
  const std::lock_guard<std::mutex> guard(GReloadLock);
  if (GReloadLoop == nullptr) return;
  // The handler is looked up again on the loop, since the object may have gone in between.
  boost::asio::post(*GReloadLoop, [] {
    std::function<void()> onReload;
    {
      const std::lock_guard<std::mutex> inner(GReloadLock);
      if (GReloadHandler != nullptr) onReload = *GReloadHandler;
    }
    if (onReload) onReload();
  });
}

// Winsock reports a connection whose peer has gone as an error of the call; there is no signal.
void IgnoreBrokenConnections() {}

// ---- The service manager ------------------------------------------------------------------------

// The Windows service manager hears a service's state through SetServiceStatus from the
// service's own entry point (ServiceControlWindows.cpp), not through a socket.
bool NotifyServiceManager(std::string_view) { return false; }

unsigned long long MonotonicMicroseconds() {
  return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
}

// A service's standard error leads nowhere on Windows; there is no journal stream.
bool StandardErrorIsJournal() { return false; }

// ---- Open files -------------------------------------------------------------------------------

// Handles, which files and sockets are, have no per-process limit worth raising.
TProcessStats ReadProcessStats() {
  TProcessStats stats;
  const HANDLE self = ::GetCurrentProcess();
  FILETIME created{}, ended{}, kernel{}, user{};
  const auto value = [](const FILETIME& ATime) {
    return static_cast<double>((static_cast<unsigned long long>(ATime.dwHighDateTime) << 32) |
                               ATime.dwLowDateTime);
  };
  if (::GetProcessTimes(self, &created, &ended, &kernel, &user)) {
    // FILETIME counts 100 ns steps since 1601; 11644473600 s lie between 1601 and 1970.
    stats.CPUSeconds = (value(kernel) + value(user)) / 1e7;
    stats.StartTime = value(created) / 1e7 - 11644473600.0;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (::K32GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                                sizeof memory)) {
    stats.ResidentBytes = static_cast<double>(memory.WorkingSetSize);
    // Some systems (Wine among them) leave it 0: then it is not told rather than told wrong.
    if (memory.PrivateUsage > 0) stats.VirtualBytes = static_cast<double>(memory.PrivateUsage);
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles) && handles > 0)
    stats.OpenFiles = static_cast<double>(handles);
  return stats;
}

long OpenFileLimit() { return -1; }
bool TryRaiseOpenFileLimit() { return true; }
long MaxOpenFileLimit() { return -1; }

// Without a limit there is no last descriptor to keep back.
void TSpareDescriptor::Take() {}
void TSpareDescriptor::Release() { FHandle = -1; }

std::vector<TFileUse> FilesOpenElsewhere(const std::vector<fs::path>& AFiles) {
  std::vector<TFileUse> uses;
  uses.reserve(AFiles.size());
  for (const fs::path& file : AFiles) {
    // Any handle of the file that another program holds, whatever it shares, refuses an open
    // that shares nothing.
    const THandle handle(::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.Valid()) {
      uses.push_back(fuNotOpen);
      continue;
    }
    switch (::GetLastError()) {
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION: uses.push_back(fuOpenElsewhere); break;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND: uses.push_back(fuNotOpen); break;
      default:  // not even readable to us: no way to tell
        uses.push_back(fuUnknown);
        break;
    }
  }
  return uses;
}

bool OpenFilesCanBeReplaced() { return false; }

void AppendToLogFile(const std::string& AFileName, std::string_view AText) {
  const std::wstring name = Wide(AFileName);
  // Writes of a handle that may only append go to the end of the file as one piece, whoever
  // else appends. Others may read, append and rotate the file meanwhile.
  constexpr DWORD kAccess = FILE_APPEND_DATA | SYNCHRONIZE;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Nothing is inherited from the folder, so the file stays as closed as this whatever the
  // folder allows.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          LogFileAccessList().c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    throw LastError("Cannot create " + AFileName);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};

  HANDLE opened = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SUCCESS;
  std::string what = "Cannot open " + AFileName;
  // The file may be created or removed by someone else between the two opens; a few rounds
  // settle that.
  for (int round = 0; round < 3; ++round) {
    opened = ::CreateFileW(name.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened != INVALID_HANDLE_VALUE) break;
    error = ::GetLastError();
    what = "Cannot open " + AFileName;
    if (error != ERROR_FILE_NOT_FOUND) break;
    opened = ::CreateFileW(name.c_str(), kAccess, kShare, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened != INVALID_HANDLE_VALUE) break;
    error = ::GetLastError();
    what = "Cannot create " + AFileName;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  ::LocalFree(descriptor);
  if (opened == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(error), std::system_category(), what);

  THandle file(opened);
  std::size_t done = 0;
  while (done < AText.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(AText.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.Get(), AText.data() + done, chunk, &written, nullptr) || written == 0)
      throw LastError("Cannot write " + AFileName);
    done += written;
  }
  if (!file.Close()) throw LastError("Cannot close " + AFileName);
}

namespace {

// Cuts off what follows the last "\n" of the file; the bytes cut, 0 when there was nothing to cut
// or it could not be read or cut (then it stays as it is).
std::uintmax_t CutAfterLastLineEnd(const std::string& AFileName) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(PathOf(AFileName), ec);
  if (ec || size == 0) return 0;
  std::ifstream in(PathOf(AFileName), std::ios::binary);
  if (!in) return 0;
  char buffer[4096];
  std::uintmax_t end = size;
  bool found = false;
  while (end > 0 && !found) {
    const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(end, sizeof buffer));
    const std::uintmax_t from = end - want;
    in.seekg(static_cast<std::streamoff>(from));
    if (!in.read(buffer, static_cast<std::streamsize>(want))) return 0;
    std::size_t i = want;
    while (i > 0 && buffer[i - 1] != '\n') --i;
    found = i > 0;
    end = from + i;
  }
  in.close();
  if (end == size) return 0;
  fs::resize_file(PathOf(AFileName), end, ec);
  return ec ? 0 : size - end;
}

}  // namespace

// Windows keeps no handle: one held open would make a move of the file fail, and a delete leave
// it pending until the handle is closed. So "opened anew" is the first append under a name.
void TAppendFile::Append(const std::string& AFileName, std::string_view AText,
                         std::uintmax_t* ASizeBefore, TFileEndRepair* ARepair) {
  const bool opened = AFileName != FFileName;
  if (opened) {
    const std::uintmax_t cut = CutAfterLastLineEnd(AFileName);
    if (ARepair != nullptr) ARepair->CutBytes = cut;
    FFileName = AFileName;
    FLeftAt = 0;
  }
  std::uintmax_t size = 0;
  if (ASizeBefore != nullptr) {
    std::error_code ec;
    size = fs::file_size(PathOf(AFileName), ec);
    if (ec) size = 0;
    *ASizeBefore = size;
    if (!opened && size < FLeftAt && ARepair != nullptr) {
      ARepair->Shortened = true;
      ARepair->Found = size;
      ARepair->Expected = FLeftAt;
    }
  }
  try {
    AppendToLogFile(AFileName, AText);
  } catch (...) {
    FFileName.clear();  // opened anew, and looked at anew, by the next append
    throw;
  }
  FLeftAt = ASizeBefore != nullptr ? size + AText.size() : 0;
}

void TAppendFile::Close() { FFileName.clear(); }

bool MayWrite(const fs::path& APath) {
  const DWORD attributes = ::GetFileAttributesW(APath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The read-only attribute keeps everyone from writing a file (not from adding to a folder).
  if (!folder && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
  // Asking for the right is what checks it against the access list; the handle does nothing.
  const THandle handle(
      ::CreateFileW(APath.c_str(), folder ? FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY : FILE_WRITE_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr));
  // A program that holds the file without sharing it blocks the open, not the right.
  return handle.Valid() || ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// Access lists grant rights to users and groups one by one, with inheritance and denials; there
// are no "others" bits to read, so nothing is claimed.
TOthersAccess OthersAccess(const fs::path&) { return {}; }

// ---- Ports -------------------------------------------------------------------------------------

bool ListenersReuseAddress() { return false; }

namespace {

// The process that listens on the port, from the system's table of TCP listeners with their
// owners, for one address family; 0 when nobody listens there.
template <typename TTable>
DWORD ListeningProcess(ULONG AFamily, unsigned short APort) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between asking for its size and reading it.
  for (int round = 0; round < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++round) {
    buffer.resize(size);
    result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AFamily,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (result != NO_ERROR) return 0;
  const TTable* table = reinterpret_cast<const TTable*>(buffer.data());
  // The port is in network byte order in the low 16 bits. Process 0, the idle process, owns no
  // socket: it stands for an owner the table does not tell (Wine names none).
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (::ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == APort &&
        table->table[i].dwOwningPid != 0)
      return table->table[i].dwOwningPid;
  return 0;
}

}  // namespace

TPortHolder FindPortHolder(unsigned short APort) {
  TPortHolder holder;
  DWORD process = ListeningProcess<MIB_TCPTABLE_OWNER_PID>(AF_INET, APort);
  if (process == 0) process = ListeningProcess<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, APort);
  if (process == 0) return holder;
  holder.Found = true;
  holder.ProcessID = static_cast<long>(process);
  // Another user's process may not tell its program to us; its number still names it.
  const THandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
  if (handle.Valid()) {
    std::wstring name(32768, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    if (::QueryFullProcessImageNameW(handle.Get(), 0, name.data(), &length)) {
      name.resize(length);
      holder.Program = fs::path(name);
    }
  }
  return holder;
}

// ---- Time -------------------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(int AYear, unsigned AMonth, unsigned ADay) {
  const int y = AYear - (AMonth <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (AMonth + (AMonth > 2 ? -3 : 9)) + 2) / 5 + ADay - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
}

// The local time of ATime by the system's time zone and its rules for that year, and the zone's
// standard offset then; the process's TZ variable, which the C library would read, plays no
// part.
bool LocalSystemTime(std::time_t ATime, SYSTEMTIME& ALocal, long& AStandardOffset) {
  constexpr long long kEpochDifference = 11644473600LL;  // 1601-01-01 to 1970-01-01, seconds
  const long long ticks = (static_cast<long long>(ATime) + kEpochDifference) * 10000000LL;
  if (ticks < 0) return false;
  FILETIME utcFile{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&utcFile, &utc)) return false;
  TIME_ZONE_INFORMATION zone{};
  if (!::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone)) return false;
  AStandardOffset = -(zone.Bias + zone.StandardBias) * 60L;
  return ::SystemTimeToTzSpecificLocalTime(&zone, &utc, &ALocal) != 0;
}

long long SecondsOf(const SYSTEMTIME& ATime) {
  return DaysFromCivil(ATime.wYear, ATime.wMonth, ATime.wDay) * 86400LL + ATime.wHour * 3600LL +
         ATime.wMinute * 60LL + ATime.wSecond;
}

}  // namespace

bool LocalTime(std::time_t ATime, std::tm& ALocal) {
  SYSTEMTIME local{};
  long standardOffset = 0;
  if (!LocalSystemTime(ATime, local, standardOffset)) return false;
  ALocal = std::tm{};
  ALocal.tm_year = local.wYear - 1900;
  ALocal.tm_mon = local.wMonth - 1;
  ALocal.tm_mday = local.wDay;
  ALocal.tm_hour = local.wHour;
  ALocal.tm_min = local.wMinute;
  ALocal.tm_sec = local.wSecond;
  ALocal.tm_wday = local.wDayOfWeek;
  ALocal.tm_yday = static_cast<int>(DaysFromCivil(local.wYear, local.wMonth, local.wDay) -
                                    DaysFromCivil(local.wYear, 1, 1));
  ALocal.tm_isdst = SecondsOf(local) - ATime != standardOffset ? 1 : 0;
  return true;
}

long UTCOffsetSeconds(std::time_t ATime) {
  SYSTEMTIME local{};
  long standardOffset = 0;
  if (!LocalSystemTime(ATime, local, standardOffset)) return 0;
  return static_cast<long>(SecondsOf(local) - static_cast<long long>(ATime));
}

}  // namespace ovix
