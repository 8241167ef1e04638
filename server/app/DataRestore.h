#pragma once

// The whole of the operator's restore, below the window's dialogs: puts the saved originals back
// into the data folder of a running or stopped API manager and reopens the database set when it
// was ready before.
//
// While the files are replaced the database set does not exist, so requests are held at the API
// manager's database gate: the restore closes it, waits for the requests inside to finish, frees
// the database set, copies, reopens, and lets the held requests go on. The listener keeps
// running, and a stopped API stays stopped.
//
// Main thread only, like Start and Stop: the API manager's timers must not run meanwhile.

#include <filesystem>

#include "OriginalsCopy.h"

namespace ovix {

class TAPIManager;

struct TRestoreOutcome {
  // False when there is no originals folder; nothing was touched then.
  bool OriginalsFound = false;
  std::filesystem::path DataFolder;
  std::filesystem::path OriginalsFolder;
  TRestoreStats Stats;
  // Whether database access was ready before, and so was initialized again.
  bool Reopened = false;
};

// The folders come from the configured data path. Logs a warning 203 for each file not put back
// (open in another program, or not copied), then info 300 "Data restored"; the reopening logs
// its own result.
TRestoreOutcome RestoreData(TAPIManager& AAPIManager);

}  // namespace ovix
