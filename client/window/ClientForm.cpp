#include "ClientForm.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTextCursor>

#include <chrono>
#include <clocale>
#include <fstream>
#include <stdexcept>

#include "ApiVocabulary.h"
#include "ClientConfiguration.h"
#include "HttpClient.h"
#include "ImageForm.h"
#include "LoginDialog.h"
#include "PrettyPrinter.h"
#include "Text.h"

namespace ovix {

namespace {

// The sample embryo and patient every data button asks about.
constexpr char SampleEmbryoID[] = "D2012.03.04_S0005_I006-2";
constexpr char SamplePatientIDx[] = "QX-B-6604182957_41877.3925160374";
// A relative name, so the archive lands in the working directory and replaces the one saved
// before.
constexpr char ZipFileName[] = "Images.zip";
constexpr char UserAgentText[] = "My Client Application v2";

// The length is passed along, so the text is not cut at a NUL byte; bytes that are not valid UTF-8
// come out as replacement characters.
QString ToQString(const std::string& AText) {
  return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// Whether a body is text the view can show: UTF-8 without NUL bytes.
bool IsText(std::string_view ABody) {
  while (!ABody.empty()) {
    const std::size_t length = UTF8SequenceLength(ABody);
    if (length == 0 || ABody.front() == '\0') return false;
    ABody.remove_prefix(length);
  }
  return true;
}

// Raw traffic as text. A binary body (pictures, archives) is left out whole, with a note of its
// size: its first bytes mean nothing to a reader, and megabytes of it would freeze the view.
QString RawText(const std::string& AData) {
  const std::size_t headEnd = AData.find("\r\n\r\n");
  const std::size_t bodyStart = headEnd == std::string::npos ? AData.size() : headEnd + 4;
  const std::string_view body = std::string_view(AData).substr(bodyStart);
  const bool binary = !IsText(body);
  QString text = ToQString(binary ? AData.substr(0, bodyStart) : AData);
  text.replace("\r\n", "\n");  // one line break in the view, not two
  if (binary)
    text += QString("[%1 more bytes of binary data not shown]")
                .arg(static_cast<qulonglong>(body.size()));
  return text;
}

// Breaks a caption at blanks so that each line fits the button, as the buttons' captions wrap.
QString WrapCaption(const QString& ACaption, const QFontMetrics& AMetrics, int AWidth) {
  QStringList lines;
  QString line;
  for (const QString& word : ACaption.split(' ', Qt::SkipEmptyParts)) {
    const QString candidate = line.isEmpty() ? word : line + ' ' + word;
    // A line is closed only when it already holds a word, so a single word wider than the button
    // gets a line of its own instead of an empty line before it.
    if (!line.isEmpty() && AMetrics.horizontalAdvance(candidate) > AWidth) {
      lines << line;
      line = word;
    } else {
      line = candidate;
    }
  }
  // The loop stores a line when the next word overflows it, so the last line is still pending
  // here.
  if (!line.isEmpty()) lines << line;
  return lines.join('\n');
}

// The raw views open at the top, where the request line or the status line stands.
void AppendRaw(QPlainTextEdit* AMemo, const QString& AText) {
  // Appends instead of replacing: when a GET is sent a second time on a new connection, both
  // sendings stand in the view until ClearViews empties it.
  AMemo->appendPlainText(AText);
  AMemo->moveCursor(QTextCursor::Start);
  AMemo->ensureCursorVisible();
}

// The owner becomes the Qt parent and deletes the view with itself. The object name is what
// findChild looks for.
QPlainTextEdit* MakeMemo(QWidget* AOwner, const char* AName, int AX, int AY, int AWidth,
                         int AHeight) {
  auto* memo = new QPlainTextEdit(AOwner);
  memo->setObjectName(AName);
  memo->setReadOnly(true);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo->setGeometry(AX, AY, AWidth, AHeight);
  return memo;
}

QLabel* MakeLabel(QWidget* AOwner, const char* AName, const char* AText, int AX, int AY) {
  auto* label = new QLabel(AText, AOwner);
  label->setObjectName(AName);
  label->move(AX, AY);
  // No layout manages these labels, so the size must be fitted to the text by hand or a long
  // caption would be cut off.
  label->adjustSize();
  return label;
}

void WriteWholeFile(const char* AName, const std::string& ABytes) {
  std::ofstream out(AName, std::ios::binary | std::ios::trunc);
  out.write(ABytes.data(), static_cast<std::streamsize>(ABytes.size()));
  // Closing flushes the last buffered bytes, so the check comes after it; a full disk may show up
  // only at this point.
  out.close();
  if (!out) throw std::runtime_error(std::string("Cannot write ") + AName);
}

}  // namespace

TClient::TClient(QWidget* AOwner) : TClient(*TClientConfiguration::Instance(), AOwner) {}

TClient::TClient(const TClientConfiguration& AConfiguration, QWidget* AOwner)
    : QWidget(AOwner), FHTTPClient(std::make_unique<THTTPClient>()) {
  // Every number this program prints or parses uses "."; the C library's functions follow the
  // locale the window system set from the user's settings.
  std::setlocale(LC_NUMERIC, "C");

  FHTTPClient->UserAgent = UserAgentText;
  // Set before the first request, because the HTTP client reads the certificate file when it opens
  // a connection.
  FHTTPClient->SetTrustedCertificateFile(AConfiguration.CAFile());
  // The password of a login shows as asterisks here as well as in the URL box.
  FHTTPClient->OnSent = [this](const std::string& AData) {
    AppendRaw(RequestRawMemo, RawText(MaskQueryParameter(AData, ApiParam::Password)));
  };
  FHTTPClient->OnReceived = [this](const std::string& AData) {
    AppendRaw(ResponseRawMemo, RawText(AData));
  };

  // The callbacks above use the memo pointers when they are called, not when they are set. No
  // request runs inside the constructor, so creating the views at this point is early enough.
  BuildControls();
  FImageForm = new TfrmImage(this);  // a window of its own that closes with this one
  FBaseURL = AConfiguration.GetBaseURL();
}

TClient::~TClient() {
  // The HTTP client goes first because its callbacks write into the views, which QWidget's
  // destructor deletes after this body. Deleting FImageForm by hand takes it off the list of
  // children, so it is not deleted twice.
  if (FHTTPClient->Connected()) FHTTPClient->Disconnect();
  FHTTPClient.reset();
  delete FImageForm;
}

void TClient::BuildControls() {
  setObjectName("Client");
  setWindowTitle("Ovix Demo Client");
  QFont font("Tahoma");
  font.setPointSize(8);
  setFont(font);
  // The controls stand at fixed pixel positions, so the window must not be resized. The right
  // column ends at 645 + 350 = 995 and the lowest buttons at 560 + 45 = 605, both inside 1027 by
  // 620.
  setFixedSize(1027, 620);

  QFont heading("Tahoma");
  heading.setPixelSize(19);
  for (QLabel* label : {MakeLabel(this, "lblRequest", "Request", 276, 10),
                        MakeLabel(this, "lblResponse", "Response", 645, 10)}) {
    // MakeLabel fitted the label to the small window font; with the larger font it has to be
    // fitted again.
    label->setFont(heading);
    label->adjustSize();
  }
  MakeLabel(this, "lblURL", "URL", 276, 39);
  MakeLabel(this, "lblRequestContent", "Content", 276, 85);
  MakeLabel(this, "lblResponseContent", "Content", 645, 85);
  MakeLabel(this, "lblRequestRaw", "Raw", 276, 273);
  MakeLabel(this, "lblResponseRaw", "Raw", 645, 273);

  FunctionText = new QLineEdit(this);
  FunctionText->setObjectName("FunctionText");
  FunctionText->setReadOnly(true);
  // Spans both columns: 276 + 719 = 995, the right edge of the response views.
  FunctionText->setGeometry(276, 58, 719, 21);
  RequestMemo = MakeMemo(this, "RequestMemo", 276, 104, 350, 163);
  ResponseMemo = MakeMemo(this, "ResponseMemo", 645, 104, 350, 163);
  RequestRawMemo = MakeMemo(this, "RequestRawMemo", 276, 292, 350, 247);
  ResponseRawMemo = MakeMemo(this, "ResponseRawMemo", 645, 292, 350, 247);

  // The first argument is the name by which the screenshot program finds a button to click, so
  // renaming one breaks that lookup. Buttons are 75 wide and their columns about 81 apart, which
  // leaves a gap of some six pixels.
  AddButton("btnLogin", "Login", 16, 17, &TClient::btnLoginClick);
  AddButton("btnClear", "Clear", 97, 17, &TClient::btnClearClick);
  AddButton("btnPostPatient", "Post Patient", 16, 85, &TClient::btnPostPatientClick);
  AddButton("btnPostTreatment", "Post Treatment", 96, 85, &TClient::btnPostTreatmentClick);
  AddButton("btnPostOutcome", "Post Outcome", 177, 85, &TClient::btnPostOutcomeClick);
  AddButton("btnGetPatients", "Get Patients", 16, 154, &TClient::btnGetPatientsClick);
  AddButton("btnGetOngoingPatients", "Get Ongoing Patients", 97, 154,
            &TClient::btnGetOngoingPatientsClick);
  AddButton("btnGetPatient", "Get Patient", 178, 154, &TClient::btnGetPatientClick);
  AddButton("btnGetTreatments", "Get Treatments", 16, 205, &TClient::btnGetTreatmentsClick);
  AddButton("btnGetEmbryoIDs", "Get Embryo IDs", 97, 205, &TClient::btnGetEmbryoIDsClick);
  AddButton("btnGetFertilizationTime", "Get Fertilization Time", 178, 205,
            &TClient::btnGetFertilizationTimeClick);
  AddButton("btnGetEmbryoData", "Get Embryo Data", 16, 256, &TClient::btnGetEmbryoDataClick);
  AddButton("btnGetEmbryoDetails", "Get Embryo Details", 97, 256,
            &TClient::btnGetEmbryoDetailsClick);
  AddButton("btnGetEmbryoFate", "Get Embryo Fate", 178, 256, &TClient::btnGetEmbryoFateClick);
  AddButton("btnGetAnnotations", "Get Annotations", 16, 307, &TClient::btnGetAnnotationsClick);
  AddButton("btnGetTransfers", "Get Transfers", 97, 307, &TClient::btnGetTransfersClick);
  AddButton("btnGetTransferInfo", "Get Transfer Info", 178, 307, &TClient::btnGetTransferInfoClick);
  AddButton("btnGetEvaluation", "Get Evaluation", 16, 358, &TClient::btnGetEvaluationClick);
  AddButton("btnGetOxaScore", "Get OxaScore", 97, 358, &TClient::btnGetOxaScoreClick);
  AddButton("btnGetAllOxaScores", "Get All OxaScores", 177, 358, &TClient::btnGetAllOxaScoresClick);
  AddButton("btnGetSystemInfo", "Get System Info", 16, 426, &TClient::btnGetSystemInfoClick);
  AddButton("btnLookupBarcode", "Lookup Barcode", 97, 426, &TClient::btnLookupBarcodeClick);
  AddButton("btnGetImageRuns", "Get Image Runs", 16, 509, &TClient::btnGetImageRunsClick);
  AddButton("btnGetImageByTime", "Get Image by Time", 97, 509, &TClient::btnGetImageByTimeClick);
  AddButton("btnGetImageByRun", "Get Image by Run", 177, 509, &TClient::btnGetImageByRunClick);
  AddButton("btnGetLastImage", "Get Last Image", 16, 560, &TClient::btnGetLastImageClick);
  AddButton("btnGetAllImages", "Get All Images", 96, 560, &TClient::btnGetAllImagesClick);
  AddButton("btnGetImageTime", "Get Image Time", 177, 560, &TClient::btnGetImageTimeClick);
  // Stands to the right of the three button columns, in the strip below the raw request view,
  // which ends at 292 + 247 = 539.
  AddButton("btnGetLateImage", "Get Late Image", 258, 560, &TClient::btnGetLateImageClick);
}

void TClient::AddButton(const char* AName, const char* ACaption, int AX, int AY,
                        void (TClient::*AHandler)()) {
  auto* button = new QPushButton(this);
  button->setObjectName(AName);
  button->setGeometry(AX, AY, 75, 45);
  button->setText(WrapCaption(ACaption, button->fontMetrics(), 75 - 8));
  button->setAccessibleName(ACaption);
  button->setToolTip(ACaption);
  // Enter presses the focused button as Space does; outside a dialog Qt leaves that off.
  button->setAutoDefault(true);
  connect(button, &QPushButton::clicked, this, AHandler);
}

// ---------------------------------------------------------------------------------------------
// Request operations

void TClient::ClearViews() {
  FunctionText->clear();
  RequestMemo->clear();
  RequestRawMemo->clear();
  ResponseMemo->clear();
  ResponseRawMemo->clear();
  // clear() only schedules a redraw, and the request that follows blocks the event loop; without
  // repaint the old answer would stay on screen until the new one arrives.
  for (QWidget* view : std::initializer_list<QWidget*>{FunctionText, RequestMemo, RequestRawMemo,
                                                       ResponseMemo, ResponseRawMemo})
    view->repaint();
}

// Runs one GET and shows its result. Returns the JSON value when one came back; an image, an
// archive, an empty answer or a failure gives none, so callers need no exception handling for the
// request.
std::optional<TClient::TJSON> TClient::SendGet(const std::string& ARoute,
                                               const std::vector<std::string>& AParameters,
                                               bool AExpectJSON) {
  ClearViews();
  // Built from the real parameters; the next line masks the password in the displayed copy alone,
  // so the server still receives it.
  const std::string url = FBaseURL + THTTPClient::BuildURL(ARoute, AParameters);
  FunctionText->setText(ToQString(MaskQueryParameter(url, ApiParam::Password)));
  FunctionText->setCursorPosition(0);  // the start of a long URL is what tells requests apart
  FunctionText->repaint();             // shows while the request runs
  try {
    if (AExpectJSON) {
      auto value = FHTTPClient->GetJSON(url);
      // Does nothing when there is no value, which leaves the content view as empty as ClearViews
      // made it.
      ShowJSON(ResponseMemo, value);
      return value;
    }
    const std::string stream = FHTTPClient->GetStream(url);
    // The route decides how a body that is not JSON is used: the archive goes to a file, anything
    // else is taken for a picture. An exception from either ends in the handlers below.
    if (ARoute == ApiRoute::GetAllImages)
      WriteWholeFile(ZipFileName, stream);
    else
      ShowImage(stream);
  } catch (const EHTTPProtocolError&) {
    // The raw response view already holds the status line and the server's reason.
  } catch (const std::exception& e) {
    // Also receives the errors of WriteWholeFile and ShowImage, so a full disk or an undecodable
    // picture is reported in the content view like a lost connection.
    ResponseMemo->appendPlainText(ToQString(e.what()));
    ResponseMemo->repaint();
  }
  return std::nullopt;
}

void TClient::SendPost(const std::string& ARoute, const TJSON& AJSON) {
  ClearViews();
  const std::string url = FBaseURL + ARoute;
  FunctionText->setText(ToQString(url));
  FunctionText->setCursorPosition(0);
  FunctionText->repaint();
  // Shown before sending, so the content can be read even when the server cannot be reached.
  ShowJSON(RequestMemo, AJSON);
  try {
    FHTTPClient->PostJSON(url, AJSON);
  } catch (const EHTTPProtocolError&) {
  } catch (const std::exception& e) {
    ResponseMemo->appendPlainText("Exception: " + ToQString(e.what()));
    ResponseMemo->repaint();
  }
}

void TClient::SendLogin(const std::string& AUserName, const std::string& APassword) {
  // BuildURL splits an entry at its first "=", so a password that contains "=" arrives complete.
  const std::vector<std::string> parameters{std::string(ApiParam::UserName) + "=" + AUserName,
                                            std::string(ApiParam::Password) + "=" + APassword};
  const auto value = SendGet(ApiRoute::Login, parameters, true);
  // A refused or failed login returns none and leaves the earlier token in use. A new token goes
  // out with the requests that follow.
  if (value && value->is_object()) {
    const auto token = value->find(ApiKey::Token);
    if (token != value->end() && token->is_string()) FHTTPClient->Token = token->get<std::string>();
  }
}

void TClient::SendGetWithParameters(const std::string& ARoute, bool AExpectJSON,
                                    const TPairs& APairs) {
  std::vector<std::string> parameters;
  // A pair without a name is skipped, but an empty value is kept and sent as "name=".
  for (const auto& [name, value] : APairs)
    if (!name.empty()) parameters.push_back(name + "=" + value);
  SendGet(ARoute, parameters, AExpectJSON);
}

void TClient::Timed(const std::string& ARoute, const TPairs& APairs) {
  // A steady clock does not jump when the system time is set. The span covers the whole of
  // SendGet, so decoding the picture or writing the archive counts as well as the transfer.
  const auto start = std::chrono::steady_clock::now();
  SendGetWithParameters(ARoute, false, APairs);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Must follow the request, since SendGet clears this view at its start; after a failure the line
  // stands below the error text.
  ResponseMemo->appendPlainText(ToQString("Get Image duration: " + IntToStr(ms.count()) + " ms"));
}

void TClient::RequestImageByTime(const std::string& AEmbryoID, float AImageTime, float AMaxDiff,
                                 int AFocalPlane, bool AOverlay) {
  // The float is widened to double and printed with up to 15 digits, so 11.1f is sent as
  // "11.1000003814697" while 10.0f is sent as plain "10".
  Timed(ApiRoute::GetImage, {{ApiParam::EmbryoID, AEmbryoID},
                             {ApiParam::ImageTime, FormatGeneral15(AImageTime)},
                             {ApiParam::MaxDiff, FormatGeneral15(AMaxDiff)},
                             {ApiParam::FocalPlane, IntToStr(AFocalPlane)},
                             {ApiParam::ImageOverlay, AOverlay ? "true" : "false"}});
}

void TClient::RequestImageByRun(const std::string& AEmbryoID, int ARun, int AFocalPlane,
                                bool AOverlay) {
  // Uses the same route as the request by time; which image is meant depends on whether a run or a
  // time is among the parameters.
  Timed(ApiRoute::GetImage, {{ApiParam::EmbryoID, AEmbryoID},
                             {ApiParam::ImageRun, IntToStr(ARun)},
                             {ApiParam::FocalPlane, IntToStr(AFocalPlane)},
                             {ApiParam::ImageOverlay, AOverlay ? "true" : "false"}});
}

void TClient::RequestLastImage(const std::string& AEmbryoID, const std::string& AFocalPlane,
                               bool AOverlay) {
  // The focal plane is text here and is passed on as given, unlike the two requests above, which
  // format an int.
  Timed(ApiRoute::GetLastImage, {{ApiParam::EmbryoID, AEmbryoID},
                                 {ApiParam::FocalPlane, AFocalPlane},
                                 {ApiParam::ImageOverlay, AOverlay ? "true" : "false"}});
}

void TClient::RequestAllImages(const std::string& AEmbryoID, const std::string& AFocalPlane,
                               bool AOverlay) {
  // The route makes SendGet save the body as a file, so the time shown includes writing it.
  Timed(ApiRoute::GetAllImages, {{ApiParam::EmbryoID, AEmbryoID},
                                 {ApiParam::FocalPlane, AFocalPlane},
                                 {ApiParam::ImageOverlay, AOverlay ? "true" : "false"}});
}

void TClient::SendPostPatient() {
  // The type is an ordered JSON object: the fields are sent and displayed in the order in which
  // they are assigned.
  TJSON body;
  body[ApiKey::PatientIDx] = "7395";
  body[ApiKey::PatientID] = "230785-7395";
  body[ApiKey::FirstName] = "Mirel";
  body[ApiKey::LastName] = "Varkon";
  body[ApiKey::DateOfBirth] = "1979.09.23";
  SendPost(ApiRoute::PostPatient, body);
}

void TClient::SendPostTreatment() {
  TJSON body;
  body[ApiKey::PatientIDx] = "7395";
  body[ApiKey::TreatmentIDx] = "8462";
  body[ApiKey::TreatmentName] = "First Treatment";
  body[ApiKey::StartDate] = "2017.01.09";
  SendPost(ApiRoute::PostTreatment, body);
}

void TClient::SendPostOutcome() {
  // The sample's numbers are single-precision values on their way into the body.
  const float gestationalSacs = 1.0f;
  // Halves and whole numbers are exact in single precision, so widening to double below adds no
  // stray digits: 0.5f is sent as 0.5. A value such as 0.1f would show its rounding error.
  const float fetalHeartBeat = 0.5f;
  const float liveBornBabies = 0.5f;
  TJSON body;
  body[ApiKey::EmbryoID] = SampleEmbryoID;
  body[ApiKey::HCGTest] = "Positive";
  body[ApiKey::GestationalSacs] = static_cast<double>(gestationalSacs);
  body[ApiKey::FetalHeartBeat] = static_cast<double>(fetalHeartBeat);
  body[ApiKey::LiveBornBabies] = static_cast<double>(liveBornBabies);
  body[ApiKey::Abortion] = "No";
  body[ApiKey::TransferDate] = "2017.01.23";
  SendPost(ApiRoute::PostOutcome, body);
}

void TClient::ShowJSON(QPlainTextEdit* AMemo, const std::optional<TJSON>& AValue) {
  // No value means nothing to print; a JSON null is a value and is printed.
  if (!AValue) return;
  std::vector<std::string> lines;
  PrettyPrintJSON(*AValue, lines, 0);
  QStringList text;
  // Turns CR LF pairs inside a printed line into single breaks, so the view does not show an extra
  // empty line.
  for (const std::string& line : lines) text << ToQString(line).replace("\r\n", "\n");
  AMemo->setPlainText(text.join('\n'));
  AMemo->repaint();
}

void TClient::ShowImage(const std::string& AStream) {
  // An answer without a body is not an error: the image window keeps its present state.
  if (AStream.empty()) return;
  QImage picture;
  if (!picture.loadFromData(reinterpret_cast<const uchar*>(AStream.data()),
                            static_cast<int>(AStream.size()), "JPEG"))
    throw std::runtime_error("The answer is not a JPEG image");
  FImageForm->ShowPicture(picture);
}

// ---------------------------------------------------------------------------------------------
// Buttons

void TClient::btnLoginClick() {
  TLoginDialog dialog(this);
  // Cancelling sends nothing and leaves the views and the current token as they were.
  if (dialog.exec() != QDialog::Accepted) return;
  SendLogin(dialog.UserName(), dialog.Password());
}

// Empties the five views; the login token, the sample counters and the image window are not
// touched.
void TClient::btnClearClick() { ClearViews(); }
void TClient::btnPostPatientClick() { SendPostPatient(); }
void TClient::btnPostTreatmentClick() { SendPostTreatment(); }
void TClient::btnPostOutcomeClick() { SendPostOutcome(); }
void TClient::btnGetPatientsClick() { SendGetWithParameters(ApiRoute::GetPatients, true, {}); }
void TClient::btnGetOngoingPatientsClick() {
  SendGetWithParameters(ApiRoute::GetOngoingPatients, true, {});
}
void TClient::btnGetPatientClick() {
  SendGetWithParameters(ApiRoute::GetPatient, true, {{ApiParam::PatientID, "7395-5186"}});
}
void TClient::btnGetTreatmentsClick() {
  SendGetWithParameters(ApiRoute::GetTreatment, true, {{ApiParam::PatientIDx, SamplePatientIDx}});
}
void TClient::btnGetEmbryoIDsClick() {
  SendGetWithParameters(
      ApiRoute::GetEmbryoID, true,
      {{ApiParam::PatientIDx, SamplePatientIDx}, {ApiParam::TreatmentName, "Timelapse"}});
}
void TClient::btnGetFertilizationTimeClick() {
  SendGetWithParameters(ApiRoute::GetFertilizationTime, true,
                        {{ApiParam::EmbryoID, SampleEmbryoID}});
}
void TClient::btnGetEmbryoDataClick() {
  SendGetWithParameters(ApiRoute::GetEmbryoData, true,
                        {{ApiParam::PatientIDx, "LMT-RV4417K92WQ_41311.8264409175"},
                         {ApiParam::TreatmentName, "Algorithm"}});
}
void TClient::btnGetEmbryoDetailsClick() {
  SendGetWithParameters(ApiRoute::GetEmbryoDetails, true, {{ApiParam::EmbryoID, SampleEmbryoID}});
}
void TClient::btnGetEmbryoFateClick() {
  SendGetWithParameters(ApiRoute::GetEmbryoFate, true, {{ApiParam::EmbryoID, SampleEmbryoID}});
}
void TClient::btnGetAnnotationsClick() {
  SendGetWithParameters(ApiRoute::GetAnnotation, true, {{ApiParam::EmbryoID, SampleEmbryoID}});
}
void TClient::btnGetTransfersClick() {
  SendGetWithParameters(ApiRoute::GetTransfers, true, {{ApiParam::PatientIDx, SamplePatientIDx}});
}
void TClient::btnGetTransferInfoClick() {
  SendGetWithParameters(
      ApiRoute::GetTransferInfo, true,
      {{ApiParam::TransferDate, "2017.01.09"}, {ApiParam::PatientIDx, SamplePatientIDx}});
}
void TClient::btnGetEvaluationClick() {
  SendGetWithParameters(ApiRoute::GetEvaluation, true, {{ApiParam::EmbryoID, SampleEmbryoID}});
}
void TClient::btnGetOxaScoreClick() {
  SendGetWithParameters(ApiRoute::GetOxaScore, true,
                        {{ApiParam::EmbryoID, "D2012.03.04_S0131_I006-2"}});
}
// Same route as the button before it, but without an embryo ID.
void TClient::btnGetAllOxaScoresClick() { SendGetWithParameters(ApiRoute::GetOxaScore, true, {}); }
void TClient::btnGetSystemInfoClick() { SendGetWithParameters(ApiRoute::GetSystemInfo, true, {}); }
void TClient::btnLookupBarcodeClick() {
  SendGetWithParameters(ApiRoute::GetBarcodeInfo, true, {{ApiParam::Barcode, "200030000047551"}});
}
void TClient::btnGetImageRunsClick() {
  SendGetWithParameters(ApiRoute::GetImageRuns, true, {{ApiParam::EmbryoID, SampleEmbryoID}});
}
void TClient::btnGetImageByTimeClick() {
  // The counter moves on before the request is sent, so a failed request uses up its value too:
  // the first press asks for about 11.1, the second for about 12.2, whatever came back.
  RequestImageByTime(SampleEmbryoID, FCounters.NextImageByTime(), 10.0f, -2, true);
}
void TClient::btnGetImageByRunClick() {
  // Runs are counted apart from the times, starting at 1 on the first press.
  RequestImageByRun(SampleEmbryoID, FCounters.NextRun(), -2, true);
}
void TClient::btnGetLastImageClick() { RequestLastImage(SampleEmbryoID, "3", true); }
void TClient::btnGetAllImagesClick() { RequestAllImages(SampleEmbryoID, "3", true); }
void TClient::btnGetImageTimeClick() {
  // The answer is JSON and not a picture, so this goes past Timed and no duration is printed. Its
  // counter is separate: pressing "Get Image by Time" does not shift the times asked for here.
  SendGetWithParameters(ApiRoute::GetImageTime, true,
                        {{ApiParam::EmbryoID, SampleEmbryoID},
                         {ApiParam::ImageTime, FormatGeneral15(FCounters.NextImageTime())},
                         {ApiParam::MaxDiff, "10"}});
}
void TClient::btnGetLateImageClick() {
  // A fixed time instead of a counter, so repeated presses send the same request. 150.25 is exact
  // in single precision and goes out as "150.25".
  RequestImageByTime(SampleEmbryoID, 150.25f, 10.0f, 0, true);
}

}  // namespace ovix
