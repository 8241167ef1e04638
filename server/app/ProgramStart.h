#pragma once

// Program start of OvixPublicAPIApplication: the command line, and the headless run in which
// the main thread runs an Asio io_context that drives the API manager's timers.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace ovix {

// What the program does for the system's service manager (ServiceControl.h); only Windows has
// these commands.
enum TServiceCommand {
  scNone,
  scInstall,    // --install-service: install the service, to run with --config FILE
  scUninstall,  // --uninstall-service: stop and remove it
  scRun,        // --service: serve as the service the manager has started
};

struct TProgramOptions {
  bool Headless = false;
  bool Help = false;
  bool Version = false;
  bool Check = false;        // --check: check the set-up, print one line per check, exit
  bool VerifyAudit = false;  // --verify-audit FILE...: check the chain of audit event files
  std::vector<std::string> AuditFiles;  // the files of --verify-audit
  std::string AuditKeyFile;             // --key FILE of --verify-audit: a keyed chain
  std::string ConfigFile;               // --config FILE; empty: the INI beside the program
  std::string ListenAddress;            // --listen-address ADDR; empty: every local IPv4 address
  TServiceCommand Service = scNone;
  std::vector<std::string> ToolkitArguments;  // single-dash options left to the window toolkit
  std::string Error;                          // not empty: wrong usage, say so and exit 2
};

TProgramOptions ParseCommandLine(int argc, char** argv);

// AWithWindow: the program has the control window (a build without the window toolkit has not,
// and its text says so instead of promising one).
std::string UsageText(bool AWithWindow = true);
std::string VersionText();

// --verify-audit: checks the chain of each file (folders and patterns expanded), on out; 0 when
// every chain holds, 1 when a line is broken, a file cannot be read, an argument names no file
// or the key cannot be read.
int RunVerifyAudit(const TProgramOptions& AOptions, std::ostream& out);

// Builds the API manager, starts it as the Start button would, and serves until a stop request
// (SIGINT or SIGTERM; Ctrl+C, Ctrl+Break or the service manager's stop on Windows, Platform.h);
// then stops and destroys everything in order. A reload request (SIGHUP; the service's
// "paramchange" control on Windows) reloads the certificate, key and chain for new connections.
// A service manager that asks for it (NOTIFY_SOCKET) hears READY=1 once the listener is up,
// RELOADING=1 and READY=1 around each reload, and STOPPING=1. AOnServing, when given, runs once
// the API serves. Exit status 0 after a stop request, 1 when starting failed, the API stopped by
// itself (database files became unusable) or the listener could not accept connections any more;
// the reason goes to err.
int RunHeadless(const TProgramOptions& AOptions, std::ostream& out, std::ostream& err,
                const std::function<void()>& AOnServing = {});

}  // namespace ovix
