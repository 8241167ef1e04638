// The headless server as a Windows service: installed with --install-service to start with the
// system, started by the service manager through --service, and stopped by it in order.

#include "ServiceControl.h"

// Boost.Asio wants winsock2.h before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Platform.h"

namespace ovix {

namespace {

namespace fs = std::filesystem;

const wchar_t kServiceName[] = L"OvixPublicAPI";
const wchar_t kDisplayName[] = L"Quellab Ovix Public API";
const wchar_t kDescription[] =
    L"HTTPS API of the incubator installation's data for the clinic's record system "
    L"(OvixPublicAPIApplication --headless as a service).";

std::wstring Wide(std::string_view AText) { return PathOf(AText).wstring(); }

// The system's text for an error code of the Windows API.
std::string SystemMessage(DWORD ACode) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ACode, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  std::string out = PathText(fs::path(message));
  return out.empty() ? "error " + std::to_string(ACode)
                     : out + " (error " + std::to_string(ACode) + ")";
}

class TServiceHandle {
 public:
  explicit TServiceHandle(SC_HANDLE AHandle) : FHandle(AHandle) {}
  ~TServiceHandle() {
    if (FHandle != nullptr) ::CloseServiceHandle(FHandle);
  }
  TServiceHandle(const TServiceHandle&) = delete;
  TServiceHandle& operator=(const TServiceHandle&) = delete;
  explicit operator bool() const { return FHandle != nullptr; }
  SC_HANDLE Get() const { return FHandle; }

 private:
  SC_HANDLE FHandle;
};

// "program" --service [--config "file"] [--listen-address addr]: what the manager starts.
bool ServiceCommandLine(const TProgramOptions& AOptions, std::wstring& ACommand,
                        std::ostream& err) {
  const fs::path program = ProgramFile();
  if (program.empty()) {
    err << "OvixPublicAPIApplication: the program's own file name is unknown\n";
    return false;
  }
  ACommand = L"\"" + program.wstring() + L"\" --service";
  if (!AOptions.ConfigFile.empty()) {
    std::error_code ec;
    const fs::path config = fs::absolute(PathOf(AOptions.ConfigFile), ec);
    // The service starts in another folder and at another time: a name that does not lead to a
    // file now would leave it without its settings later.
    if (ec || !fs::is_regular_file(config, ec)) {
      err << "OvixPublicAPIApplication: configuration file not found: " << AOptions.ConfigFile
          << "\n";
      return false;
    }
    ACommand += L" --config \"" + config.wstring() + L"\"";
  }
  if (!AOptions.ListenAddress.empty())
    ACommand += L" --listen-address \"" + Wide(AOptions.ListenAddress) + L"\"";
  return true;
}

int InstallService(const TProgramOptions& AOptions, std::ostream& out, std::ostream& err) {
  std::wstring command;
  if (!ServiceCommandLine(AOptions, command, err)) return 1;
  const TServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    err << "OvixPublicAPIApplication: cannot open the service manager: "
        << SystemMessage(::GetLastError()) << " (run it as an administrator)\n";
    return 1;
  }
  // The local system account, as services are by default; README.md says how to give it a
  // narrower one.
  const TServiceHandle service(
      ::CreateServiceW(manager.Get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD error = ::GetLastError();
    err << "OvixPublicAPIApplication: cannot install the service: " << SystemMessage(error)
        << (error == ERROR_SERVICE_EXISTS ? "; remove it first with --uninstall-service" : "")
        << "\n";
    return 1;
  }
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  ::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, &description);
  // Restarted when it fails, as the systemd unit does: also when it stops by itself with an
  // error (the database files became unusable), not only when it crashes.
  SC_ACTION restart[] = {
      {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = restart;
  SERVICE_FAILURE_ACTIONS_FLAG onErrors{TRUE};
  if (!::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    err << "OvixPublicAPIApplication: the service manager took no restart after a failure: "
        << SystemMessage(::GetLastError()) << "\n";
  else if (!::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors))
    err << "OvixPublicAPIApplication: the service is restarted when it crashes, but not when it "
           "stops with an error (the service manager took no failure actions flag)\n";
  out << "Service OvixPublicAPI installed; it starts with the system and runs\n  "
      << PathText(fs::path(command)) << "\nStart it now with: sc start OvixPublicAPI\n";
  return 0;
}

int UninstallService(std::ostream& out, std::ostream& err) {
  const TServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    err << "OvixPublicAPIApplication: cannot open the service manager: "
        << SystemMessage(::GetLastError()) << " (run it as an administrator)\n";
    return 1;
  }
  const TServiceHandle service(
      ::OpenServiceW(manager.Get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD error = ::GetLastError();
    err << "OvixPublicAPIApplication: "
        << (error == ERROR_SERVICE_DOES_NOT_EXIST
                ? std::string("the service is not installed")
                : "cannot open the service: " + SystemMessage(error))
        << "\n";
    return 1;
  }
  // Stopped first, so that it stops in order rather than when the system next starts.
  SERVICE_STATUS status{};
  if (::QueryServiceStatus(service.Get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
    ::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::QueryServiceStatus(service.Get(), &status) &&
           status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (status.dwCurrentState != SERVICE_STOPPED)
      err << "OvixPublicAPIApplication: the service did not stop within a minute; it is removed "
             "once it has\n";
  }
  if (!::DeleteService(service.Get())) {
    err << "OvixPublicAPIApplication: cannot remove the service: "
        << SystemMessage(::GetLastError()) << "\n";
    return 1;
  }
  out << "Service OvixPublicAPI removed\n";
  return 0;
}

// ---- Serving as the service ----------------------------------------------------------------

// The dispatcher calls ServiceMain on a thread of its own, with nothing to pass along.
const TProgramOptions* GOptions = nullptr;
int GExitCode = 0;
SERVICE_STATUS_HANDLE GStatusHandle = nullptr;
SERVICE_STATUS GStatus{};

void Report(DWORD AState, DWORD AWaitHint = 0) {
  GStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  GStatus.dwCurrentState = AState;
  // Stop and reload are taken only while serving: before that there is nothing to stop in order
  // or reload yet, and the manager waits for the start to end.
  GStatus.dwControlsAccepted =
      AState == SERVICE_RUNNING
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
          : 0;
  GStatus.dwWaitHint = AWaitHint;
  GStatus.dwCheckPoint =
      AState == SERVICE_RUNNING || AState == SERVICE_STOPPED ? 0 : GStatus.dwCheckPoint + 1;
  ::SetServiceStatus(GStatusHandle, &GStatus);
}

DWORD WINAPI ServiceControl(DWORD AControl, DWORD, void*, void*) {
  switch (AControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING, 30000);
      RequestStop();
      return NO_ERROR;
    // "sc control OvixPublicAPI paramchange": what SIGHUP is elsewhere, the certificate, key and
    // chain read again for new connections.
    case SERVICE_CONTROL_PARAMCHANGE: RequestReload(); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service has no console: what the headless run would print goes to the application's
// event log when it ends in failure (the general log has the rest).
void ReportFailure(const std::string& AText) {
  HANDLE source = ::RegisterEventSourceW(nullptr, kServiceName);
  if (source == nullptr) return;
  const std::wstring text = Wide(AText);
  const wchar_t* strings[] = {text.c_str()};
  ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  GStatusHandle = ::RegisterServiceCtrlHandlerExW(kServiceName, ServiceControl, nullptr);
  if (GStatusHandle == nullptr) {
    GExitCode = 1;
    return;
  }
  Report(SERVICE_START_PENDING, 60000);
  // Services start in the system folder; relative names of the INI file then mean the same as
  // for the program started from its own folder.
  const fs::path program = ProgramFile();
  if (!program.empty()) ::SetCurrentDirectoryW(program.parent_path().c_str());

  std::ostringstream out, err;
  TProgramOptions options = *GOptions;
  options.Service = scNone;
  GExitCode = RunHeadless(options, out, err, [] { Report(SERVICE_RUNNING); });
  if (GExitCode != 0) {
    ReportFailure(err.str());
    GStatus.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    GStatus.dwServiceSpecificExitCode = static_cast<DWORD>(GExitCode);
  }
  Report(SERVICE_STOPPED);
}

int RunAsService(const TProgramOptions& AOptions, std::ostream& err) {
  GOptions = &AOptions;
  wchar_t name[sizeof kServiceName / sizeof kServiceName[0]];
  std::copy(std::begin(kServiceName), std::end(kServiceName), name);
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD error = ::GetLastError();
    err << "OvixPublicAPIApplication: "
        << (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                ? std::string("--service is for the service manager; in a console use --headless")
                : "cannot reach the service manager: " + SystemMessage(error))
        << "\n";
    return 1;
  }
  return GExitCode;
}

}  // namespace

TServiceCommand ServiceCommandOf(std::string_view AArgument) {
  if (AArgument == "--install-service") return scInstall;
  if (AArgument == "--uninstall-service") return scUninstall;
  if (AArgument == "--service") return scRun;
  return scNone;
}

std::string ServiceUsageLines() {
  return "       OvixPublicAPIApplication --install-service [--config FILE] [--listen-address "
         "ADDR]\n"
         "       OvixPublicAPIApplication --uninstall-service\n";
}

std::string ServiceOptionLines() {
  return "  --install-service       install the Windows service OvixPublicAPI, which starts with\n"
         "                          the system and serves as --headless does, with --config\n"
         "                          FILE (default: the INI beside the program); as administrator\n"
         "  --uninstall-service     stop the service and remove it\n"
         "  --service               serve as the service (the service manager starts it so)\n";
}

std::string HeadlessStopText() { return "Ctrl+C, Ctrl+Break or the console closes"; }
std::string HeadlessStopHint() { return "Ctrl+C"; }

int RunServiceCommand(const TProgramOptions& AOptions, std::ostream& out, std::ostream& err) {
  switch (AOptions.Service) {
    case scInstall: return InstallService(AOptions, out, err);
    case scUninstall: return UninstallService(out, err);
    case scRun: return RunAsService(AOptions, err);
    case scNone: break;
  }
  return 2;
}

}  // namespace ovix
