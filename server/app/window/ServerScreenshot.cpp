// Saves a picture of the server's control window after Start, for the documentation. Drives the
// real window with a real click against the installation named in the INI file; the listener is
// bound to the loopback address only, since nobody is meant to reach it.
//
//   ovix-server-screenshot OUTPUT.png [--config FILE] [--debug]
//
// --debug chooses "Debug" in the level list before Start, as an operator would to watch requests.
// With OVIX_SCREENSHOT_USER and OVIX_SCREENSHOT_PASSWORD set, one login is sent with curl after
// Start, so that the picture shows a request; the password goes to curl on its standard input,
// never on a command line. Under Wine, OVIX_SCREENSHOT_CURL names the Linux curl program and
// OVIX_SCREENSHOT_CURL_OPTIONS the file of curl options with the login's fields instead. With
// OVIX_SCREENSHOT_FRAME set, the picture is taken from the screen, with the window's frame and
// caption as a user sees them.

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>

#include <exception>
#include <iostream>
#include <string>

#include "ApiManager.h"
#include "Configuration.h"
#include "ServerWindow.h"

using namespace ovix;

namespace {

const char* kUsage =
    "Usage: ovix-server-screenshot OUTPUT.png [--config FILE] [--debug]\n"
    "  Opens the server window, presses Start and saves the window as a PNG picture.\n"
    "  --config FILE  the server's INI file (default: OvixPublicAPI.ini beside the program)\n"
    "  --debug        choose the Debug level first\n";

// Lets the window's log timer bring the lines of the start into the view.
void Settle(int AMilliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < AMilliseconds) QApplication::processEvents(QEventLoop::AllEvents, 50);
}

void SendLogin(unsigned short APort) {
  const QStringList options = {"-s",
                               "-k",
                               "-o",
                               "/dev/null",
                               "--tlsv1.2",
                               "--tls-max",
                               "1.2",
                               "--ciphers",
                               "AES128-GCM-SHA256",
                               "--max-time",
                               "10",
                               "--url",
                               "https://127.0.0.1:" + QString::number(APort) + "/LOGIN",
                               "-K"};
  QProcess curl;
  // A Linux curl started from a Windows program under Wine gets no pipe as its standard input:
  // there the login's fields come in a file of curl options.
  if (!qEnvironmentVariableIsEmpty("OVIX_SCREENSHOT_CURL")) {
    curl.start(qEnvironmentVariable("OVIX_SCREENSHOT_CURL"),
               options + QStringList{qEnvironmentVariable("OVIX_SCREENSHOT_CURL_OPTIONS")});
    if (!curl.waitForStarted(5000))
      std::cerr << "ovix-server-screenshot: curl did not start; no request in the picture\n";
    curl.waitForFinished(15000);
    return;
  }
  const QByteArray user = qgetenv("OVIX_SCREENSHOT_USER");
  const QByteArray password = qgetenv("OVIX_SCREENSHOT_PASSWORD");
  if (user.isEmpty() || password.isEmpty()) return;
  const auto quoted = [](const QByteArray& AText) {
    QByteArray out = AText;
    out.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + out + '"';
  };
  curl.start(QStringLiteral("curl"), options + QStringList{"-"});
  if (!curl.waitForStarted(5000)) {
    std::cerr << "ovix-server-screenshot: curl did not start; no request in the picture\n";
    return;
  }
  curl.write("data-urlencode = " + quoted("username=" + user) + "\n");
  curl.write("data-urlencode = " + quoted("password=" + password) + "\n");
  curl.closeWriteChannel();
  curl.waitForFinished(15000);
}

QPixmap Picture(QWidget& AWindow) {
  if (qEnvironmentVariableIsEmpty("OVIX_SCREENSHOT_FRAME")) return AWindow.grab();
  AWindow.raise();
  Settle(300);
  const QRect frame = AWindow.frameGeometry();
  return AWindow.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string output;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--config" && i + 1 < argc) {
      TConfiguration::SetIniFileName(argv[++i]);
    } else if (arg == "--debug") {
      debug = true;
    } else if (output.empty() && !arg.starts_with("-")) {
      output = arg;
    } else {
      std::cerr << "ovix-server-screenshot: unexpected argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (output.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  QApplication app(argc, argv);
  try {
    TServer window;
    window.APIManager().Listener().BindAddress = "127.0.0.1";
    window.show();
    if (debug) {
      window.cbLogLevel->setCurrentIndex(3);
      window.OnLogLevelChanged(3);
    }
    Settle(700);
    window.btnStart->click();
    if (!window.btnStop->isEnabled()) {
      std::cerr << "ovix-server-screenshot: Start failed; see the window's log:\n"
                << window.Log->toPlainText().toStdString() << "\n";
      return 1;
    }
    SendLogin(window.APIManager().Listener().LocalPort());
    Settle(1200);
    if (!Picture(window).save(QString::fromStdString(output), "PNG")) {
      std::cerr << "ovix-server-screenshot: cannot write " << output << "\n";
      return 1;
    }
    std::cout << "saved " << output << "\n";
    window.btnStop->click();
  } catch (const std::exception& e) {
    std::cerr << "ovix-server-screenshot: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
