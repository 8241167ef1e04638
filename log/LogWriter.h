#pragma once

// TLog appends time-stamped, coded lines to one text file:
//     2021/03/15 14:05:09.123 : ERROR   : 130 : Invalid password
// The file may be moved or deleted while the server runs: it stays open between entries only for
// as long as its name still leads to it (TAppendFile), and the next entry creates it again. A
// file it creates is readable by its owner's group and nobody else (0640), since requests and
// audit entries name patients. A write that fails is tried three times in all, 10 ms apart; then
// the entry is dropped (or, with EnableExceptions, the failure is thrown to the caller).
//
// Thread safety: every method may be called from any thread. One recursive lock (Lock())
// serializes the writes and the OnLog listener, which runs inside it on the writing thread;
// OnAfterLog runs after the lock is released. The level is read before the lock, so a line is
// written or not by the level its caller saw.
//
// Every lost entry is reported to TrailHealth under the trail the writer is set to (the general
// log unless SetTrail says otherwise), so a file that cannot be written shows on standard error.
//
// CR and LF inside a message are written as the two characters "\r" and "\n": outside input
// must not be able to start a line of its own. Every other control character but tab is written
// as "\x" and its code in hex ("\x1b"), so that whoever runs tail on the file does not get a
// client's terminal escapes. Several lines of one entry are written on purpose
// with LogErrorWithStrings, one list item per line.
//
// No line is longer than MaxLineBytes: a longer one is cut there and ends with an ellipsis, so
// that no caller, and no input a caller passes on, can make one entry fill the disk.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DateTime.h"
#include "Platform.h"
#include "TrailHealth.h"

namespace ovix {

enum TLogLevel : int {
  llError = 0,
  llWarning = 1,
  llInfo = 2,
  llDebug = 3,
  llVerbose = 4,
};

// Receives one written line (time stamp + " : " + body), without any extra lines.
using TLogEvent = std::function<void(const std::string& AString)>;

class TLog {
 public:
  TLog();
  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  // ATimestamp below 1.0 (the default 0 included) stands for the current local time.
  void LogError(int ACode, const std::string& AMessage, TDateTime ATimestamp = 0);
  // The header line, then each string on a line of its own, then one empty line. Only the header
  // reaches OnLog and OnAfterLog.
  void LogErrorWithStrings(int ACode, const std::string& AMessage,
                           const std::vector<std::string>& AStrings, TDateTime ATimestamp = 0);
  void LogWarning(int ACode, const std::string& AMessage, TDateTime ATimestamp = 0);
  void LogInfo(int ACode, const std::string& AMessage, TDateTime ATimestamp = 0);
  void LogDebug(int ACode, const std::string& AMessage, TDateTime ATimestamp = 0);
  void LogVerbose(int ACode, const std::string& AMessage, TDateTime ATimestamp = 0);
  void LogException(const std::string& AMessage, const std::exception& AException,
                    TDateTime ATimestamp = 0);
  // "EXCEPTION: " + message, and the exception message on the next line.
  void LogExceptionMessage(const std::string& AMessage, const std::string& AExceptionMessage,
                           TDateTime ATimestamp = 0);
  // The category padded into the ten-character field "        : " ("AUDIT   : ").
  void LogCustom(int ACode, const std::string& ACategory, const std::string& AMessage,
                 TDateTime ATimestamp = 0);

  // The writer's lock; owners of data that OnLog fills enter it to work on that data.
  std::recursive_mutex& Lock() { return FLock; }

  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool AValue) { FEnabled.store(AValue); }
  TLogLevel LogLevel() const { return FLogLevel.load(); }
  // Takes effect at once for every thread. Values above llVerbose log everything.
  void SetLogLevel(TLogLevel ALevel) { FLogLevel.store(ALevel); }
  bool EnableExceptions() const { return FEnableExceptions.load(); }
  void SetEnableExceptions(bool AValue) { FEnableExceptions.store(AValue); }
  std::string Path() const;
  void SetPath(const std::string& APath);
  void SetOnLog(TLogEvent AEvent);
  void SetOnAfterLog(TLogEvent AEvent);
  // The trail whose health this writer's file counts for.
  void SetTrail(TTrail ATrail) { FTrail.store(ATrail); }
  // Each entry also goes to standard error, every line without its CR and with the journal's
  // priority prefix of its level (JournalPriority), whether or not the file could be written:
  // under a service manager that is what its journal shows.
  void SetJournalMirror(bool AValue) { FJournalMirror.store(AValue); }

  // The longest line written (time stamp, level, code and message; each extra line of
  // LogErrorWithStrings alike), in bytes, without its line end.
  static constexpr std::size_t MaxLineBytes = 8 * 1024;

  // The ten-character category field of LogCustom; exposed for the audit log.
  static std::string CategoryField(const std::string& ACategory);
  // The syslog priority of an entry by its body's level word: 3 for errors and exceptions, 4
  // for warnings, 7 for debug and verbose lines, 6 for info and everything else.
  static int JournalPriority(std::string_view ABody);
  // The text of an entry as the journal gets it: each non-empty line of AText (CR LF ended)
  // with "<N>" in front and LF behind.
  static std::string JournalText(const std::string& AText, int APriority);

 private:
  void Log(const std::string& ABody, TDateTime ATimestamp,
           const std::vector<std::string>* AStrings = nullptr);
  bool Passes(TLogLevel ALevel) const { return FLogLevel.load() >= ALevel; }

  std::string FPath;  // guarded by FLock
  TAppendFile FFile;  // guarded by FLock
  mutable std::recursive_mutex FLock;
  std::atomic<bool> FEnabled{true};
  std::atomic<TLogLevel> FLogLevel{llInfo};
  std::atomic<bool> FEnableExceptions{false};
  std::atomic<TTrail> FTrail{TTrail::GeneralLog};
  std::atomic<bool> FJournalMirror{false};
  TLogEvent FOnLog;       // guarded by FLock
  TLogEvent FOnAfterLog;  // guarded by FLock; copied out before the call
};

}  // namespace ovix
