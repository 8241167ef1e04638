// Systems whose service manager runs the headless server as it is (systemd, with the unit of
// packaging/): no service commands.

#include "ServiceControl.h"

namespace ovix {

TServiceCommand ServiceCommandOf(std::string_view) { return scNone; }

std::string ServiceUsageLines() { return {}; }
std::string ServiceOptionLines() { return {}; }

std::string HeadlessStopText() {
  return "SIGINT (Ctrl-C) or SIGTERM; SIGHUP reloads the certificate";
}
std::string HeadlessStopHint() { return "Ctrl-C or SIGTERM"; }

int RunServiceCommand(const TProgramOptions&, std::ostream&, std::ostream& err) {
  err << "OvixPublicAPIApplication: this system runs services with its own tools\n";
  return 2;
}

}  // namespace ovix
