// Saves pictures of the demo client's windows for the documentation: the main window after
// "Get Embryo Data" and the image window after "Get Last Image" with the time overlay. Drives
// the real window against the server named in the INI file.
//
//   ovix-client-screenshots OUTPUT_FOLDER [INI_FILE]
//
// The login's user name and password come from the environment (OVIX_CLIENT_USER,
// OVIX_CLIENT_PASSWORD) so that they do not show in the process list. With OVIX_SCREENSHOT_FRAME
// set, the pictures are taken from the screen, with the windows' frames and captions as a user
// sees them.
//
// The buttons ask for fixed sample records. When the server's installation does not hold them
// (a generated demo installation has its own identifiers), the same requests are sent for the
// first patient, treatment and embryo that the server lists, so the pictures show real answers.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "ApiVocabulary.h"
#include "ClientConfiguration.h"
#include "ClientForm.h"
#include "HttpClient.h"
#include "ImageForm.h"

using namespace ovix;

namespace {

QPixmap Picture(QWidget* AWidget) {
  if (qEnvironmentVariableIsEmpty("OVIX_SCREENSHOT_FRAME")) return AWidget->grab();
  // The window must be on top and painted before the screen is read.
  AWidget->raise();
  AWidget->activateWindow();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 500) QApplication::processEvents(QEventLoop::AllEvents, 50);
  const QRect frame = AWidget->frameGeometry();
  return AWidget->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
}

bool Save(QWidget* AWidget, const QString& AFile) {
  QApplication::processEvents();
  const bool ok = Picture(AWidget).save(AFile, "PNG");
  std::cout << (ok ? "saved " : "could not save ") << AFile.toStdString() << "\n";
  return ok;
}

void Click(TClient& AClient, const char* AButton) {
  auto* b = AClient.findChild<QPushButton*>(AButton);
  if (!b) throw std::runtime_error(std::string("no button ") + AButton);
  b->click();
  QApplication::processEvents();
}

struct TSample {
  std::string PatientIDx;
  std::string TreatmentName;
  std::string EmbryoID;
};

// The first patient with a treatment that has embryos, asked quietly (nothing shown).
std::optional<TSample> FindSample(TClient& AClient) {
  THTTPClient& http = AClient.HTTPClient();
  const std::string base = AClient.BaseURL();
  const auto patients = http.GetJSON(base + ApiRoute::GetPatients);
  if (!patients || !patients->contains(ApiKey::Patients)) return std::nullopt;
  for (const auto& patient : (*patients)[ApiKey::Patients]) {
    const std::string idx = patient.value(ApiKey::PatientIDx, "");
    const auto treatments =
        http.GetJSON(base + THTTPClient::BuildURL(ApiRoute::GetTreatment,
                                                  {std::string(ApiParam::PatientIDx) + "=" + idx}));
    if (!treatments || !treatments->contains(ApiKey::TreatmentList)) continue;
    for (const auto& name : (*treatments)[ApiKey::TreatmentList]) {
      const std::string treatment = name.get<std::string>();
      const auto embryos = http.GetJSON(
          base + THTTPClient::BuildURL(ApiRoute::GetEmbryoID,
                                       {std::string(ApiParam::PatientIDx) + "=" + idx,
                                        std::string(ApiParam::TreatmentName) + "=" + treatment}));
      if (embryos && embryos->contains(ApiKey::EmbryoIDList) &&
          !(*embryos)[ApiKey::EmbryoIDList].empty())
        return TSample{idx, treatment, (*embryos)[ApiKey::EmbryoIDList][0].get<std::string>()};
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2 || argc > 3 || std::string(argv[1]) == "--help") {
    std::cerr << "Usage: ovix-client-screenshots OUTPUT_FOLDER [INI_FILE]\n"
                 "  Logs in with OVIX_CLIENT_USER / OVIX_CLIENT_PASSWORD, then saves\n"
                 "  client-embryo-data.png and image-last-image.png into OUTPUT_FOLDER.\n";
    return argc < 2 ? 2 : 0;
  }
  QApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  const TClientConfiguration configuration(
      argc == 3 ? std::filesystem::path(argv[2])
                : std::filesystem::path(TClientConfiguration::FileName));
  TClient client(configuration);
  client.show();
  QApplication::processEvents();

  const char* user = std::getenv("OVIX_CLIENT_USER");
  const char* password = std::getenv("OVIX_CLIENT_PASSWORD");
  if (user && password) client.SendLogin(user, password);
  if (client.HTTPClient().Token.empty()) {
    std::cerr << "login failed; set OVIX_CLIENT_USER and OVIX_CLIENT_PASSWORD to a web user of the "
                 "server\n";
    return 1;
  }

  std::optional<TSample> sample;
  try {
    sample = FindSample(client);
  } catch (const std::exception& e) {
    std::cerr << "cannot list the server's patients: " << e.what() << "\n";
  }

  Click(client, "btnGetEmbryoData");
  if (client.ResponseMemo->toPlainText().isEmpty() && sample)
    client.SendGetWithParameters(ApiRoute::GetEmbryoData, true,
                                 {{ApiParam::PatientIDx, sample->PatientIDx},
                                  {ApiParam::TreatmentName, sample->TreatmentName}});
  bool ok = Save(&client, out + "/client-embryo-data.png");

  Click(client, "btnGetLastImage");
  if (!client.ImageWindow()->isVisible() && sample)
    client.RequestLastImage(sample->EmbryoID, "0", true);
  if (client.ImageWindow()->isVisible()) {
    ok &= Save(client.ImageWindow(), out + "/image-last-image.png");
  } else {
    std::cerr << "no image came back\n";
    ok = false;
  }
  return ok ? 0 : 1;
}
