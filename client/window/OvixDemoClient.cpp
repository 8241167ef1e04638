// The demo client program: one window with a button per route of the API server.

#include <QApplication>
#include <QMessageBox>

#include <cstring>
#include <exception>
#include <iostream>

#include "ClientForm.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

using namespace ovix;

namespace {

// Shows an error that escaped a button's handler in a message box instead of ending the program.
class TClientApplication : public QApplication {
 public:
  using QApplication::QApplication;

  // Events for the program's widgets are delivered through here, so an exception from a click
  // handler stops at this point instead of unwinding through Qt's event loop, which does not
  // support that.
  bool notify(QObject* AReceiver, QEvent* AEvent) override {
    try {
      return QApplication::notify(AReceiver, AEvent);
    } catch (const std::exception& e) {
      QMessageBox::critical(activeWindow(), applicationName(), QString::fromUtf8(e.what()));
    } catch (...) {
      QMessageBox::critical(activeWindow(), applicationName(), "Unknown error");
    }
    // Reached only after an exception: the event counts as unhandled and the loop carries on.
    return false;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout
          << "Usage: OvixDemoClient\n\n"
             "A window with one button per route of the Ovix Public API server. Each button sends\n"
             "a sample request and shows the URL, the raw request and answer, and the answer's "
             "JSON.\n\n"
             "The server is read from OvixDemoClient.ini in the current folder:\n"
             "  [Server]\n"
             "  ServerIP=127.0.0.1     (default)\n"
             "  ServerPort=4000        (default)\n"
#ifdef _WIN32
             // OpenSSL reads no certificate store of Windows'.
             "  CAFile=cert\\ca.pem     (the certificates to trust; Windows' own store is not "
             "read)\n\n"
#else
             "  CAFile=cert/ca.pem     (optional: trusted certificates besides the system's)\n\n"
#endif
             "\"Get All Images\" writes Images.zip into the current folder.\n";
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "OvixDemoClient " OVIX_VERSION "\n";
      return 0;
    }
  }
#ifdef _WIN32
  // A console program, so that --help and --version answer in a console. Started from Explorer
  // it gets a console of its own, which is of no use beside the window; a console it was started
  // from stays as it is.
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
#endif
  TClientApplication app(argc, argv);
  app.setApplicationName("Ovix Demo Client");
  try {
    TClient client;
    client.show();
    return app.exec();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, "Ovix Demo Client", QString::fromUtf8(e.what()));
    return 1;
  }
}
