#pragma once

// Running as a system service, as far as the program itself takes part in it. On Windows the
// service manager starts programs through an entry point of their own, and the program installs
// and removes its service (ServiceControlWindows.cpp); elsewhere the system's own tools run the
// headless server (the systemd unit of packaging/) and none of this has an option
// (ServiceControlPosix.cpp).

#include <ostream>
#include <string>
#include <string_view>

#include "ProgramStart.h"

namespace ovix {

// The service command an argument of the command line names; scNone for every other argument,
// and for every argument where the system has no such commands.
TServiceCommand ServiceCommandOf(std::string_view AArgument);

// For --help: the usage lines and the option lines of the service commands, each line ending
// with a line break ("" where there are none).
std::string ServiceUsageLines();
std::string ServiceOptionLines();

// How an operator asks the headless server to stop on this system: the text of --help, and the
// shorter one of the start line.
std::string HeadlessStopText();
std::string HeadlessStopHint();

// Runs AOptions.Service: installs the service (to run with AOptions.ConfigFile, or the INI beside
// the program), removes it, or serves as the service the manager has started. Exit status 0 on
// success, 1 on failure (the reason goes to err), 2 where the system has no such command.
int RunServiceCommand(const TProgramOptions& AOptions, std::ostream& out, std::ostream& err);

}  // namespace ovix
