#pragma once

// Every call that only one operating system has, each behind a contract of its own. The rest of
// the code uses the C++ standard library and the product's libraries only, so a build for another
// system replaces the implementation file (PlatformPosix.cpp, PlatformWindows.cpp) and nothing
// else. Nothing in this header may name a type of one system.
//
// Texts that name files are UTF-8 on every system.
//
// All functions may be called from any thread unless their contract says otherwise.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace ovix {

// ---- The program ----------------------------------------------------------------------------

// The absolute name of the running program's file; empty when the system does not tell.
std::filesystem::path ProgramFile();

// ---- Paths and the places of the program's files ----------------------------------------------

// The delimiter this system writes between the folders of a path.
char PathDelimiter();
// Whether AChar ends a folder name in a path of this system (Windows takes "/" as well as "\").
bool IsPathDelimiter(char AChar);
// The UTF-8 text of APath, and the path of a UTF-8 text.
std::string PathText(const std::filesystem::path& APath);
std::filesystem::path PathOf(std::string_view AText);
// Whether a text can name a file on this system at all; AWhy, when given, receives what is wrong
// with it. No system takes a NUL byte; Windows takes no control character, none of < > " | ? *,
// and ":" only after a drive letter.
bool IsUsablePathText(std::string_view AText, std::string* AWhy = nullptr);
// Text of the system's legacy code page (Windows: the ANSI code page, as Notepad saves "ANSI"
// files) as UTF-8. Elsewhere file texts have no code page of their own: the bytes are kept.
std::string SystemCodePageToUTF8(std::string_view AText);
// The name of that code page for reports ("ANSI code page 1252"); empty where there is none.
std::string SystemCodePageName();

// Where the general log and the folder of the audit files go when the configuration names no
// other place; ends with the delimiter.
std::string DefaultLogFolder();
// The installation's data folder when the configuration names none; ends with the delimiter.
std::string DefaultDataFolder();
// The font files the image overlay may draw with, best first, and what the operator can do when
// none of them is there.
std::vector<std::string> FontSearchList();
std::string FontInstallHint();

// ---- Stop requests and broken connections -----------------------------------------------------

// While it exists, each request of the operator or the service manager to stop the program
// (SIGINT and SIGTERM; on Windows Ctrl+C, Ctrl+Break, closing the console, logging off and shutting
// down, and RequestStop) runs AOnStop on the thread that runs ALoop. Requests that come while
// ALoop is not running wait for it. Construct and destroy it on the thread that runs ALoop; at
// most one exists at a time. Where the system ends the process as soon as the request has been
// answered (closing a Windows console), the request is held until the object is destroyed, so
// the program can stop in order first.
class TStopRequests {
 public:
  TStopRequests(boost::asio::io_context& ALoop, std::function<void()> AOnStop);
  ~TStopRequests();
  TStopRequests(const TStopRequests&) = delete;
  TStopRequests& operator=(const TStopRequests&) = delete;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// A stop request from within the program (the Windows service manager's stop reaches the program
// this way): served as a signal would be by the TStopRequests that exists, ignored while none does.
void RequestStop();

// While it exists, each request of the operator or the service manager to reload (SIGHUP; on
// Windows, which has no such signal, RequestReload only) runs AOnReload on the thread that runs
// ALoop, instead of ending the program. Construct and destroy it on the thread that runs ALoop;
// at most one exists at a time.
class TReloadRequests {
 public:
  TReloadRequests(boost::asio::io_context& ALoop, std::function<void()> AOnReload);
  ~TReloadRequests();
  TReloadRequests(const TReloadRequests&) = delete;
  TReloadRequests& operator=(const TReloadRequests&) = delete;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// A reload request from within the program (the Windows service manager's "paramchange" control
// reaches the program this way): served as SIGHUP would be by the TReloadRequests that exists,
// ignored while none does.
void RequestReload();

// From now on, a write to a connection whose peer has gone away fails with an error instead of
// ending the process.
void IgnoreBrokenConnections();

// ---- The service manager ------------------------------------------------------------------------

// Tells the service manager that started the program (systemd's notify socket, named by
// NOTIFY_SOCKET) about a change of state: lines like "READY=1", "RELOADING=1", "STOPPING=1",
// "STATUS=..." separated by "\n". False when no service manager listens or the message could not
// be sent; the program goes on either way. Windows has no such socket (its service manager hears
// the service's state from the service's own entry point): always false there.
bool NotifyServiceManager(std::string_view AState);
// The service manager's monotonic clock in microseconds, as "RELOADING=1" wants it beside it.
unsigned long long MonotonicMicroseconds();
// Whether standard error is the stream of the system journal (systemd's JOURNAL_STREAM names
// its device and inode), so that lines written there may carry a "<N>" priority prefix. Always
// false on Windows, which has no journal stream.
bool StandardErrorIsJournal();

// ---- The process as a monitor sees it --------------------------------------------------------

// What the metrics report of the running process; a negative value is one the system does not
// tell (and is left out).
struct TProcessStats {
  double CPUSeconds = -1;     // user and system time spent so far
  double ResidentBytes = -1;  // memory in RAM (Windows: the working set)
  double VirtualBytes = -1;   // address space in use (Windows: the private bytes)
  double OpenFiles = -1;      // descriptors open (Windows: handles)
  double StartTime = -1;      // when the process started, in seconds since 1970 (UTC)
};
TProcessStats ReadProcessStats();

// ---- Open files -------------------------------------------------------------------------------

// The most files and sockets this process may hold open at once; -1 when there is no such limit
// (or it cannot be read). Windows has none for the handles the program uses.
long OpenFileLimit();
// Raises the limit that OpenFileLimit reports as far as this process may; false when the system
// refused a raise that was due.
bool TryRaiseOpenFileLimit();

// The hard limit of open files, the most TryRaiseOpenFileLimit can reach; -1 when there is no
// such limit (or it cannot be read).
long MaxOpenFileLimit();

// One descriptor held back for the moment when all the others are in use: then nothing can be
// opened, not even the log file that would say so. Release gives it up for one file or socket;
// Take holds one again (quietly nothing while none is free). Where the system sets no limit of
// open files, neither does anything. Not thread-safe: one thread owns it.
class TSpareDescriptor {
 public:
  TSpareDescriptor() = default;
  ~TSpareDescriptor() { Release(); }
  TSpareDescriptor(const TSpareDescriptor&) = delete;
  TSpareDescriptor& operator=(const TSpareDescriptor&) = delete;

  void Take();
  void Release();

 private:
  long FHandle = -1;
};

// Whether other processes hold a file open, as the restore must know before it replaces a file.
enum TFileUse : int {
  fuNotOpen = 0,        // no other process has it open (or the file does not exist)
  fuOpenElsewhere = 1,  // another process has it open
  fuUnknown = 2,        // the system did not let every process be looked at
};
// One answer per file, in the order given. Costs one pass over the processes of the system for
// the whole list, so ask for all files at once. On Windows a file counts as open elsewhere when it
// cannot be opened without sharing; this process's own handles count there too, so close them
// first.
std::vector<TFileUse> FilesOpenElsewhere(const std::vector<std::filesystem::path>& AFiles);

// Whether a file that another program holds open can be replaced by renaming a new one over it
// (POSIX systems: yes, the holder goes on with the old file; Windows: no, the rename fails for as
// long as anybody has the file open, without sharing its removal).
bool OpenFilesCanBeReplaced();

// Appends AText to the file with a single write, so that lines of other writers cannot land
// inside it. A file that does not exist is created readable and writable by its owner and
// readable by the owner's group only (mode 0640), whatever the process's file creation mask says;
// on Windows its access list is not inherited and grants full access to its owner and the system,
// reading to the administrators. An existing file keeps its permissions. Throws
// std::system_error when the file cannot be opened or written.
void AppendToLogFile(const std::string& AFileName, std::string_view AText);

// What a writer of lines found at the end of its file before it appended.
struct TFileEndRepair {
  // The file ended inside a line (a write cut off by a crash, or text added without a line end):
  // that many bytes after its last line end were cut off before anything was appended.
  std::uintmax_t CutBytes = 0;
  // The file was shorter than this writer had left it (emptied or cut by another program): it
  // was Found bytes long where Expected had been written; what follows goes at its real end.
  bool Shortened = false;
  std::uintmax_t Found = 0, Expected = 0;
};

// AppendToLogFile for a writer that appends often: the file stays open between appends, and is
// opened again whenever the name no longer leads to the file held (moved, deleted, replaced) or
// another name is given, so the file can still be moved or deleted while the server runs and the
// next append creates it again. An append that fails closes the file; the next one opens it
// anew. On Windows every append opens and closes the file, as AppendToLogFile does.
//
// A file of lines: whenever it is opened anew (on Windows: at the first append under a name), a
// last line without its line end ("\n") is cut off before the text is appended, so a line cut
// off by a crash does not swallow the next one.
//
// Not thread-safe: its owner serializes the appends.
class TAppendFile {
 public:
  TAppendFile() = default;
  ~TAppendFile() { Close(); }
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // As AppendToLogFile. ASizeBefore, when given, receives the size the file had just before the
  // write. On POSIX systems it is left as it is when the file could not be opened, so nothing
  // was written; on Windows it is the size seen before the attempt (0 for a missing file).
  // ARepair, when given, receives what was found at the end of the file. A shorter file is
  // noticed on POSIX systems at every append, on Windows only when ASizeBefore is asked for.
  void Append(const std::string& AFileName, std::string_view AText,
              std::uintmax_t* ASizeBefore = nullptr, TFileEndRepair* ARepair = nullptr);
  void Close();

 private:
  int FDescriptor = -1;
  std::string FFileName;
  std::uintmax_t FDevice = 0;
  std::uintmax_t FInode = 0;
  std::uintmax_t FLeftAt = 0;  // the least size the file has after this writer's last append
};

#ifndef _WIN32
// A file that several threads write at once, each at offsets of its own that its owner handed
// out, so that no write waits for another (POSIX systems only). Created as AppendToLogFile
// creates files (0640).
//
// Opening cuts off a last line without its line end, as TAppendFile does.
//
// Thread safety: WriteAt may run on many threads at once, for ranges that do not overlap; Open,
// Close, Truncate, CutToLastLineEnd and Size only while no WriteAt runs.
class TPositionalFile {
 public:
  TPositionalFile() = default;
  ~TPositionalFile() { Close(); }
  TPositionalFile(const TPositionalFile&) = delete;
  TPositionalFile& operator=(const TPositionalFile&) = delete;

  // Opens or creates the file; throws std::system_error.
  void Open(const std::string& AFileName);
  void Close();
  bool IsOpen() const { return FDescriptor >= 0; }
  const std::string& FileName() const { return FFileName; }
  // The size after the cut, and the bytes the cut took.
  std::uintmax_t SizeAtOpen() const { return FSizeAtOpen; }
  std::uintmax_t CutAtOpen() const { return FCutAtOpen; }
  // Whether the name still leads to the open file (not moved, deleted or replaced).
  bool NameLeadsHere() const;
  // Which file a name leads to, looked up beforehand (false: to none), and whether that is the
  // open file.
  struct TIdentity {
    std::uintmax_t Device = 0;
    std::uintmax_t Inode = 0;
    std::uintmax_t Size = 0;  // as seen then; not part of the identity
  };
  static bool IdentityOf(const std::string& AFileName, TIdentity& AIdentity);
  bool Is(const TIdentity& AIdentity) const {
    return FDescriptor >= 0 && AIdentity.Device == FDevice && AIdentity.Inode == FInode;
  }
  // 0 or the error number.
  int WriteAt(std::string_view AText, std::uintmax_t AOffset) const;
  int Truncate(std::uintmax_t ASize) const;
  // The size of the file now; 0 or the error number.
  int Size(std::uintmax_t& ASize) const;
  // Cuts off what follows the last line end, if anything; ASize receives the size after it,
  // ACut what was cut. 0 or the error number.
  int CutToLastLineEnd(std::uintmax_t& ASize, std::uintmax_t& ACut) const;

 private:
  int FDescriptor = -1;
  std::string FFileName;
  std::uintmax_t FDevice = 0;
  std::uintmax_t FInode = 0;
  std::uintmax_t FSizeAtOpen = 0;
  std::uintmax_t FCutAtOpen = 0;
};
#endif

// True when the user running this process may change the file, or create and remove files in the
// folder; false as well when the path does not exist.
bool MayWrite(const std::filesystem::path& APath);

// What users other than the owner and the owner's group may do with a file or folder: POSIX's
// "others" bits, links followed. Checked is false where the system says nothing that simple
// (Windows, whose access lists are not judged here) and when the path cannot be examined.
struct TOthersAccess {
  bool Checked = false;
  bool Read = false;
  bool Write = false;
  unsigned Mode = 0;  // the permission bits, as chmod takes them (0640)
};
TOthersAccess OthersAccess(const std::filesystem::path& APath);

// ---- Ports -------------------------------------------------------------------------------------

// Whether a listening socket sets address reuse (SO_REUSEADDR) before it binds. POSIX systems
// need it, or the connections of the last run in TIME_WAIT keep a restart from binding its port.
// Windows binds past those without it, and there reuse would let the socket bind a port that
// another program (or a running copy of the server) listens on, instead of failing.
bool ListenersReuseAddress();

// Who listens on a local TCP port, as far as the system lets this process find out.
struct TPortHolder {
  bool Found = false;  // a process with a listening socket on the port was seen
  long ProcessID = 0;
  std::filesystem::path Program;  // that process's program file; may be empty
};
// Costs a pass over the processes of the system (on Windows: over the system's table of TCP
// listeners). Not Found when nobody listens there or when the listening process may not be
// looked at (another user's, without the rights to see it); on Windows the process number is
// always known, its program file may be empty.
TPortHolder FindPortHolder(unsigned short APort);

// ---- Time -------------------------------------------------------------------------------------

// The local calendar time of ATime; false when the system cannot convert it.
bool LocalTime(std::time_t ATime, std::tm& ALocal);
// The seconds that local time is ahead of UTC at ATime (negative west of Greenwich), summer time
// included; 0 when the system cannot tell.
long UTCOffsetSeconds(std::time_t ATime);

}  // namespace ovix
