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
      // Every argument after it is a file, so that a shell pattern can name a whole folder.
      options.VerifyAudit = true;
      while (i + 1 < argc) options.AuditFiles.emplace_back(argv[++i]);
      if (options.AuditFiles.empty()) options.Error = "option --verify-audit needs a file";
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
         "       OvixPublicAPIApplication --check [--config FILE]\n"
         "       OvixPublicAPIApplication --verify-audit FILE...\n" +
         ServiceUsageLines() +
         "\n" +
         (AWithWindow
              ? "The HTTPS API server of the incubator installation. Without --headless it opens its\n"
                "control window; nothing listens until Start is pressed.\n"
              : "The HTTPS API server of the incubator installation. This build has no control\n"
                "window: it serves with --headless only.\n") +
         "\n"
         "  --headless              start the API at once, without a window, and serve until\n"
         "                          " +
         HeadlessStopText() +
         "\n"
         "  --config FILE           read FILE instead of OvixPublicAPI.ini beside the program\n"
         "  --listen-address ADDR   listen on this local IPv4 address only (default: all)\n"
         "  --check                 check the configuration, certificate, port, databases and\n"
         "                          log folders without starting; exit 0 when all is well\n"
         "  --verify-audit FILE...  check the chain of audit event files (yyyy-mm-dd.jsonl)\n"
         "                          and name the first broken line of each; exit 0 when\n"
         "                          every chain holds, 1 when one does not\n" +
         ServiceOptionLines() +
         "  -h, --help              show this text\n"
         "  --version               show the version and those of the libraries in use\n"
         "\n"
         "Exit status: 0 after a clean stop, 1 when the API could not start or stopped by\n"
         "itself, 2 on wrong usage.\n";
}

std::string VersionText() { return std::string("OvixPublicAPIApplication ") + OVIX_VERSION + "\n"; }

int RunVerifyAudit(const TProgramOptions& AOptions, std::ostream& out) {
  return VerifyAuditEvents(AOptions.AuditFiles, out) ? 0 : 1;
}

int RunHeadless(const TProgramOptions& AOptions, std::ostream& out, std::ostream& err,
                const std::function<void()>& AOnServing) {
  if (!AOptions.ConfigFile.empty()) {
    std::error_code ec;
    // A named file that is not there is a typo, not a wish for the defaults.
    if (!std::filesystem::is_regular_file(AOptions.ConfigFile, ec)) {
      err << "OvixPublicAPIApplication: configuration file not found: " << AOptions.ConfigFile
          << "\n";
      return 1;
    }
    TConfiguration::SetIniFileName(AOptions.ConfigFile);
  }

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
    err << "OvixPublicAPIApplication: " << e.what() << "\n";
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

}  // namespace ovix
