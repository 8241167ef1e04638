// A program for scripts/windows-test: sends a control to a Windows service, as "sc control NAME
// paramchange" does on Windows (Wine's sc has no "control"). Exit status 0 when the service took
// it, 1 otherwise (with the system's error code), 2 on wrong usage.

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[2], "paramchange") != 0) {
    std::fprintf(stderr, "usage: SendServiceControl SERVICE paramchange\n");
    return 2;
  }
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    std::fprintf(stderr, "cannot open the service manager: error %lu\n", ::GetLastError());
    return 1;
  }
  // A parameter change needs the right to pause and continue.
  SC_HANDLE service = ::OpenServiceA(manager, argv[1], SERVICE_PAUSE_CONTINUE);
  SERVICE_STATUS status{};
  const bool sent =
      service != nullptr && ::ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status);
  const DWORD error = ::GetLastError();
  if (service != nullptr) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  if (!sent) {
    std::fprintf(stderr, "the service did not take paramchange: error %lu\n", error);
    return 1;
  }
  return 0;
}
