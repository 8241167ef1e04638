// The demo window, clicked for real under the offscreen platform, against a local TLS server
// that plays the API: it refuses requests without a token and answers each route with a small
// fixed answer, so every view can be checked exactly.

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "ClientConfiguration.h"
#include "ClientSamples.h"
#include "ClientWindowTesting.h"
#include "HttpClient.h"
#include "ImageForm.h"
#include "TestFiles.h"
#include "TestTlsServer.h"

namespace ovix {

using namespace clienttest;

namespace {

// Encodes a one-colour picture in memory, so no image file is needed beside the tests. The number
// of bytes depends on Qt's JPEG writer, which is why the tests compare pixel sizes and take the
// byte count from the answer's Content-Length.
std::string JPEG(int width, int height) {
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "JPEG");
  return bytes.toStdString();
}

// Made once, on the first call, and shared from then on. The server must present the same
// certificate that SetUp writes to ca.pem; a fresh one for each call would make the client refuse
// the connection.
const TTestCertificate& Certificate() {
  static const TTestCertificate cert = MakeCertificate("127.0.0.1", "IP:127.0.0.1");
  return cert;
}

// Without a query, find gives npos and substr returns the whole target; "/LOGIN?username=x" gives
// "/LOGIN".
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// Answers like the API server would, but from a table.
class TFakeAPI {
 public:
  // The handler holds this, so the object must stay where it was built. FServer, which has an
  // atomic member, can be neither copied nor moved and so enforces that.
  TFakeAPI() : FServer(Options(), [this](const TRecordedRequest& r) { return Handle(r); }) {}

  TTestTLSServer& Server() { return FServer; }
  // Read again for each request, so a test can change the answer between two clicks.
  int AllImagesStatus = 204;
  // Seven bytes, the terminator not counted. The escape \x04 ends before z, which is no
  // hexadecimal digit.
  std::string AllImages = std::string("PK\x03\x04zip", 7);
  std::string LastImage = JPEG(64, 48);

 private:
  // Static because it runs while FServer is being initialised and needs nothing of the object.
  static TTestTLSServer::TOptions Options() {
    TTestTLSServer::TOptions options;
    options.Certificate = Certificate();
    return options;
  }

  // The order matters: /LOGIN is answered before the token check, since a client logging in has no
  // token yet, and the other routes come after it, so without a token they give 401 whatever the
  // path.
  TTestResponse Handle(const TRecordedRequest& r) {
    TTestResponse answer;
    const std::string path = PathOf(r.Target);
    if (path == "/LOGIN") {
      // Compares the target still percent-encoded, so a wrong encoding in the client fails the
      // login. In the password p&ss#w%rd+ 1 the & becomes %26, # becomes %23, % becomes %25, +
      // becomes %2B and the blank %20; a bare & or # would end the value early.
      if (r.Target == "/LOGIN?username=Dr%20Ann&password=p%26ss%23w%25rd%2B%201") {
        answer.Body = R"({"Token":"tok-1"})";
      } else {
        answer.Status = 401;
        answer.Reason = "Login failed";
      }
      return answer;
    }
    // The header's presence is enough here; the tests compare the token's value themselves. Names
    // are recorded in lower case, so the lookup must use lower case too.
    if (!r.HasHeader("api-token")) {
      answer.Status = 401;
      answer.Reason = "Missing token";
      return answer;
    }
    // No body is set, which is why the tests expect an empty ResponseMemo after a POST.
    if (path.starts_with("/POST/")) {
      answer.Status = 201;
      answer.Reason = "Stored";
    } else if (path == "/GET/LASTIMAGE" || path == "/GET/IMAGE") {
      answer.ContentType = "image/jpeg";
      // This one image time is answered with text under the type image/jpeg, so that the client's
      // decoder has something to reject; other requests on these two routes get LastImage.
      answer.Body = path == "/GET/IMAGE" && r.Target.find("imageTime=150.25") != std::string::npos
                        ? std::string("not a picture")
                        : LastImage;
    } else if (path == "/GET/ALLIMAGES") {
      answer.Status = AllImagesStatus;
      answer.ContentType = "images/zip";
      // With 204 the body stays empty, and the Images.zip saved from it has a length of 0.
      if (AllImagesStatus == 200) answer.Body = AllImages;
    } else {
      // The path goes in without its query: "/GET/PATIENTS" gives
      // {"Route":"/GET/PATIENTS","List":[1,2]}. The list inside lets a test check how inner levels
      // are indented.
      answer.Body = R"({"Route":")" + path + R"(","List":[1,2]})";
    }
    return answer;
  }

  // Must stay the last member: a request can reach Handle as soon as the server runs, so the
  // fields Handle reads have to be built before it and destroyed after it.
  TTestTLSServer FServer;
};

// Gives each test its own folder, server and window, so that counters, token and recorded requests
// start afresh. FAPI is a member and therefore has its port before SetUp writes that into the ini
// file.
class ClientWindowTest : public ::testing::Test {
 protected:
  // The files must be there before TClient is built from them. CAFile is a relative name; the ini
  // file's folder and the current folder are the same here, so it is found from either.
  void SetUp() override {
    FPrevious = std::filesystem::current_path();
    std::filesystem::current_path(FDir.Path());  // Images.zip goes here
    WriteFile(FDir.Path(), "ca.pem", Certificate().CertPEM);
    WriteFile(FDir.Path(), "OvixDemoClient.ini",
              "[Server]\nServerIP=127.0.0.1\nServerPort=" + std::to_string(FAPI.Server().Port()) +
                  "\nCAFile=ca.pem\n");
    FClient = std::make_unique<TClient>(TClientConfiguration(FDir.Path() / "OvixDemoClient.ini"));
    FClient->show();
  }
  // The window goes while its server still runs, and the current folder is moved back before the
  // fixture's destructor gets to FDir.
  void TearDown() override {
    FClient.reset();
    std::filesystem::current_path(FPrevious);
  }

  // The answer is set up first because click() does not return while the modal dialog is open. A
  // login leaves one request in Requests(), which later counts must allow for. A failed ASSERT_EQ
  // returns from this helper, not from the calling test.
  void Login() {
    AnswerLoginDialog("Dr Ann", "p&ss#w%rd+ 1");
    Click(*FClient, "btnLogin");
    ASSERT_EQ(FClient->HTTPClient().Token, "tok-1");
  }

  // A copy as of the call; after a further click it has to be fetched again.
  std::vector<TRecordedRequest> Requests() { return FAPI.Server().Requests(); }
  std::string Base() { return "https://127.0.0.1:" + std::to_string(FAPI.Server().Port()); }

  TTempDir FDir;
  std::filesystem::path FPrevious;
  TFakeAPI FAPI;
  std::unique_ptr<TClient> FClient;
};

}  // namespace

TEST_F(ClientWindowTest, LayoutOfTheWindow) {
  EXPECT_EQ(FClient->windowTitle().toStdString(), "Ovix Demo Client");
  EXPECT_EQ(FClient->size(), QSize(1027, 620));
  EXPECT_EQ(FClient->minimumSize(), FClient->maximumSize()) << "fixed border";
  const struct {
    const char* Name;
    QRect Geometry;
  } views[] = {
      {"FunctionText", {276, 58, 719, 21}},      {"RequestMemo", {276, 104, 350, 163}},
      {"ResponseMemo", {645, 104, 350, 163}},    {"RequestRawMemo", {276, 292, 350, 247}},
      {"ResponseRawMemo", {645, 292, 350, 247}},
  };
  for (const auto& v : views) {
    auto* w = FClient->findChild<QWidget*>(v.Name);
    // ASSERT rather than EXPECT, as the next line uses the pointer.
    ASSERT_NE(w, nullptr) << v.Name;
    EXPECT_EQ(w->geometry(), v.Geometry) << v.Name;
  }
  const struct {
    const char* Name;
    const char* Caption;
    QPoint At;
  } buttons[] = {
      {"btnLogin", "Login", {16, 17}},
      {"btnClear", "Clear", {97, 17}},
      {"btnPostPatient", "Post Patient", {16, 85}},
      {"btnPostTreatment", "Post Treatment", {96, 85}},
      {"btnPostOutcome", "Post Outcome", {177, 85}},
      {"btnGetPatients", "Get Patients", {16, 154}},
      {"btnGetOngoingPatients", "Get Ongoing Patients", {97, 154}},
      {"btnGetPatient", "Get Patient", {178, 154}},
      {"btnGetTreatments", "Get Treatments", {16, 205}},
      {"btnGetEmbryoIDs", "Get Embryo IDs", {97, 205}},
      {"btnGetFertilizationTime", "Get Fertilization Time", {178, 205}},
      {"btnGetEmbryoData", "Get Embryo Data", {16, 256}},
      {"btnGetEmbryoDetails", "Get Embryo Details", {97, 256}},
      {"btnGetEmbryoFate", "Get Embryo Fate", {178, 256}},
      {"btnGetAnnotations", "Get Annotations", {16, 307}},
      {"btnGetTransfers", "Get Transfers", {97, 307}},
      {"btnGetTransferInfo", "Get Transfer Info", {178, 307}},
      {"btnGetEvaluation", "Get Evaluation", {16, 358}},
      {"btnGetOxaScore", "Get OxaScore", {97, 358}},
      {"btnGetAllOxaScores", "Get All OxaScores", {177, 358}},
      {"btnGetSystemInfo", "Get System Info", {16, 426}},
      {"btnLookupBarcode", "Lookup Barcode", {97, 426}},
      {"btnGetImageRuns", "Get Image Runs", {16, 509}},
      {"btnGetImageByTime", "Get Image by Time", {97, 509}},
      {"btnGetImageByRun", "Get Image by Run", {177, 509}},
      {"btnGetLastImage", "Get Last Image", {16, 560}},
      {"btnGetAllImages", "Get All Images", {96, 560}},
      {"btnGetImageTime", "Get Image Time", {177, 560}},
      {"btnGetLateImage", "Get Late Image", {258, 560}},
  };
  // The count catches a button that the table lacks, the loop one that the window lacks; a new
  // button therefore needs a row here.
  EXPECT_EQ(FClient->findChildren<QPushButton*>().size(), std::size(buttons));
  for (const auto& b : buttons) {
    auto* button = FClient->findChild<QPushButton*>(b.Name);
    ASSERT_NE(button, nullptr) << b.Name;
    EXPECT_EQ(button->geometry(), QRect(b.At, QSize(75, 45))) << b.Name;
    // Line breaks in a caption count as blanks, so the table holds the plain words.
    EXPECT_EQ(button->text().replace('\n', ' ').toStdString(), b.Caption) << b.Name;
  }
  auto* image = FClient->ImageWindow();
  EXPECT_EQ(image->windowTitle().toStdString(), "Image");
  EXPECT_TRUE(image->windowFlags().testFlag(Qt::Tool));
  EXPECT_EQ(image->size(), QSize(800, 800));
  // The image window exists from the start but stays hidden until there is a picture to show.
  EXPECT_FALSE(image->isVisible());
}

// The refusal carries a reason phrase but no body, so ResponseMemo stays empty and the failure
// shows in the status line of the raw view.
TEST_F(ClientWindowTest, DataButtonBeforeLoginSendsNoTokenAndShowsTheRefusalOnlyRaw) {
  Click(*FClient, "btnGetPatients");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].HasHeader("api-token"));
  EXPECT_EQ(Text(FClient->FunctionText), Base() + "/GET/PATIENTS");
  EXPECT_EQ(Text(FClient->ResponseMemo), "");
  EXPECT_TRUE(Text(FClient->ResponseRawMemo).starts_with("HTTP/1.1 401 Missing token"));
  EXPECT_TRUE(Text(FClient->RequestRawMemo).starts_with("GET /GET/PATIENTS HTTP/1.1"));
  EXPECT_EQ(Text(FClient->RequestRawMemo).find("API-token"), std::string::npos);
}

TEST_F(ClientWindowTest, LoginKeepsTheTokenAndNeverShowsThePassword) {
  bool masked = false;
  // The timer writes to masked while the dialog is open, that is, during the click below; the
  // local is still alive then and has its value once Click returns.
  AnswerLoginDialog("Dr Ann", "p&ss#w%rd+ 1", true, &masked);
  Click(*FClient, "btnLogin");
  EXPECT_TRUE(masked) << "the password field must not echo";
  EXPECT_EQ(FClient->HTTPClient().Token, "tok-1");
  // Eight stars for a password of twelve characters, so its length does not show either.
  EXPECT_EQ(Text(FClient->FunctionText), Base() + "/LOGIN?username=Dr%20Ann&password=********");
  EXPECT_EQ(Text(FClient->ResponseMemo), "{\n   \"Token\" : \"tok-1\"\n}");
  const std::string raw = Text(FClient->RequestRawMemo);
  EXPECT_TRUE(raw.starts_with("GET /LOGIN?username=Dr%20Ann&password=******** HTTP/1.1")) << raw;
  // Looked for in its encoded form, as that is how it would stand in a request line.
  EXPECT_EQ(raw.find("p%26ss"), std::string::npos);

  // A failed login keeps the token; a cancelled one sends nothing.
  AnswerLoginDialog("Dr Ann", "wrong");
  Click(*FClient, "btnLogin");
  EXPECT_EQ(FClient->HTTPClient().Token, "tok-1");
  EXPECT_TRUE(Text(FClient->ResponseRawMemo).starts_with("HTTP/1.1 401 Login failed"));
  AnswerLoginDialog("x", "y", false);
  Click(*FClient, "btnLogin");
  // The good login and the failed one; the cancelled dialog added none.
  EXPECT_EQ(Requests().size(), 2u);

  Click(*FClient, "btnGetPatients");
  EXPECT_EQ(Requests().back().Headers.at("api-token"), "tok-1");
  // Members keep the order of the answer, Route before List, and are not sorted. The list's
  // bracket is indented by six blanks and its elements by nine.
  EXPECT_EQ(Text(FClient->ResponseMemo),
            "{\n   \"Route\" : \"/GET/PATIENTS\",\n   \"List\" : \n      [\n         1,\n         "
            "2\n      ]\n}");
}

// Each row of SampleRequests gives a button with its method, target and body, so what the server
// received and what the window shows are checked against the same row.
TEST_F(ClientWindowTest, EveryButtonSendsItsSampleRequest) {
  Login();
  const auto cases = SampleRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Button);
    // Counted again for each row, because the login and the earlier clicks have left requests
    // behind; the click must add exactly one.
    const std::size_t before = Requests().size();
    Click(*FClient, c.Button);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const TRecordedRequest& r = requests.back();
    const bool post = c.Method == "POST";
    EXPECT_EQ(r.Method, c.Method);
    EXPECT_EQ(r.Target, c.Target);
    EXPECT_EQ(r.Headers.at("api-token"), "tok-1");
    EXPECT_EQ(r.Headers.at("user-agent"), "My Client Application v2");
    EXPECT_EQ(Text(FClient->FunctionText), Base() + c.Target);
    EXPECT_TRUE(
        Text(FClient->RequestRawMemo).starts_with(r.Method + " " + c.Target + " HTTP/1.1\n"));
    EXPECT_FALSE(Text(FClient->ResponseRawMemo).empty());
    if (post) {
      EXPECT_EQ(r.Body, c.Body);
      // The body is shown as sent, one pair per line; the answer only raw.
      const std::string shown = Text(FClient->RequestMemo);
      EXPECT_TRUE(shown.starts_with("{\n   \"")) << shown;
      EXPECT_EQ(Text(FClient->ResponseMemo), "");
      EXPECT_TRUE(Text(FClient->ResponseRawMemo).starts_with("HTTP/1.1 201 Stored"));
    }
  }
}

// Guards the number format and the order: 1.0 must not shrink to 1, and the members are not
// sorted, as HCGTest stands before GestationalSacs.
TEST_F(ClientWindowTest, PostOutcomeBodyIsPrettyPrinted) {
  Login();
  Click(*FClient, "btnPostOutcome");
  EXPECT_EQ(Text(FClient->RequestMemo),
            "{\n"
            "   \"EmbryoID\" : \"D2012.03.04_S0005_I006-2\",\n"
            "   \"HCGTest\" : \"Positive\",\n"
            "   \"GestationalSacs\" : 1.0,\n"
            "   \"FetalHeartBeat\" : 0.5,\n"
            "   \"LiveBornBabies\" : 0.5,\n"
            "   \"Abortion\" : \"No\",\n"
            "   \"TransferDate\" : \"2017.01.23\"\n"
            "}");
}

TEST_F(ClientWindowTest, CountersStepAndClearKeepsThemAndTheToken) {
  Login();
  // Clicks and cuts the named value out of the last target. With "imageRun=" at 11 and the next
  // '&' at 21, the value starts at 11 + 8 + 1 = 20 and has 21 - 11 - 8 - 1 = 1 character. Without
  // a further '&', find gives npos, the length becomes huge and substr stops at the end of the
  // target.
  auto sentValue = [&](const char* button, const std::string& name) {
    Click(*FClient, button);
    const std::string target = Requests().back().Target;
    const std::size_t at = target.find(name + "=");
    if (at == std::string::npos) return std::string("(none)");
    return target.substr(at + name.size() + 1, target.find('&', at) - at - name.size() - 1);
  };
  // The digits are those of a 32-bit float that grows by 1.1 with each click, its rounding carried
  // along: 11.1000003814697, 12.2000007629395, 13.3000011444092. A counter kept in double would
  // give other digits.
  EXPECT_EQ(sentValue("btnGetImageByTime", "imageTime"), "11.1000003814697");
  EXPECT_EQ(sentValue("btnGetImageByTime", "imageTime"), "12.2000007629395");
  // Back at the first value: this button has a counter of its own, apart from that of
  // btnGetImageByTime.
  EXPECT_EQ(sentValue("btnGetImageTime", "imageTime"), "11.1000003814697");
  EXPECT_EQ(sentValue("btnGetImageByRun", "imageRun"), "1");
  EXPECT_EQ(sentValue("btnGetImageByRun", "imageRun"), "2");

  Click(*FClient, "btnClear");
  for (const std::string& view :
       {Text(FClient->FunctionText), Text(FClient->RequestMemo), Text(FClient->RequestRawMemo),
        Text(FClient->ResponseMemo), Text(FClient->ResponseRawMemo)})
    EXPECT_EQ(view, "");
  // Each counter goes on from its value before the clear: 12.2 to 13.3, 11.1 to 12.2 and run 2 to
  // 3.
  EXPECT_EQ(sentValue("btnGetImageByTime", "imageTime"), "13.3000011444092");
  EXPECT_EQ(sentValue("btnGetImageTime", "imageTime"), "12.2000007629395");
  EXPECT_EQ(sentValue("btnGetImageByRun", "imageRun"), "3");
  EXPECT_EQ(Requests().back().Headers.at("api-token"), "tok-1");
}

TEST_F(ClientWindowTest, ImagesGoToTheImageWindowWithTheirDuration) {
  Login();
  Click(*FClient, "btnGetLastImage");
  TfrmImage* image = FClient->ImageWindow();
  EXPECT_TRUE(image->isVisible());
  // The window has shrunk from its initial 800 by 800 to the size of the picture.
  EXPECT_EQ(image->size(), QSize(64, 48));
  ASSERT_FALSE(image->Picture()->pixmap().isNull());
  EXPECT_EQ(image->Picture()->pixmap().size(), QSize(64, 48));
  const std::string shown = Text(FClient->ResponseMemo);
  EXPECT_TRUE(shown.starts_with("Get Image duration: ") && shown.ends_with(" ms")) << shown;

  // The raw view holds the headers and, for the body, only how much binary it left out.
  const std::string raw = Text(FClient->ResponseRawMemo);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\n")) << raw.substr(0, 40);
  const std::size_t length = raw.find("Content-Length: ");
  ASSERT_NE(length, std::string::npos) << raw;
  // 16 is the length of "Content-Length: ". The size is read from the answer because it depends on
  // the JPEG encoder.
  const std::string size = raw.substr(length + 16, raw.find('\n', length) - length - 16);
  // The number left out equals the whole Content-Length, so not one byte of the picture may reach
  // the view.
  EXPECT_TRUE(raw.ends_with("\n\n[" + size + " more bytes of binary data not shown]")) << raw;

  // An answer that is no picture shows the decoder's complaint, then the duration.
  Click(*FClient, "btnGetLateImage");
  EXPECT_TRUE(Text(FClient->ResponseMemo)
                  .starts_with("The answer is not a JPEG image\nGet Image duration: "));
  // The failed answer leaves the window at the size of the picture before it.
  EXPECT_EQ(image->size(), QSize(64, 48));
}

// A picture larger than the screen's available area is scaled down to it whole, its proportions
// kept; one that fits is shown at its own size.
TEST(ImageWindow, NeverLargerThanTheScreen) {
  TfrmImage window;
  // The available area leaves out what the desktop keeps for itself, such as a task bar. The cases
  // exceed it in both directions, in width alone and in height alone; in a room of 800 by 800 the
  // second picture is 1600 by 400 and may become 800 by 200 at most.
  const QSize room = window.screen()->availableGeometry().size();
  struct Case {
    QSize Picture;
    bool Scaled;
  } cases[] = {
      {room * 3, true},
      {QSize(room.width() * 2, room.height() / 2), true},
      {QSize(room.width() / 2, room.height() * 4), true},
      {QSize(64, 48), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Picture.width()) + "x" + std::to_string(c.Picture.height()));
    QImage picture(c.Picture, QImage::Format_RGB32);
    picture.fill(Qt::darkGray);
    window.ShowPicture(picture);
    const QSize shown = window.Picture()->pixmap().size();
    EXPECT_EQ(window.size(), shown);
    if (!c.Scaled) {
      EXPECT_EQ(shown, c.Picture);
      continue;
    }
    // Measured with the window's frame, so a picture that fills the room exactly would be too
    // large wherever the frame takes space.
    EXPECT_LE(window.frameGeometry().width(), room.width());
    EXPECT_LE(window.frameGeometry().height(), room.height());
    EXPECT_LT(shown.width(), c.Picture.width());
    const double ratio = double(c.Picture.width()) / c.Picture.height();
    // Two per cent of leeway, since width and height are rounded to whole pixels.
    EXPECT_NEAR(double(shown.width()) / shown.height(), ratio, ratio * 0.02);
  }
}

TEST_F(ClientWindowTest, AllImagesAreSavedAsImagesZip) {
  Login();
  const auto zip = FDir.Path() / "Images.zip";
  // An older file is put there first, so the test also shows that an empty answer replaces it: 13
  // bytes before, 0 after.
  WriteFile(FDir.Path(), "Images.zip", "older archive");
  Click(*FClient, "btnGetAllImages");  // 204: nothing found
  ASSERT_TRUE(std::filesystem::exists(zip));
  EXPECT_EQ(std::filesystem::file_size(zip), 0u);
  EXPECT_TRUE(Text(FClient->ResponseMemo).starts_with("Get Image duration: "));

  FAPI.AllImagesStatus = 200;
  Click(*FClient, "btnGetAllImages");
  const std::string saved = ReadFile(zip);
  EXPECT_EQ(saved, FAPI.AllImages);
}

TEST(ClientWindowErrorsTest, ConnectionFailuresShowTheirMessage) {
  unsigned short port = 0;
  {
    // Built just to obtain a port that was free; at the end of the block the server is gone and a
    // connection to that port fails.
    TFakeAPI gone;
    port = gone.Server().Port();
  }
  TTempDir dir;
  WriteFile(dir.Path(), "OvixDemoClient.ini",
            "[Server]\nServerPort=" + std::to_string(port) + "\n");
  // The ini file names no ServerIP, so the address in the messages below also checks the default.
  TClient client(TClientConfiguration(dir.Path() / "OvixDemoClient.ini"));
  Click(client, "btnGetPatients");
  EXPECT_TRUE(Text(client.ResponseMemo).starts_with("Cannot connect to 127.0.0.1:"))
      << Text(client.ResponseMemo);
  Click(client, "btnPostPatient");
  // A failed POST puts "Exception: " before the message, where the GET above shows it bare.
  EXPECT_TRUE(Text(client.ResponseMemo).starts_with("Exception: Cannot connect to 127.0.0.1:"))
      << Text(client.ResponseMemo);
  // The body appears in its view although it never reached a server.
  EXPECT_NE(Text(client.RequestMemo).find("\"PatientIDx\" : \"7395\""), std::string::npos);
}

TEST(ClientWindowErrorsTest, UntrustedServerIsRefused) {
  TFakeAPI api;
  TTempDir dir;
  // No CAFile: the server's self-signed certificate is not trusted.
  WriteFile(dir.Path(), "OvixDemoClient.ini",
            "[Server]\nServerPort=" + std::to_string(api.Server().Port()) + "\n");
  TClient client(TClientConfiguration(dir.Path() / "OvixDemoClient.ini"));
  Click(client, "btnGetPatients");
  EXPECT_NE(Text(client.ResponseMemo).find("certificate verify failed"), std::string::npos)
      << Text(client.ResponseMemo);
  // The handshake fails before any HTTP is sent, so the handler has nothing to record.
  EXPECT_TRUE(api.Server().Requests().empty());
}

}  // namespace ovix
