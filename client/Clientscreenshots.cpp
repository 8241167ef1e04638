// Saves pictures of the demo client's windows for the documentation: the main window after
// "Get Embryo Data" and the image window after "Get Last Image". Drives the real window with
// real clicks against the server named in the INI file.
//
//   ovix-client-screenshots OUTPUT_FOLDER [INI_FILE]
//
// The login's user name and password come from the environment (OVIX_CLIENT_USER,
// OVIX_CLIENT_PASSWORD) so that they do not show in the process list.

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "ClientConfiguration.h"
#include "ClientForm.h"
#include "ImageForm.h"

namespace {

bool Save(QWidget* widget, const QString& file) {
  QApplication::processEvents();
  const bool ok = widget->grab().save(file, "PNG");
  std::cout << (ok ? "saved " : "could not save ") << file.toStdString() << "\n";
  return ok;
}

void Click(TClient& client, const char* button) {
  auto* b = client.findChild<QPushButton*>(button);
  if (!b) throw std::runtime_error(std::string("no button ") + button);
  b->click();
  QApplication::processEvents();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2 || argc > 3 || std::string(argv[1]) == "--help") {
    std::cerr << "Usage: ovix-client-screenshots OUTPUT_FOLDER [INI_FILE]\n"
                 "  Logs in with OVIX_CLIENT_USER / OVIX_CLIENT_PASSWORD when set, then saves\n"
                 "  client-embryo-data.png, client-last-image.png and image-last-image.png.\n";
    return argc < 2 ? 2 : 0;
  }
  QApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  const TClientConfiguration configuration(argc == 3 ? std::filesystem::path(argv[2])
                                                     : std::filesystem::path(TClientConfiguration::FileName));
  TClient client(configuration);
  client.show();
  QApplication::processEvents();

  const char* user = std::getenv("OVIX_CLIENT_USER");
  const char* password = std::getenv("OVIX_CLIENT_PASSWORD");
  if (user && password) client.SendLogin(user, password);

  bool ok = true;
  Click(client, "btnGetEmbryoData");
  ok &= Save(&client, out + "/client-embryo-data.png");
  Click(client, "btnGetLastImage");
  ok &= Save(&client, out + "/client-last-image.png");
  if (client.ImageWindow()->isVisible())
    ok &= Save(client.ImageWindow(), out + "/image-last-image.png");
  else
    ok = false, std::cerr << "no image came back; see client-last-image.png\n";
  return ok ? 0 : 1;
}
