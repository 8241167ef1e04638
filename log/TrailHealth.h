#pragma once

// Whether the three trails of the server (the general log, the daily audit files and the audit
// events) are being written. A trail that cannot be written must not stop silently: the first
// failed write of a trail's file is reported on standard error at once, one line per trail and
// file, and every failed write is counted; the first write that works again after failures says
// so in one more line. The counters can be read at any time (metrics, health checks), and the
// request pipeline asks TrailWritable before it lets data leave while an audit is required.
//
// Thread safety: every function may be called from any thread. A successful write of a trail
// that is not failing costs one atomic read.

#include <cstdint>
#include <string>

namespace ovix {

class TLog;

enum class TTrail : int {
  GeneralLog = 0,
  AuditFile = 1,
  AuditEvents = 2,
};
inline constexpr int TrailCount = 3;

// "general log", "audit file", "audit events".
const char* TrailName(TTrail ATrail);

// Called by the writers after each entry: AWritten false with the reason when the entry is lost.
void ReportTrailWrite(TTrail ATrail, const std::string& AFile, bool AWritten,
                      const std::string& AReason = {});

// A trail file found, when it was opened for appending, to end inside a line, and cut back by
// ABytes to its last line end: a warning in the log that SetTrailWarningLog names (standard
// error while none is named).
void ReportTrailCut(TTrail ATrail, const std::string& AFile, std::uintmax_t ABytes);
// The text of that warning.
std::string TrailCutText(TTrail ATrail, const std::string& AFile, std::uintmax_t ABytes);
// A trail file found shorter than its writer had left it (AFound bytes where AExpected had been
// written: emptied or cut by another program): said on standard error; the writer goes on at
// the file's real end.
void ReportTrailShortened(TTrail ATrail, const std::string& AFile, std::uintmax_t AFound,
                          std::uintmax_t AExpected);
// The log ReportTrailCut writes to: the general log names itself while it exists; nullptr for
// none.
void SetTrailWarningLog(TLog* ALog);

// Entries lost since the process started.
std::uint64_t TrailFailures(TTrail ATrail);
// False from a failed write of the trail until its next successful one.
bool TrailWritable(TTrail ATrail);
// Whether every file of the trail that failed can be opened for appending now; true when none is
// failing. A file that is not there is created empty, as its writer would create it.
bool ProbeTrail(TTrail ATrail);

}  // namespace ovix
