/*
 * Swaps the data files under the server by working in a fixed order: resolve both folders, close
 * the gate, free the database set, and only then let the copy touch a file. Files that could not
 * be put back are collected and logged rather than thrown, so reopening works with whatever mix of
 * restored and older files results.
 */
#include "DataRestore.h"

#include <system_error>

#include "ApiManager.h"
#include "Configuration.h"
#include "Database.h"
#include "GeneralLog.h"
#include "LogCodes.h"

namespace ovix {

TRestoreOutcome RestoreData(TAPIManager& AAPIManager) {
  TRestoreOutcome outcome;
  const std::string& path = TConfiguration::Instance()->Path();
  outcome.DataFolder = RestoreDataFolder(path);
  outcome.OriginalsFolder = RestoreOriginalsFolder(path);
  std::error_code ec;
  // With the error code, a folder that cannot be examined counts as missing instead of throwing,
  // and the early return leaves the gate open.
  outcome.OriginalsFound = std::filesystem::is_directory(outcome.OriginalsFolder, ec);
  if (!outcome.OriginalsFound) return outcome;

  // Reopened as the gate opens, also when copying or reopening throws.
  const TDatabaseGate::TClosed closed(AAPIManager.DatabaseGate());
  TOvixDatabase::FreeInstance();
  outcome.Stats = CopyOriginals(outcome.OriginalsFolder, outcome.DataFolder);
  TLog& log = *TGeneralLog::Instance()->GetLog();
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
