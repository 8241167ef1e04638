#pragma once

// Records which data the API handed out or received: one line per request that reaches a
// handler, in one file per local calendar day ("yyyy-mm-dd.log") in the audit folder:
//     2021/03/15 14:05:09.123 : AUDIT   : 601 : Getting patients
// The first entry of a new day moves to the new day's file and deletes the day files dated
// ADaysToKeep or more days before the previous current day, so with 7 the folder keeps today and
// the seven previous days; with a negative number no file is ever deleted. Files whose names do
// not read back as such a day are never touched.
//
// Thread safety: WriteEntry and QueueEntry may be called from any thread. Entries are stamped in
// the order they come and placed in the file in that order; each is then written by its own
// thread, many at once (OrderedAppend.h). The appender's lock is always taken before the audit
// lock, never the other way round.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DateTime.h"
#include "LogWriter.h"
#include "OrderedAppend.h"

namespace ovix {

// How many previous days of audit files (and of audit event files) are kept besides today's
// unless the AuditDaysToKeep setting says otherwise.
inline constexpr int AuditDaysToKeep = 7;

class TAuditLog {
 public:
  // AFolder as configured (a trailing "/" is added when missing); the folder is created here.
  TAuditLog(const std::string& AFolder, int ADaysToKeep);
  ~TAuditLog();
  TAuditLog(const TAuditLog&) = delete;
  TAuditLog& operator=(const TAuditLog&) = delete;

  // Writes the line and returns once it is in the file or lost (TrailHealth counts the loss). A
  // line is cut at TLog::MaxLineBytes, as the general log's are.
  void WriteEntry(int ACode, const std::string& AText);

 private:
  struct TNoState {};
  using TAppend = TOrderedAppend<TNoState>;

 public:
  using TPending = TAppend::TTicket;
  // Stamps the line and writes it, and returns before it is known written; AwaitEntry waits for
  // that.
  TPending QueueEntry(int ACode, std::string AText);
  // True when the line is in the file.
  bool AwaitEntry(const TPending& AEntry);

  // The file of the current day: folder + "yyyy-mm-dd" + ".log".
  std::string AuditFileName() const;

 private:
  void DeleteOldFiles();
  std::string FileNameOfDay(TDateTime ADay) const;

  std::string FFolder;
  int FDaysToKeep;
  // Local date, no time part; read under FLock, changed under FLock and the appender's lock.
  TDateTime FCurrentDay;
  mutable std::mutex FLock;
  TAppend FAppend;
};

// The lines one request writes while it works; it waits for all of them to be known written
// before it answers (the destructor waits too), so that a line lost is known before the answer
// leaves, and no line is written after the answer it belongs to. One thread at a time.
class TAuditLines {
 public:
  explicit TAuditLines(TAuditLog& ALog) : FLog(ALog) {}
  ~TAuditLines();
  TAuditLines(const TAuditLines&) = delete;
  TAuditLines& operator=(const TAuditLines&) = delete;

  void Queue(int ACode, std::string AText);
  // True when every line queued since the last call is in the file.
  bool AwaitAll();

 private:
  TAuditLog& FLog;
  std::vector<TAuditLog::TPending> FPending;
};

}  // namespace ovix
