// The platform unit for Linux (and, where /proc and glibc are missing, the parts of it that any
// POSIX system offers).

#include "Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#if defined(__GLIBC__)
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace ovix {

namespace fs = std::filesystem;

// ---- The program ----------------------------------------------------------------------------

fs::path ProgramFile() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
}

// ---- Paths and the places of the program's files ----------------------------------------------

char PathDelimiter() { return '/'; }
bool IsPathDelimiter(char AChar) { return AChar == '/'; }
// File names are bytes here; the program's are UTF-8.
std::string PathText(const fs::path& APath) { return APath.string(); }
fs::path PathOf(std::string_view AText) { return fs::path(std::string(AText)); }

bool IsUsablePathText(std::string_view AText, std::string* AWhy) {
  // Any byte but NUL may be part of a name here; a NUL would end the name the system sees early.
  if (AText.find('\0') == std::string_view::npos) return true;
  if (AWhy != nullptr) *AWhy = "it holds a NUL byte";
  return false;
}

std::string SystemCodePageToUTF8(std::string_view AText) { return std::string(AText); }
std::string SystemCodePageName() { return {}; }

std::string DefaultLogFolder() { return "/var/log/quellab/ovix-public-api/"; }
std::string DefaultDataFolder() { return "/srv/IncubexData/"; }

std::vector<std::string> FontSearchList() {
  return {
      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
      "/usr/share/fonts/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
      "/usr/share/fonts/TTF/DejaVuSans.ttf",
      "/usr/local/share/fonts/DejaVuSans-Bold.ttf",
      "/usr/local/share/fonts/DejaVuSans.ttf",
  };
}

std::string FontInstallHint() { return "install fonts-dejavu-core"; }

// ---- Stop requests and broken connections -----------------------------------------------------

namespace {

// The loop and handler of the requests of one kind (stop, reload) that exist, for the requests
// from within the program; one object of each kind at a time.
class TRequestSlot {
 public:
  void Set(boost::asio::io_context& ALoop, const std::function<void()>* AHandler) {
    const std::lock_guard<std::mutex> guard(FLock);
    FLoop = &ALoop;
    FHandler = AHandler;
  }
  void Clear(const std::function<void()>* AHandler) {
    const std::lock_guard<std::mutex> guard(FLock);
    if (FHandler != AHandler) return;
    FLoop = nullptr;
    FHandler = nullptr;
  }
  // Served on the loop as a signal is; the handler is looked up again there, since the object
  // may have gone in between.
  void Post() {
    const std::lock_guard<std::mutex> guard(FLock);
    if (FLoop == nullptr) return;
    boost::asio::post(*FLoop, [this] {
      std::function<void()> handler;
      {
        const std::lock_guard<std::mutex> inner(FLock);
        if (FHandler != nullptr) handler = *FHandler;
      }
      if (handler) handler();
    });
  }

 private:
  std::mutex FLock;
  boost::asio::io_context* FLoop = nullptr;
  const std::function<void()>* FHandler = nullptr;
};

TRequestSlot GStopSlot;
TRequestSlot GReloadSlot;

// Runs AOnSignal for each of the signals as it comes, until the object goes away.
struct TSignalRequests {
  template <typename... TSignals>
  TSignalRequests(boost::asio::io_context& ALoop, std::function<void()> AOnSignal,
                  TSignals... ASignals)
      : Signals(ALoop, ASignals...), OnSignal(std::move(AOnSignal)) {
    Wait();
  }

  void Wait() {
    Signals.async_wait([this](const boost::system::error_code& AError, int) {
      if (AError) return;  // cancelled: the object is going away
      OnSignal();
      Wait();
    });
  }

  boost::asio::signal_set Signals;
  std::function<void()> OnSignal;
};

}  // namespace

struct TStopRequests::TImpl : TSignalRequests {
  TImpl(boost::asio::io_context& ALoop, std::function<void()> AOnStop)
      : TSignalRequests(ALoop, std::move(AOnStop), SIGINT, SIGTERM) {}
};

TStopRequests::TStopRequests(boost::asio::io_context& ALoop, std::function<void()> AOnStop)
    : FImpl(std::make_unique<TImpl>(ALoop, std::move(AOnStop))) {
  GStopSlot.Set(ALoop, &FImpl->OnSignal);
}

TStopRequests::~TStopRequests() { GStopSlot.Clear(&FImpl->OnSignal); }

void RequestStop() { GStopSlot.Post(); }

struct TReloadRequests::TImpl : TSignalRequests {
  TImpl(boost::asio::io_context& ALoop, std::function<void()> AOnReload)
      : TSignalRequests(ALoop, std::move(AOnReload), SIGHUP) {}
};

TReloadRequests::TReloadRequests(boost::asio::io_context& ALoop, std::function<void()> AOnReload)
    : FImpl(std::make_unique<TImpl>(ALoop, std::move(AOnReload))) {
  GReloadSlot.Set(ALoop, &FImpl->OnSignal);
}

TReloadRequests::~TReloadRequests() { GReloadSlot.Clear(&FImpl->OnSignal); }

void RequestReload() { GReloadSlot.Post(); }

void IgnoreBrokenConnections() { std::signal(SIGPIPE, SIG_IGN); }

// ---- The service manager ------------------------------------------------------------------------

// The notify protocol needs no library: one datagram on the AF_UNIX socket that NOTIFY_SOCKET
// names, a path or, after "@", an abstract name.
bool NotifyServiceManager(std::string_view AState) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = ::sendto(fd, AState.data(), AState.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
  ::close(fd);
  return sent == static_cast<ssize_t>(AState.size());
}

unsigned long long MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
         static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
}

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // Standard error may have been passed on to something else since the service manager set it.
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

// ---- Open files -------------------------------------------------------------------------------

TProcessStats ReadProcessStats() {
  TProcessStats stats;
  std::FILE* file = std::fopen("/proc/self/stat", "r");
  if (!file) return stats;
  char text[1024];
  const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[size] = '\0';
  // The command name in parentheses may hold spaces; the fields counted here follow its ")".
  const char* rest = std::strrchr(text, ')');
  unsigned long long utime = 0, stime = 0, start = 0, vsize = 0;
  long long rss = 0;
  if (!rest || std::sscanf(rest + 1,
                           " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d"
                           " %*d %*d %llu %llu %lld",
                           &utime, &stime, &start, &vsize, &rss) != 5)
    return stats;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  stats.CPUSeconds = static_cast<double>(utime + stime) / ticks;
  stats.VirtualBytes = static_cast<double>(vsize);
  stats.ResidentBytes = static_cast<double>(rss) * pageSize;
  // The start is counted in ticks since boot. The boot's own time comes from the clocks rather
  // than /proc/stat, which a service sandboxed to its own processes' part of /proc cannot read.
  timespec sinceBoot{}, wall{};
  if (::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) == 0 &&
      ::clock_gettime(CLOCK_REALTIME, &wall) == 0) {
    const auto seconds = [](const timespec& ATime) {
      return static_cast<double>(ATime.tv_sec) + static_cast<double>(ATime.tv_nsec) / 1e9;
    };
    stats.StartTime = seconds(wall) - seconds(sinceBoot) + static_cast<double>(start) / ticks;
  }
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    long count = 0;
    while (const dirent* entry = ::readdir(folder))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(folder);
    stats.OpenFiles = static_cast<double>(count - 1);  // the folder's own descriptor
  }
  return stats;
}

long OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(limit.rlim_cur);
}

bool TryRaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

long MaxOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return -1;
  return static_cast<long>(limit.rlim_max);
}

void TSpareDescriptor::Take() {
  if (FHandle < 0) FHandle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TSpareDescriptor::Release() {
  if (FHandle >= 0) ::close(static_cast<int>(FHandle));
  FHandle = -1;
}

std::vector<TFileUse> FilesOpenElsewhere(const std::vector<fs::path>& AFiles) {
  std::vector<TFileUse> uses(AFiles.size(), fuNotOpen);
  // A file is known by its device and inode, as the descriptors of other processes name it
  // whatever path (link, bind mount, another mount namespace) they opened it by.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::size_t>> wanted;
  for (std::size_t i = 0; i < AFiles.size(); ++i) {
    struct stat st {};
    if (::stat(AFiles[i].c_str(), &st) == 0) wanted[{st.st_dev, st.st_ino}].push_back(i);
  }
  if (wanted.empty()) return uses;

  bool sawEveryProcess = true;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) {
    sawEveryProcess = false;
  } else {
    const std::string self = std::to_string(::getpid());
    while (const dirent* process = ::readdir(processes)) {
      const std::string pid = process->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
        continue;
      const std::string folder = "/proc/" + pid + "/fd";
      DIR* descriptors = ::opendir(folder.c_str());
      if (descriptors == nullptr) {
        // A process that ended meanwhile holds nothing; one of another user hides its files.
        if (errno != ENOENT) sawEveryProcess = false;
        continue;
      }
      while (const dirent* descriptor = ::readdir(descriptors)) {
        if (descriptor->d_name[0] == '.') continue;
        struct stat st {};
        // Follows the link to the open file itself.
        if (::fstatat(::dirfd(descriptors), descriptor->d_name, &st, 0) != 0) continue;
        const auto match = wanted.find({st.st_dev, st.st_ino});
        if (match == wanted.end()) continue;
        for (std::size_t i : match->second) uses[i] = fuOpenElsewhere;
      }
      ::closedir(descriptors);
    }
    ::closedir(processes);
  }
  if (!sawEveryProcess)
    for (const auto& [file, indexes] : wanted)
      for (std::size_t i : indexes)
        if (uses[i] == fuNotOpen) uses[i] = fuUnknown;
  return uses;
}

bool OpenFilesCanBeReplaced() { return true; }

namespace {

// Opens the file for writing (AFlags: O_APPEND or 0), or creates it with mode 0640. AAccess:
// O_WRONLY, or O_RDWR for a writer that reads the end of its file first.
int OpenForWriting(const std::string& AFileName, int AFlags, int AAccess = O_WRONLY) {
  constexpr mode_t kMode = 0640;
  // The file may be created or removed by someone else between the two opens; a few rounds
  // settle that.
  for (int round = 0; round < 3; ++round) {
    int fd = ::open(AFileName.c_str(), AAccess | AFlags | O_CLOEXEC);
    if (fd >= 0) return fd;
    // A file we may write but not read is still written, only not repaired.
    if (errno == EACCES && AAccess != O_WRONLY) {
      fd = ::open(AFileName.c_str(), O_WRONLY | AFlags | O_CLOEXEC);
      if (fd >= 0) return fd;
    }
    if (errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "Cannot open " + AFileName);
    fd = ::open(AFileName.c_str(), AAccess | AFlags | O_CREAT | O_EXCL | O_CLOEXEC, kMode);
    if (fd >= 0) {
      // The mask can only have taken permissions away, so a failure here leaves the file
      // stricter than asked, never more open.
      (void)::fchmod(fd, kMode);
      return fd;
    }
    if (errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "Cannot create " + AFileName);
  }
  throw std::system_error(EAGAIN, std::generic_category(), "Cannot open " + AFileName);
}

int OpenForAppend(const std::string& AFileName) { return OpenForWriting(AFileName, O_APPEND); }

// Cuts off what follows the last "\n" of the file of ASize bytes; ASize becomes the size after
// the cut, ACut what it took. Reads backwards, so a long file costs only its last line. 0 or the
// error number (EBADF when the descriptor may not read: nothing is cut then).
int CutAfterLastLineEnd(int AFd, std::uintmax_t& ASize, std::uintmax_t& ACut) {
  ACut = 0;
  char buffer[4096];
  std::uintmax_t end = ASize;  // the file is kept up to here
  bool found = false;
  while (end > 0 && !found) {
    const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(end, sizeof buffer));
    const std::uintmax_t from = end - want;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(AFd, buffer + got, want - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;  // shorter than it was a moment ago: leave it
      got += static_cast<std::size_t>(n);
    }
    std::size_t i = want;
    while (i > 0 && buffer[i - 1] != '\n') --i;
    found = i > 0;
    end = from + i;
  }
  if (end == ASize) return 0;
  if (::ftruncate(AFd, static_cast<off_t>(end)) != 0) return errno;
  ACut = ASize - end;
  ASize = end;
  return 0;
}

// OpenForWriting, and what the file is and how long.
int OpenAndLook(const std::string& AFileName, int AFlags, struct stat& AHeld,
                int AAccess = O_WRONLY) {
  const int fd = OpenForWriting(AFileName, AFlags, AAccess);
  if (::fstat(fd, &AHeld) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Cannot open " + AFileName);
  }
  return fd;
}

// Returns 0 or the error number.
int WriteAll(int AFd, std::string_view AText) {
  std::size_t done = 0;
  while (done < AText.size()) {
    const ssize_t n = ::write(AFd, AText.data() + done, AText.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void AppendToLogFile(const std::string& AFileName, std::string_view AText) {
  const int fd = OpenForAppend(AFileName);
  if (const int error = WriteAll(fd, AText)) {
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Cannot write " + AFileName);
  }
  if (::close(fd) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot close " + AFileName);
}

void TAppendFile::Append(const std::string& AFileName, std::string_view AText,
                         std::uintmax_t* ASizeBefore, TFileEndRepair* ARepair) {
  struct stat named {};
  // One look at the name tells whether it still leads to the file held; an open and a close
  // would cost several times more on every append.
  if (FDescriptor >= 0 && (AFileName != FFileName || ::stat(AFileName.c_str(), &named) != 0 ||
                           static_cast<std::uintmax_t>(named.st_dev) != FDevice ||
                           static_cast<std::uintmax_t>(named.st_ino) != FInode))
    Close();
  std::uintmax_t size = static_cast<std::uintmax_t>(named.st_size);
  if (FDescriptor < 0) {
    FDescriptor = OpenAndLook(AFileName, O_APPEND, named, O_RDWR);
    FFileName = AFileName;
    FDevice = static_cast<std::uintmax_t>(named.st_dev);
    FInode = static_cast<std::uintmax_t>(named.st_ino);
    size = static_cast<std::uintmax_t>(named.st_size);
    std::uintmax_t cut = 0;
    // A cut that fails leaves the file as it is: the text is appended all the same.
    if (CutAfterLastLineEnd(FDescriptor, size, cut) == 0 && ARepair != nullptr)
      ARepair->CutBytes = cut;
  } else if (size < FLeftAt && ARepair != nullptr) {
    // Other writers can only have made it longer; appends go to the real end whatever it is.
    ARepair->Shortened = true;
    ARepair->Found = size;
    ARepair->Expected = FLeftAt;
  }
  if (ASizeBefore != nullptr) *ASizeBefore = size;
  if (const int error = WriteAll(FDescriptor, AText)) {
    Close();
    throw std::system_error(error, std::generic_category(), "Cannot write " + AFileName);
  }
  FLeftAt = size + AText.size();
}

void TAppendFile::Close() {
  if (FDescriptor < 0) return;
  ::close(FDescriptor);
  FDescriptor = -1;
  FFileName.clear();
}

void TPositionalFile::Open(const std::string& AFileName) {
  Close();
  struct stat held {};
  FDescriptor = OpenAndLook(AFileName, 0, held, O_RDWR);
  FFileName = AFileName;
  FDevice = static_cast<std::uintmax_t>(held.st_dev);
  FInode = static_cast<std::uintmax_t>(held.st_ino);
  FSizeAtOpen = static_cast<std::uintmax_t>(held.st_size);
  FCutAtOpen = 0;
  // A cut that fails leaves the file as it is; its owner sees how it ends.
  std::uintmax_t size = FSizeAtOpen, cut = 0;
  if (CutAfterLastLineEnd(FDescriptor, size, cut) == 0) {
    FSizeAtOpen = size;
    FCutAtOpen = cut;
  }
}

void TPositionalFile::Close() {
  if (FDescriptor < 0) return;
  ::close(FDescriptor);
  FDescriptor = -1;
  FFileName.clear();
}

bool TPositionalFile::NameLeadsHere() const {
  TIdentity named;
  return FDescriptor >= 0 && IdentityOf(FFileName, named) && Is(named);
}

bool TPositionalFile::IdentityOf(const std::string& AFileName, TIdentity& AIdentity) {
  struct stat named {};
  if (::stat(AFileName.c_str(), &named) != 0) return false;
  AIdentity = {static_cast<std::uintmax_t>(named.st_dev), static_cast<std::uintmax_t>(named.st_ino),
               static_cast<std::uintmax_t>(named.st_size)};
  return true;
}

int TPositionalFile::WriteAt(std::string_view AText, std::uintmax_t AOffset) const {
  std::size_t done = 0;
  while (done < AText.size()) {
    const ssize_t n = ::pwrite(FDescriptor, AText.data() + done, AText.size() - done,
                               static_cast<off_t>(AOffset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int TPositionalFile::Truncate(std::uintmax_t ASize) const {
  return ::ftruncate(FDescriptor, static_cast<off_t>(ASize)) == 0 ? 0 : errno;
}

int TPositionalFile::Size(std::uintmax_t& ASize) const {
  struct stat held {};
  if (::fstat(FDescriptor, &held) != 0) return errno;
  ASize = static_cast<std::uintmax_t>(held.st_size);
  return 0;
}

int TPositionalFile::CutToLastLineEnd(std::uintmax_t& ASize, std::uintmax_t& ACut) const {
  ACut = 0;
  if (const int error = Size(ASize)) return error;
  return CutAfterLastLineEnd(FDescriptor, ASize, ACut);
}

bool MayWrite(const fs::path& APath) {
  std::error_code ec;
  const bool folder = fs::is_directory(APath, ec);
  return ::access(APath.c_str(), folder ? (W_OK | X_OK) : W_OK) == 0;
}

TOthersAccess OthersAccess(const fs::path& APath) {
  TOthersAccess access;
  struct stat status {};
  if (::stat(APath.c_str(), &status) != 0) return access;
  access.Checked = true;
  access.Mode = static_cast<unsigned>(status.st_mode) & 07777;
  access.Read = (status.st_mode & S_IROTH) != 0;
  access.Write = (status.st_mode & S_IWOTH) != 0;
  return access;
}

// ---- Ports -------------------------------------------------------------------------------------

bool ListenersReuseAddress() { return true; }

namespace {

// The inodes of the sockets listening on the port, from the kernel's tables of IPv4 and IPv6
// sockets: "sl local_address rem_address st ... inode" with the address as hex "ADDR:PORT" and
// state 0A for LISTEN.
std::vector<std::string> ListeningSocketInodes(unsigned short APort) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* file = std::fopen(table, "r");
    if (file == nullptr) continue;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, file) != nullptr) {
      if (std::exchange(header, false)) continue;
      char local[128], remote[128], state[8];
      unsigned long inode = 0;
      if (std::sscanf(line, "%*s %127s %127s %7s %*s %*s %*s %*s %*s %lu", local, remote, state,
                      &inode) != 4)
        continue;
      const char* colon = std::strrchr(local, ':');
      if (colon == nullptr || std::strcmp(state, "0A") != 0 || inode == 0) continue;
      if (std::strtoul(colon + 1, nullptr, 16) == APort) inodes.push_back(std::to_string(inode));
    }
    std::fclose(file);
  }
  return inodes;
}

}  // namespace

TPortHolder FindPortHolder(unsigned short APort) {
  TPortHolder holder;
  const std::vector<std::string> inodes = ListeningSocketInodes(APort);
  if (inodes.empty()) return holder;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return holder;
  while (!holder.Found) {
    const dirent* process = ::readdir(processes);
    if (process == nullptr) break;
    const std::string pid = process->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (descriptors == nullptr) continue;  // ended meanwhile, or another user's
    while (const dirent* descriptor = ::readdir(descriptors)) {
      char target[64];
      const ssize_t n =
          ::readlinkat(::dirfd(descriptors), descriptor->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      for (const std::string& inode : inodes)
        holder.Found = holder.Found || std::string(target) == "socket:[" + inode + "]";
      if (holder.Found) break;
    }
    ::closedir(descriptors);
    if (holder.Found) {
      holder.ProcessID = std::stol(pid);
      std::error_code ec;
      holder.Program = fs::read_symlink("/proc/" + pid + "/exe", ec);
    }
  }
  ::closedir(processes);
  return holder;
}

// ---- Time -------------------------------------------------------------------------------------

bool LocalTime(std::time_t ATime, std::tm& ALocal) {
  return ::localtime_r(&ATime, &ALocal) != nullptr;
}

long UTCOffsetSeconds(std::time_t ATime) {
  std::tm local{};
  if (::localtime_r(&ATime, &local) == nullptr) return 0;
  return static_cast<long>(local.tm_gmtoff);
}

}  // namespace ovix
