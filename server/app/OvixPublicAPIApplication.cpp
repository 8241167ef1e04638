// OvixPublicAPIApplication: the API server. With --headless it serves at once without a
// window; otherwise it opens the control window (when this build has one).

#include <iostream>

#include "Connection.h"
#include "ProgramStart.h"
#include "SelfCheck.h"
#include "ServiceControl.h"

using namespace ovix;

#ifdef OVIX_WITH_WINDOW
#include <QApplication>
#include <QMessageBox>

#include <filesystem>

#include "ApiManager.h"
#include "Configuration.h"
#include "Platform.h"
#include "ServerWindow.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {
int RunWindow(const TProgramOptions& AOptions, int argc, char** argv) {
#ifdef _WIN32
  // The program is a console program, for --headless, --check and the service. Started from
  // Explorer it gets a console of its own, which is of no use beside the window; a console it
  // was started from stays as it is.
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
#endif
  QApplication application(argc, argv);
  if (!AOptions.ConfigFile.empty()) {
    std::error_code ec;
    // A named file that is not there is a typo, not a wish for the defaults.
    if (!std::filesystem::is_regular_file(PathOf(AOptions.ConfigFile), ec)) {
      QMessageBox::critical(
          nullptr, "Ovix Public API",
          QString::fromStdString("Configuration file not found: " + AOptions.ConfigFile));
      return 1;
    }
    TConfiguration::SetIniFileName(AOptions.ConfigFile);
  }
  try {
    TServer server;
    if (!AOptions.ListenAddress.empty())
      server.APIManager().Listener().BindAddress = AOptions.ListenAddress;
    server.show();
    return application.exec();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, "Ovix Public API", QString::fromUtf8(e.what()));
    return 1;
  }
}
}  // namespace
#endif

#ifdef OVIX_WITH_WINDOW
constexpr bool kWithWindow = true;
#else
constexpr bool kWithWindow = false;
#endif

namespace {

int Run(int argc, char** argv) {
  const TProgramOptions options = ParseCommandLine(argc, argv);
  if (!options.Error.empty()) {
    std::cerr << "OvixPublicAPIApplication: " << options.Error << "\n\n" << UsageText(kWithWindow);
    return 2;
  }
  if (options.Help) {
    std::cout << UsageText(kWithWindow);
    return 0;
  }
  if (options.Version) {
#ifdef OVIX_WITH_WINDOW
    std::cout << VersionText() << RuntimeVersionsText(qVersion());
#else
    std::cout << VersionText() << RuntimeVersionsText("");
#endif
    return 0;
  }
  if (options.Service != scNone) return RunServiceCommand(options, std::cout, std::cerr);
  if (options.Check) return RunSelfCheck(options.ConfigFile, std::cout, options.ListenAddress);
  if (options.VerifyAudit) return RunVerifyAudit(options, std::cout);
  PrepareSQLite();
  if (options.Headless) return RunHeadless(options, std::cout, std::cerr);
#ifdef OVIX_WITH_WINDOW
  return RunWindow(options, argc, argv);
#else
  std::cerr << "OvixPublicAPIApplication: this build has no control window (built without the "
               "GUI); only --headless is available.\n\n"
            << UsageText(kWithWindow);
  return 2;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever a mode throws is said in a line of its own; left to the runtime it would end the
  // program with an abort and nothing a user could read.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "OvixPublicAPIApplication: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "OvixPublicAPIApplication: stopped on an unknown error\n";
  }
  return 1;
}
