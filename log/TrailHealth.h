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

// Entries lost since the process started.
std::uint64_t TrailFailures(TTrail ATrail);
// False from a failed write of the trail until its next successful one.
bool TrailWritable(TTrail ATrail);
// Whether every file of the trail that failed can be opened for appending now; true when none is
// failing. A file that is not there is created empty, as its writer would create it.
bool ProbeTrail(TTrail ATrail);

}  // namespace ovix
