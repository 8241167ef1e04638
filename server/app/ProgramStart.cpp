#include "ProgramStart.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

#include "ApiManager.h"
#include "AsioTimer.h"
#include "AuditEvents.h"
#include "Configuration.h"
#include "GeneralLog.h"
#include "LogCodes.h"
#include "Platform.h"
#include "ServiceControl.h"

#ifndef OVIX_VERSION
#define OVIX_VERSION "unknown"
#endif

namespace ovix {

TProgramOptions ParseCommandLine(int argc, char** argv) {
  TProgramOptions options;
  for (int i = 1; i < argc && options.Error.empty(); ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        options.Error = "option " + std::string(arg) + " needs a value";
      } else {
        into = argv[++i];
      }
    };
    if (arg == "--headless") {
      options.Headless = true;
    } else if (arg == "--help" || arg == "-h") {
      options.Help = true;
    } else if (arg == "--version") {
      options.Version = true;
    } else if (arg == "--check") {
      options.Check = true;
    } else if (arg == "--verify-audit") {
      // Every argument after it is a file, so that a shell pattern can name a whole folder;
      // only --key FILE may come between them.
      options.VerifyAudit = true;
      while (i + 1 < argc && options.Error.empty()) {
        const std::string_view next = argv[++i];
        if (next == "--key") {
          if (i + 1 >= argc)
            options.Error = "option --key needs a value";
          else
            options.AuditKeyFile = argv[++i];
        } else if (next.starts_with("--key=")) {
          options.AuditKeyFile = std::string(next.substr(6));
        } else {
          options.AuditFiles.emplace_back(next);
        }
      }
      if (options.Error.empty() && options.AuditFiles.empty())
        options.Error = "option --verify-audit needs a file";
    } else if (arg == "--key") {
      value(options.AuditKeyFile);
    } else if (arg.starts_with("--key=")) {
      options.AuditKeyFile = std::string(arg.substr(6));
    } else if (arg == "--config") {
      value(options.ConfigFile);
    } else if (arg.starts_with("--config=")) {
      options.ConfigFile = std::string(arg.substr(9));
    } else if (arg == "--listen-address") {
      value(options.ListenAddress);
    } else if (arg.starts_with("--listen-address=")) {
      options.ListenAddress = std::string(arg.substr(17));
    } else if (const TServiceCommand command = ServiceCommandOf(arg); command != scNone) {
      if (options.Service != scNone && options.Service != command)
        options.Error = "only one service command at a time";
      options.Service = command;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      options.ToolkitArguments.emplace_back(arg);
    } else {
      options.Error = "unknown argument " + std::string(arg);
    }
  }
  if (options.Error.empty() && !options.AuditKeyFile.empty() && !options.VerifyAudit)
    options.Error = "option --key belongs to --verify-audit";
  if (options.Error.empty() && options.Headless && !options.ToolkitArguments.empty())
    options.Error = "unknown option " + options.ToolkitArguments.front();
  if (options.Error.empty() && options.Service != scNone) {
    if (options.Headless || options.Check || options.VerifyAudit)
      options.Error =
          "a service command cannot be combined with --headless, --check or --verify-audit";
    else if (!options.ToolkitArguments.empty())
      options.Error = "unknown option " + options.ToolkitArguments.front();
  }
  return options;
}

std::string UsageText(bool AWithWindow) {
  return "Usage: OvixPublicAPIApplication [--headless] [--config FILE] [--listen-address ADDR]\n"
         "       OvixPublicAPIApplication --check [--config FILE] [--listen-address ADDR]\n"
         "       OvixPublicAPIApplication --verify-audit [--key KEYFILE] FILE...\n" +
         ServiceUsageLines() + "\n" +
         (AWithWindow
              ? "The HTTPS API server of the incubator installation. Without --headless it opens "
                "its\n"
                "control window; nothing listens until Start is pressed.\n"
              : "The HTTPS API server of the incubator installation. This build has no control\n"
                "window: it serves with --headless only.\n") +
         "\n"
         "  --headless              start the API at once, without a window, and serve until\n"
         "                          " +
         HeadlessStopText() +
         "\n"
         "  --config FILE           read FILE instead of OvixPublicAPI.ini beside the program\n"
         "  --listen-address ADDR   listen on this local IPv4 address only (default: the\n"
         "                          INI's ListenAddress, else all)\n"
         "  --check                 check the configuration, certificate, port, databases and\n"
         "                          log folders without starting; exit 0 when all is well\n"
         "  --verify-audit FILE...  check the chain of audit event files (yyyy-mm-dd.jsonl)\n"
         "                          and name every broken line of each; a FILE may be a\n"
         "                          folder (its day files) or a pattern with * and ?;\n"
         "                          exit 0 when every chain holds, 1 when one does not\n"
         "  --key KEYFILE           with --verify-audit: the chain is keyed with the key in\n"
         "                          KEYFILE (the server's AuditKeyFile)\n" +
         ServiceOptionLines() +
         "  -h, --help              show this text\n"
         "  --version               show the version and those of the libraries in use\n"
         "\n"
         "Exit status: 0 after a clean stop, 1 when the API could not start or stopped by\n"
         "itself, 2 on wrong usage.\n";
}

std::string VersionText() { return std::string("OvixPublicAPIApplication ") + OVIX_VERSION + "\n"; }

int RunVerifyAudit(const TProgramOptions& AOptions, std::ostream& out) {
  std::string key;
  if (!AOptions.AuditKeyFile.empty()) {
    std::string error;
    if (!ReadAuditKey(AOptions.AuditKeyFile, key, error)) {
      out << error << "\n";
      return 1;
    }
  }
  std::vector<std::string> files;
  const bool found = ExpandAuditEventArguments(AOptions.AuditFiles, files, out);
  const bool intact = VerifyAuditEvents(files, out, key);
  return found && intact ? 0 : 1;
}

namespace {

// The reason a start failed, on standard error and, where it can be written, in the general log:
// a service's standard error may go nowhere anybody reads, and the log is where the operator
// looks first.
void ReportStartFailure(const std::string& AReason, bool ALogUsable, std::ostream& err) {
  err << "OvixPublicAPIApplication: " << AReason << "\n";
  if (!ALogUsable) return;
  try {
    TGeneralLog::Instance()->GetLog()->LogError(lcLifeCycle,
                                                "Ovix Public API not started: " + AReason);
  } catch (...) {
    // The reason is on standard error; a log that cannot even be made adds nothing to it.
  }
}

// A path setting that no file can have: refused before anything is built on it, naming the key
// and the file, since the system calls would cut the name short or fail far from here.
bool PathsUsable(std::ostream& err) {
  const TConfiguration* config = TConfiguration::Instance();
  const std::vector<std::string>& problems = config->PathProblems();
  if (problems.empty()) return true;
  const bool logUsable = IsUsablePathText(config->LogFile());
  for (const std::string& problem : problems) ReportStartFailure(problem, logUsable, err);
  return false;
}

int Serve(const TProgramOptions& AOptions, std::ostream& out, std::ostream& err,
          const std::function<void()>& AOnServing) {
  if (!AOptions.ConfigFile.empty()) {
    std::error_code ec;
    // A named file that is not there is a typo, not a wish for the defaults.
    if (!std::filesystem::is_regular_file(PathOf(AOptions.ConfigFile), ec)) {
      err << "OvixPublicAPIApplication: configuration file not found: " << AOptions.ConfigFile
          << "\n";
      return 1;
    }
    TConfiguration::SetIniFileName(AOptions.ConfigFile);
  }
  if (!PathsUsable(err)) return 1;

  boost::asio::io_context mainLoop;
  TAsioTimerFactory timers(mainLoop);
  std::unique_ptr<TAPIManager> api;
  bool stopping = false;
  bool stoppedByItself = false;
  std::string listenerFailure;  // main thread; set by the handler posted from the listener
  // Installed before anything starts, so that a stop request during start-up still ends in an
  // orderly stop instead of killing the process half-way; it is served once the loop runs.
  const TStopRequests stopRequests(mainLoop, [&] {
    if (stopping) return;
    stopping = true;
    NotifyServiceManager("STOPPING=1");
    if (api) api->Stop();
    mainLoop.stop();
  });
  // SIGHUP (the unit's ExecReload; on Windows the service's paramchange control): a renewed
  // certificate is taken up without a restart.
  const TReloadRequests reloadRequests(mainLoop, [&] {
    if (!api || stopping) return;
    NotifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds()));
    const bool reloaded = api->ReloadCertificate();
    NotifyServiceManager(std::string("READY=1\nSTATUS=") +
                         (reloaded ? "Certificate reloaded"
                                   : "Certificate reload failed, the previous one is in use"));
  });

  try {
    api = std::make_unique<TAPIManager>(timers);
    if (!AOptions.ListenAddress.empty()) api->Listener().BindAddress = AOptions.ListenAddress;
    api->SetOnStopped([&](void*) {
      if (stopping) return;
      stoppedByItself = true;
      NotifyServiceManager("STOPPING=1\nSTATUS=Stopped: the database files became unusable");
      mainLoop.stop();
    });
    // A server that accepts nobody must not look alive to the service manager: it ends, and
    // the service manager starts it again.
    api->SetOnListenerFailed([&](const std::string& AReason) {
      boost::asio::post(mainLoop, [&, AReason] {
        if (stopping) return;
        listenerFailure = AReason;
        mainLoop.stop();
      });
    });
    TGeneralLog::Instance()->GetLog()->LogInfo(lcLifeCycle, "Ovix Public API Application launched");
    if (!api->Start()) {
      err << "OvixPublicAPIApplication: Unable to access Ovix Database at "
          << TConfiguration::Instance()->Path() << " (see the log file "
          << TConfiguration::Instance()->LogFile() << ")\n";
      return 1;
    }
  } catch (const std::exception& e) {
    ReportStartFailure(e.what(), true, err);
    return 1;
  }

  const THTTPSServer& listener = api->Listener();
  const std::string where = listener.BindAddress + " port " + std::to_string(listener.LocalPort());
  out << "Ovix Public API listening on " << where
      << (api->DatabaseReady() ? "" : " (idle: no database files yet)") << "; stop with "
      << HeadlessStopHint() << std::endl;
  // The service manager starts what depends on this unit only now that the port is open.
  NotifyServiceManager("READY=1\nSTATUS=Listening on " + where +
                       (api->DatabaseReady() ? "" : ", idle: no database files yet"));
  if (AOnServing) AOnServing();

  mainLoop.run();
  api.reset();  // frees the listener, the managers, the database set, configuration and log
  if (!listenerFailure.empty()) {
    err << "OvixPublicAPIApplication: the listener stopped accepting connections ("
        << listenerFailure << "; see the log file)\n";
    return 1;
  }
  if (stoppedByItself) {
    err << "OvixPublicAPIApplication: the API stopped because the database files became "
           "unusable (see the log file)\n";
    return 1;
  }
  out << "Ovix Public API stopped" << std::endl;
  return 0;
}

}  // namespace

int RunHeadless(const TProgramOptions& AOptions, std::ostream& out, std::ostream& err,
                const std::function<void()>& AOnServing) {
  // The service and main both end here: nothing may leave unreported, not even what the
  // configuration or the file system throws before the API exists.
  try {
    return Serve(AOptions, out, err, AOnServing);
  } catch (const std::exception& e) {
    err << "OvixPublicAPIApplication: " << e.what() << "\n";
  } catch (...) {
    err << "OvixPublicAPIApplication: stopped on an unknown error\n";
  }
  return 1;
}

}  // namespace ovix
