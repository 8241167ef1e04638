/*
 * Puts the saved originals back into the data folder while the API manager's database gate is
 * closed, and returns what happened as a TRestoreOutcome. The order carries the safety: the gate
 * closes and streams end, the database set is freed, the files are copied, and only then is
 * database access initialized again. Failures of single files are logged and do not end the
 * restore.
 */
#include "DataRestore.h"

#include <string>
#include <system_error>

#include "ApiManager.h"
#include "Configuration.h"
#include "Database.h"
#include "GeneralLog.h"
#include "LogCodes.h"
#include "Text.h"

namespace ovix {

namespace {

std::string Answers(int ACount) {
  return std::to_string(ACount) + (ACount == 1 ? " streamed answer" : " streamed answers");
}

void LogStreamWait(TLog& ALog, const TDatabaseGate::TStreamWait& AWait) {
  if (AWait.InProgress == 0) return;
  // Counted in fractional seconds, so a wait of 2500 ms enters the text as 2.5.
  const std::string waited =
      FormatFloatFixed(std::chrono::duration<double>(AWait.Waited).count(), 1) + " s";
  // With 3 answers in progress and 1 cut, the warning counts all 3 and then the 1.
  if (AWait.Cut == 0)
    ALog.LogInfo(lcLifeCycle,
                 "Restore waited " + waited + " for " + Answers(AWait.InProgress) + " in progress");
  else
    ALog.LogWarning(lcDatabaseWarning, "Restore waited " + waited + " for " +
                                           Answers(AWait.InProgress) + " in progress; " +
                                           std::to_string(AWait.Cut) + " cut off");
}

}  // namespace

TRestoreOutcome RestoreData(TAPIManager& AAPIManager,
                            std::chrono::steady_clock::duration AStreamWait) {
  TRestoreOutcome outcome;
  const std::string& path = TConfiguration::Instance()->Path();
  outcome.DataFolder = RestoreDataFolder(path);
  outcome.OriginalsFolder = RestoreOriginalsFolder(path);
  std::error_code ec;
  // With the error code, a folder that cannot be examined counts as missing instead of throwing;
  // the return below then leaves the gate untouched.
  outcome.OriginalsFound = std::filesystem::is_directory(outcome.OriginalsFolder, ec);
  if (!outcome.OriginalsFound) return outcome;

  // Reopened as the gate opens, also when copying or reopening throws.
  const TDatabaseGate::TClosed closed(AAPIManager.DatabaseGate(), AStreamWait);
  outcome.Streams = closed.StreamWait();
  TLog& log = *TGeneralLog::Instance()->GetLog();
  LogStreamWait(log, outcome.Streams);
  // Our own connections must be gone before the copy, or its exclusive lock would find the
  // databases in use and skip them.
  TOvixDatabase::FreeInstance();
  outcome.Stats = CopyOriginals(outcome.OriginalsFolder, outcome.DataFolder);
  for (const TRestoreFailure& failure : outcome.Stats.Failed) {
    const std::string target = (outcome.DataFolder / failure.File).string();
    log.LogWarning(lcDatabaseWarning,
                   failure.HeldOpen ? "File not restored, open in another program: " + target
                                    : "File not restored (" + failure.Reason + "): " + target);
  }
  log.LogInfo(lcLifeCycle, "Data restored");
  if (AAPIManager.DatabaseReady()) {
    outcome.Reopened = true;
    AAPIManager.InitializeDatabaseAccess(true);
  }
  return outcome;
}

}  // namespace ovix
