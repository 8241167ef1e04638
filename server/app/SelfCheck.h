#pragma once

// The set-up check behind `OvixPublicAPIApplication --check`: reads the configuration the way a
// start would and reports, one line per check, whether each piece a Start needs is in place:
// the settings and where each came from, the certificate, key and pass phrase, the port, the
// data folder and its databases, the SQLite build, and the log and audit folders.
//
// It looks without touching: databases are opened read-only as immutable files (no journal, WAL
// or lock file appears beside them), folders are judged by their permissions, and the port is
// bound for a moment only. Pass phrases never appear in the report.
//
// Not thread-safe against a running server in the same process (it binds the configured port);
// it uses no process-wide object, so tests may run it on several configurations at once.

#include <ostream>
#include <string>
#include <vector>

namespace ovix {

enum TCheckState { csOK, csWarning, csFail };

struct TCheckLine {
  TCheckState State = csOK;
  std::string Subject;  // "setting", "certificate", "port", "database", ...
  std::string Text;
};

struct TCheckReport {
  std::vector<TCheckLine> Lines;

  int Count(TCheckState AState) const;
  // No line failed: a Start with this set-up would succeed and serve.
  bool Passed() const { return Count(csFail) == 0; }
};

// Checks the set-up described by the INI file. AIniNamed: the file was named on the command
// line, so its absence is a failure rather than a wish for the defaults. AListenAddress: the
// --listen-address of the command line, which wins over the file's ListenAddress.
TCheckReport CheckSetup(const std::string& AIniFileName, bool AIniNamed,
                        const std::string& AListenAddress = {});

// "OK    subject: text", "WARN  ...", "FAIL  ...", then one summary line.
void PrintCheckReport(const TCheckReport& AReport, std::ostream& AOut);

// --check [--config FILE]: checks, prints, and answers the exit status (0 passed, 1 failed).
// An empty AConfigFile means the INI beside the program.
int RunSelfCheck(const std::string& AConfigFile, std::ostream& AOut,
                 const std::string& AListenAddress = {});

// The versions of the libraries the program runs with, one per line, for --version. AQtVersion
// is the run-time Qt version, or empty in a build without the window.
std::string RuntimeVersionsText(const std::string& AQtVersion);

}  // namespace ovix
