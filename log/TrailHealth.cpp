/*
 * Turns the result of each trail write into a lasting count, a failing flag and a few lines on
 * standard error. Writers feed ReportTrailWrite, which changes the state of one trail under that
 * trail's own lock; the flag and the count are atomic, so TrailWritable and TrailFailures answer
 * without waiting for it. ProbeTrail tries the files that failed but leaves the state alone: only
 * a successful write reported later ends the failing state.
 */
#include "TrailHealth.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "LogCodes.h"
#include "LogWriter.h"
#include "Platform.h"

namespace ovix {

namespace {

// Whenever Lock is free, Failing is true exactly while FailingFiles has entries. Failures never
// goes down; LostSinceReport starts again at zero with each recovery.
struct TTrailState {
  std::atomic<std::uint64_t> Failures{0};
  std::atomic<bool> Failing{false};
  std::mutex Lock;                     // guards the two below and the report lines
  std::set<std::string> FailingFiles;  // reported once each until the trail works again
  std::uint64_t LostSinceReport = 0;
};

std::array<TTrailState, TrailCount>& States() {
  static std::array<TTrailState, TrailCount> states;
  return states;
}

// The enum value is the index, unchecked, so a new trail needs TrailCount raised with it.
TTrailState& StateOf(TTrail ATrail) { return States()[static_cast<std::size_t>(ATrail)]; }

// One whole line with one call, so reports of different threads never mix.
void Report(const std::string& ALine) {
  std::fputs(("OvixPublicAPIApplication: " + ALine + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::atomic<TLog*>& WarningLog() {
  static std::atomic<TLog*> log{nullptr};
  return log;
}

}  // namespace

void SetTrailWarningLog(TLog* ALog) { WarningLog().store(ALog); }

std::string TrailCutText(TTrail ATrail, const std::string& AFile, std::uintmax_t ABytes) {
  return std::string(TrailName(ATrail)) + " " + AFile +
         ": the last line had no line end (a write cut off); " + std::to_string(ABytes) +
         " bytes cut back to the last whole line";
}

void ReportTrailCut(TTrail ATrail, const std::string& AFile, std::uintmax_t ABytes) {
  const std::string text = TrailCutText(ATrail, AFile, ABytes);
  // Read once, so a change to nullptr by another thread cannot fall between the test and the call.
  if (TLog* const log = WarningLog().load()) {
    try {
      log->LogWarning(lcTrailRepaired, text);
      return;
    } catch (...) {
      // A log that throws its failures: the warning goes to standard error instead.
    }
  }
  Report("warning, " + text);
}

void ReportTrailShortened(TTrail ATrail, const std::string& AFile, std::uintmax_t AFound,
                          std::uintmax_t AExpected) {
  Report(std::string("file shortened, ") + TrailName(ATrail) + ", " + AFile + ": " +
         std::to_string(AFound) + " bytes where " + std::to_string(AExpected) +
         " were written (emptied or cut by another program); entries go on at its end");
}

const char* TrailName(TTrail ATrail) {
  switch (ATrail) {
    case TTrail::GeneralLog: return "general log";
    case TTrail::AuditFile: return "audit file";
    case TTrail::AuditEvents: return "audit events";
  }
  return "trail";
}

void ReportTrailWrite(TTrail ATrail, const std::string& AFile, bool AWritten,
                      const std::string& AReason) {
  TTrailState& state = StateOf(ATrail);
  if (AWritten) {
    if (!state.Failing.load()) return;
    std::lock_guard<std::mutex> guard(state.Lock);
    // Another thread may have reported the recovery while this one waited for the lock; without
    // this second test a line with 0 lost entries would follow.
    if (state.FailingFiles.empty()) return;
    Report(std::string("write works again, ") + TrailName(ATrail) + ", " + AFile + " (" +
           std::to_string(state.LostSinceReport) + " entries lost)");
    // One file's success ends the failure of the whole trail: after two losses in file A and one
    // in B, a write to A reports 3 entries lost, and B's next failure gets a new line.
    state.FailingFiles.clear();
    state.LostSinceReport = 0;
    state.Failing.store(false);
    return;
  }
  state.Failures.fetch_add(1);
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Failing.store(true);
  ++state.LostSinceReport;
  // Five failures in a row on one file print one line but count five lost entries.
  if (state.FailingFiles.insert(AFile).second)
    Report(std::string("write failed, ") + TrailName(ATrail) + ", " + AFile + ": " +
           (AReason.empty() ? std::string("unknown error") : AReason) +
           " (entries are lost until it works again)");
}

std::uint64_t TrailFailures(TTrail ATrail) { return StateOf(ATrail).Failures.load(); }

bool TrailWritable(TTrail ATrail) { return !StateOf(ATrail).Failing.load(); }

bool ProbeTrail(TTrail ATrail) {
  TTrailState& state = StateOf(ATrail);
  if (!state.Failing.load()) return true;
  std::vector<std::string> files;
  {
    // The names are copied so that no file is opened under the lock, where a slow disk would hold
    // up the writers' reports.
    std::lock_guard<std::mutex> guard(state.Lock);
    files.assign(state.FailingFiles.begin(), state.FailingFiles.end());
  }
  for (const std::string& file : files) {
    try {
      AppendToLogFile(file, {});  // opens it for appending, or creates it empty, and writes nothing
    } catch (const std::system_error&) {
      return false;
    }
  }
  return true;
}

}  // namespace ovix
