#pragma once
// TClient: the demo client's main window. One button per route sends a fixed sample request;
// the views show the URL, the request body, the raw bytes sent, the answer pretty-printed and
// the raw bytes received. Images go to the image window, the archive of all images to
// "Images.zip" in the current folder.
//
// Everything runs on the window's thread; a request blocks the window until it is answered.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "RequestCounters.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ovix {

class TClientConfiguration;
class TfrmImage;
class THTTPClient;

class TClient : public QWidget {
  Q_OBJECT

 public:
  using TJSON = nlohmann::ordered_json;
  using TPairs = std::vector<std::pair<std::string, std::string>>;

  // The server and trusted certificates come from TClientConfiguration::Instance().
  explicit TClient(QWidget* AOwner = nullptr);
  TClient(const TClientConfiguration& AConfiguration, QWidget* AOwner = nullptr);
  ~TClient() override;

  // Request operations; errors are shown in the views, never thrown.
  void ClearViews();
  std::optional<TJSON> SendGet(const std::string& ARoute,
                               const std::vector<std::string>& AParameters, bool AExpectJSON);
  void SendPost(const std::string& ARoute, const TJSON& AJSON);
  void SendLogin(const std::string& AUserName, const std::string& APassword);
  // Pairs with an empty name are skipped; an empty value still gives "name=".
  void SendGetWithParameters(const std::string& ARoute, bool AExpectJSON, const TPairs& APairs);
  void RequestImageByTime(const std::string& AEmbryoID, float AImageTime, float AMaxDiff,
                          int AFocalPlane, bool AOverlay);
  void RequestImageByRun(const std::string& AEmbryoID, int ARun, int AFocalPlane, bool AOverlay);
  void RequestLastImage(const std::string& AEmbryoID, const std::string& AFocalPlane,
                        bool AOverlay);
  // Saves the archive as "Images.zip" in the current folder (empty when nothing was found).
  void RequestAllImages(const std::string& AEmbryoID, const std::string& AFocalPlane,
                        bool AOverlay);
  void SendPostPatient();
  void SendPostTreatment();
  void SendPostOutcome();
  void ShowJSON(QPlainTextEdit* AMemo, const std::optional<TJSON>& AValue);
  // Throws when the bytes are not a JPEG picture.
  void ShowImage(const std::string& AStream);

  THTTPClient& HTTPClient() const { return *FHTTPClient; }
  TfrmImage* ImageWindow() const { return FImageForm; }
  const std::string& BaseURL() const { return FBaseURL; }

  QLineEdit* FunctionText;
  QPlainTextEdit* RequestMemo;
  QPlainTextEdit* RequestRawMemo;
  QPlainTextEdit* ResponseMemo;
  QPlainTextEdit* ResponseRawMemo;

 private:
  void BuildControls();
  void AddButton(const char* AName, const char* ACaption, int AX, int AY,
                 void (TClient::*AHandler)());
  // Adds the "Get Image duration" line after the request, whatever its outcome.
  void Timed(const std::string& ARoute, const TPairs& APairs);

  void btnLoginClick();
  void btnClearClick();
  void btnPostPatientClick();
  void btnPostTreatmentClick();
  void btnPostOutcomeClick();
  void btnGetPatientsClick();
  void btnGetOngoingPatientsClick();
  void btnGetPatientClick();
  void btnGetTreatmentsClick();
  void btnGetEmbryoIDsClick();
  void btnGetFertilizationTimeClick();
  void btnGetEmbryoDataClick();
  void btnGetEmbryoDetailsClick();
  void btnGetEmbryoFateClick();
  void btnGetAnnotationsClick();
  void btnGetTransfersClick();
  void btnGetTransferInfoClick();
  void btnGetEvaluationClick();
  void btnGetOxaScoreClick();
  void btnGetAllOxaScoresClick();
  void btnGetSystemInfoClick();
  void btnLookupBarcodeClick();
  void btnGetImageRunsClick();
  void btnGetImageByTimeClick();
  void btnGetImageByRunClick();
  void btnGetLastImageClick();
  void btnGetAllImagesClick();
  void btnGetImageTimeClick();
  void btnGetLateImageClick();

  std::unique_ptr<THTTPClient> FHTTPClient;
  TfrmImage* FImageForm = nullptr;  // owned: deleted in the destructor
  std::string FBaseURL;
  TRequestCounters FCounters;
};

}  // namespace ovix
