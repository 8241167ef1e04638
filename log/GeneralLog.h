#pragma once

// The one log of the whole process. Every subsystem writes to it through
// TGeneralLog::Instance()->GetLog(); the server window listens to it with
// GetLog()->SetOnLog(...) and empties its pending lines under GetLog()->Lock().
//
// Instance() creates the log on first use from the configuration (LogFile, LogLevel) and
// creates the log file's folder. The first call must come from the main thread before any other
// thread exists; FreeInstance() destroys it at shutdown, after every other thread has ended.

#include <memory>

#include "LogWriter.h"

namespace ovix {

class TGeneralLog {
 public:
  static TGeneralLog* Instance();
  static void FreeInstance();

  TLog* GetLog() { return FLog.get(); }

  ~TGeneralLog();
  TGeneralLog(const TGeneralLog&) = delete;
  TGeneralLog& operator=(const TGeneralLog&) = delete;

 private:
  TGeneralLog();

  std::unique_ptr<TLog> FLog;
};

}  // namespace ovix
