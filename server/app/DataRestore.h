#pragma once

// The whole of the operator's restore, below the window's dialogs: puts the saved originals back
// into the data folder of a running or stopped API manager and reopens the database set when it
// was ready before.
//
// While the files are replaced the database set does not exist, so requests are held at the API
// manager's database gate: the restore closes it, waits for the requests inside to finish and
// for the streamed answers in progress (archives) to be made whole, frees the database set,
// copies, reopens, and lets the held requests go on. A stream that takes longer than the wait
// allows is cut off, as the restore cannot be held up by a client for ever. The listener keeps
// running, and a stopped API stays stopped.
//
// Main thread only, like Start and Stop: the API manager's timers must not run meanwhile.

#include <chrono>
#include <filesystem>

#include "DatabaseGate.h"
#include "OriginalsCopy.h"

namespace ovix {

class TAPIManager;

// Long enough for an archive of a few hundred pictures to a client of the clinic's network; the
// window does not answer meanwhile.
inline constexpr std::chrono::seconds RestoreStreamWait{30};

struct TRestoreOutcome {
  // False when there is no originals folder; nothing was touched then.
  bool OriginalsFound = false;
  std::filesystem::path DataFolder;
  std::filesystem::path OriginalsFolder;
  TRestoreStats Stats;
  // The streamed answers that were in progress, and those cut off.
  TDatabaseGate::TStreamWait Streams;
  // Whether database access was ready before, and so was initialized again.
  bool Reopened = false;
};

// The folders come from the configured data path. Waits up to AStreamWait for streamed answers
// in progress: logs info 300 when it waited for them, warning 203 when it cut some off. Logs a
// warning 203 for each file not put back (open in another program, or not copied), then info 300
// "Data restored"; the reopening logs its own result.
TRestoreOutcome RestoreData(TAPIManager& AAPIManager,
                            std::chrono::steady_clock::duration AStreamWait = RestoreStreamWait);

}  // namespace ovix
