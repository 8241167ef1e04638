// The demo window against the real server on loopback: a generated installation, the API
// manager over TLS 1.2, and the window's own buttons and views, clicked and read under the
// offscreen platform.

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "ApiManager.h"
#include "ClientConfiguration.h"
#include "ClientSamples.h"
#include "ClientWindowTesting.h"
#include "E2EFixture.h"
#include "HttpClient.h"
#include "ImageForm.h"
#include "PrettyPrinter.h"
#include "TestFiles.h"
#include "TestTlsServer.h"

namespace ovix {

using namespace clienttest;

namespace {

// The generated pictures get this size, and the picture test compares the window and its pixmap
// with it. The sides differ, so swapping width and height would show.
constexpr int PictureWidth = 96;
constexpr int PictureHeight = 64;

// The status line's code and reason at the top of the raw response view, "" when none.
std::string StatusLine(const QPlainTextEdit* raw) {
  const std::string text = Text(raw);
  const std::string prefix = "HTTP/1.1 ";
  if (!text.starts_with(prefix)) return {};
  // For "HTTP/1.1 200 OK\n" the prefix takes 9 characters and the line end is at 15, so 6
  // characters, "200 OK", are returned. Without a line end the count is still huge and the rest of
  // the text comes back.
  return text.substr(prefix.size(), text.find('\n') - prefix.size());
}

// The body at the end of the raw response view (after the blank line that ends the headers).
std::string RawBody(const QPlainTextEdit* raw) {
  const std::string text = Text(raw);
  // The first empty line ends the headers; later ones belong to the body and stay in it.
  const std::size_t at = text.find("\n\n");
  return at == std::string::npos ? std::string() : text.substr(at + 2);
}

// "Get Image duration: <digits> ms" and nothing else.
bool IsDurationLine(const std::string& text) {
  const std::string head = "Get Image duration: ", tail = " ms";
  // The size test rejects a line without digits. Head and tail take 20 and 3 characters, so "Get
  // Image duration: 15 ms", with 25, leaves the two digits "15" to check.
  if (!text.starts_with(head) || !text.ends_with(tail) || text.size() <= head.size() + tail.size())
    return false;
  const std::string digits = text.substr(head.size(), text.size() - head.size() - tail.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

// The pretty printer's lines as the memo shows them.
std::string Pretty(const std::string& json) {
  std::vector<std::string> lines;
  // ordered_json keeps the keys in the order of the text, where plain json would sort them and the
  // comparison with the view would fail.
  PrettyPrintJSON(nlohmann::ordered_json::parse(json), lines, 0);
  std::string text;
  for (std::string line : lines) {
    for (std::size_t at; (at = line.find("\r\n")) != std::string::npos;) line.replace(at, 2, "\n");
    // A line break goes before a line once there is text, so "{" and "}" become "{\n}" with no
    // break at the end.
    text += (text.empty() ? "" : "\n") + line;
  }
  return text;
}

// Starts a server with generated data for each test and opens the client window against it. The
// tests then click buttons by name or call the window's request methods, and read the results from
// its views.
class ClientWindowE2ETest : public e2e::TE2ETest {
 protected:
  void SetUp() override {
    e2e::TServerOptions options;
    options.Sample.PictureWidth = PictureWidth;
    options.Sample.PictureHeight = PictureHeight;
    options.Sample.Runs = 3;
    options.RequestsPerSecond = 1000;  // the tests click faster than a person
    StartServer(options);
    // A failed ASSERT inside StartServer leaves only that function, so SetUp has to stop here
    // itself; the steps below need the running server's certificate and port.
    if (HasFatalFailure()) return;
    // The client checks the server's certificate against the address it connects to; the
    // harness's self-signed one names 127.0.0.1, so trusting it is all the client needs.
    WriteFile(Folder(), "client-ca.pem", ReadFile(CertificateFile()));

    // Saved before the switch, so that an FPrevious that is not empty tells TearDown there is a
    // folder to go back to.
    FPrevious = std::filesystem::current_path();
    std::filesystem::current_path(Folder());  // Images.zip goes here
    WriteFile(Folder(), "OvixDemoClient.ini",
              "[Server]\nServerIP=127.0.0.1\nServerPort=" +
                  std::to_string(Manager().Listener().LocalPort()) + "\nCAFile=client-ca.pem\n");
    // Comes after the ini file is written, since the configuration is built from its path.
    FClient =
        std::make_unique<ovix::TClient>(TClientConfiguration(Folder() / "OvixDemoClient.ini"));
    FClient->show();
  }

  // The window goes first, while the working folder is still the test's own. The working folder
  // belongs to the whole process, so leaving it changed would affect later tests.
  void TearDown() override {
    FClient.reset();
    if (!FPrevious.empty()) std::filesystem::current_path(FPrevious);
  }

  // The dialog's answer is arranged before the click, as the token is checked as soon as Click
  // returns. A failed ASSERT here ends this helper, not the calling test.
  void LoginThroughTheDialog() {
    AnswerLoginDialog(UserName(), Password());
    Click(*FClient, "btnLogin");
    ASSERT_FALSE(FClient->HTTPClient().Token.empty()) << Text(FClient->ResponseRawMemo);
  }

  // Has no slash at the end, because the targets appended to it begin with one, as in
  // "/GET/PATIENTS".
  std::string Base() {
    return "https://127.0.0.1:" + std::to_string(Manager().Listener().LocalPort());
  }

  // An embryo of the generated installation that has pictures.
  std::string GeneratedEmbryo() const {
    // Takes the first embryo of the first slide that has one; slides without embryos are passed
    // over. The result is empty when there is none, which the caller has to check.
    for (const auto& patient : Installation().Patients)
      for (const auto& treatment : patient.Treatments)
        for (const auto& slide : treatment.Slides)
          if (!slide.Embryos.empty()) return slide.Embryos.front().EmbryoID;
    return {};
  }

  std::filesystem::path FPrevious;
  std::unique_ptr<ovix::TClient> FClient;
};

}  // namespace

TEST_F(ClientWindowE2ETest, DataButtonBeforeLoginIsRefusedInTheRawViewOnly) {
  Click(*FClient, "btnGetPatients");
  EXPECT_EQ(Text(FClient->FunctionText), Base() + "/GET/PATIENTS");
  EXPECT_TRUE(Text(FClient->RequestRawMemo).starts_with("GET /GET/PATIENTS HTTP/1.1\n"));
  // No token has been issued yet, so the request must go out without the header and the server
  // answers 401.
  EXPECT_EQ(Text(FClient->RequestRawMemo).find("API-token"), std::string::npos);
  EXPECT_TRUE(StatusLine(FClient->ResponseRawMemo).starts_with("401"))
      << Text(FClient->ResponseRawMemo);
  EXPECT_EQ(Text(FClient->ResponseMemo), "");
}

TEST_F(ClientWindowE2ETest, LoginKeepsTheTokenAndAFailedOneKeepsThePrevious) {
  bool masked = false;
  AnswerLoginDialog(UserName(), Password(), true, &masked);
  Click(*FClient, "btnLogin");
  EXPECT_TRUE(masked);
  const std::string token = FClient->HTTPClient().Token;
  ASSERT_FALSE(token.empty()) << Text(FClient->ResponseRawMemo);
  EXPECT_EQ(Text(FClient->ResponseMemo), "{\n   \"Token\" : \"" + token + "\"\n}");
  // The address is shown with the password as eight asterisks. The two searches below look for its
  // percent-encoded form, since that is how it would appear in a request target.
  EXPECT_EQ(Text(FClient->FunctionText),
            Base() + "/LOGIN?username=" + UserName() + "&password=********");
  EXPECT_EQ(Text(FClient->RequestRawMemo).find(PercentEncode(Password())), std::string::npos);
  EXPECT_EQ(Text(FClient->FunctionText).find(PercentEncode(Password())), std::string::npos);

  // The added "x" makes the password wrong. The refusal must leave the stored token alone, and the
  // system info request then proves that the server still accepts it.
  AnswerLoginDialog(UserName(), Password() + "x");
  Click(*FClient, "btnLogin");
  EXPECT_TRUE(StatusLine(FClient->ResponseRawMemo).starts_with("401"))
      << Text(FClient->ResponseRawMemo);
  EXPECT_EQ(FClient->HTTPClient().Token, token);

  Click(*FClient, "btnGetSystemInfo");
  EXPECT_EQ(StatusLine(FClient->ResponseRawMemo), "200 OK");
  EXPECT_NE(Text(FClient->RequestRawMemo).find("API-token: " + token), std::string::npos);
}

// The buttons' sample records are not in a generated installation, so most routes answer that
// nothing was found; the patient and treatment buttons store their records, the outcome of the
// sample embryo, which the installation does not have, is refused, and the lists answer in full.
TEST_F(ClientWindowE2ETest, EveryButtonOnce) {
  LoginThroughTheDialog();
  // Holds just the buttons whose answer is not 204; the lookup below falls back to 204 for a
  // button not listed here.
  const std::map<std::string, std::string> expectedStatus = {
      {"btnPostPatient", "201"},   {"btnPostTreatment", "201"},      {"btnPostOutcome", "400"},
      {"btnGetPatients", "200"},   {"btnGetOngoingPatients", "200"}, {"btnGetAllOxaScores", "200"},
      {"btnGetSystemInfo", "200"}, {"btnGetTransfers", "400"},       {"btnGetTransferInfo", "400"},
  };
  for (const auto& c : SampleRequests()) {
    SCOPED_TRACE(c.Button);
    Click(*FClient, c.Button);
    EXPECT_EQ(Text(FClient->FunctionText), Base() + c.Target);
    EXPECT_TRUE(
        Text(FClient->RequestRawMemo).starts_with(c.Method + " " + c.Target + " HTTP/1.1\n"));
    // The line breaks on both sides make this match the whole header line, so a longer value that
    // merely begins with the token would not pass.
    EXPECT_NE(
        Text(FClient->RequestRawMemo).find("\nAPI-token: " + FClient->HTTPClient().Token + "\n"),
        std::string::npos);
    const std::string status = StatusLine(FClient->ResponseRawMemo);
    const auto expected = expectedStatus.find(c.Button);
    EXPECT_EQ(status.substr(0, 3), expected == expectedStatus.end() ? "204" : expected->second)
        << status;

    const std::string shown = Text(FClient->ResponseMemo);
    // These five show a duration whatever the status is, so they are sorted out before the test
    // for 200.
    const bool timed =
        c.Button == std::string("btnGetImageByTime") ||
        c.Button == std::string("btnGetImageByRun") || c.Button == std::string("btnGetLastImage") ||
        c.Button == std::string("btnGetAllImages") || c.Button == std::string("btnGetLateImage");
    if (c.Method == "POST") {
      EXPECT_EQ(Text(FClient->RequestMemo), Pretty(c.Body));
      EXPECT_EQ(shown, "") << "a POST answer shows only raw";
    } else if (timed) {
      EXPECT_TRUE(IsDurationLine(shown)) << shown;
    } else if (status.starts_with("200")) {
      // The raw body is run through the same printer, so this compares the two views with each
      // other and needs no fixed text.
      EXPECT_EQ(shown, Pretty(RawBody(FClient->ResponseRawMemo)));
    } else {
      EXPECT_EQ(shown, "") << "answers without content show only raw";
    }
  }
  // The archive of a 204 answer is an empty file.
  ASSERT_TRUE(std::filesystem::exists(Folder() / "Images.zip"));
  EXPECT_EQ(std::filesystem::file_size(Folder() / "Images.zip"), 0u);
}

TEST_F(ClientWindowE2ETest, ListsShowTheInstallationsRecords) {
  LoginThroughTheDialog();
  Click(*FClient, "btnGetPatients");
  const std::string shown = Text(FClient->ResponseMemo);
  EXPECT_TRUE(shown.starts_with("{\n   \"Patients\" : \n      [\n")) << shown;
  for (const auto& patient : Installation().Patients)
    EXPECT_NE(shown.find("\"PatientIDx\" : \"" + patient.PatientIDx + "\""), std::string::npos)
        << patient.PatientIDx;
}

TEST_F(ClientWindowE2ETest, PicturesOfAGeneratedEmbryo) {
  LoginThroughTheDialog();
  const std::string embryo = GeneratedEmbryo();
  ASSERT_FALSE(embryo.empty());
  TfrmImage* image = FClient->ImageWindow();
  // Hidden at first, so its being visible below is the work of the picture request.
  ASSERT_FALSE(image->isVisible());

  FClient->RequestImageByRun(embryo, 1, 0, true);
  EXPECT_EQ(StatusLine(FClient->ResponseRawMemo), "200 OK");
  EXPECT_TRUE(image->isVisible());
  EXPECT_EQ(image->size(), QSize(PictureWidth, PictureHeight));
  EXPECT_EQ(image->Picture()->pixmap().size(), QSize(PictureWidth, PictureHeight));

  // Hidden again, otherwise the next visibility check would pass without the second request doing
  // anything.
  image->hide();
  FClient->RequestLastImage(embryo, "0", true);
  EXPECT_EQ(StatusLine(FClient->ResponseRawMemo), "200 OK");
  EXPECT_TRUE(image->isVisible()) << "a new picture brings the window back";

  FClient->RequestAllImages(embryo, "0", true);
  const std::string zip = ReadFile(Folder() / "Images.zip");
  // "PK\x03\x04" opens a ZIP file that starts with an entry; an archive without entries begins
  // with other bytes.
  EXPECT_TRUE(zip.starts_with(std::string("PK\x03\x04", 4))) << zip.size();
  EXPECT_TRUE(Text(FClient->ResponseMemo).starts_with("Get Image duration: "));
}

TEST_F(ClientWindowE2ETest, ClearKeepsTheTokenAndTheCounters) {
  LoginThroughTheDialog();
  const std::string token = FClient->HTTPClient().Token;
  // These clicks move two buttons on to their second sample value, which the checks after the
  // clearing rely on.
  Click(*FClient, "btnGetImageByTime");
  Click(*FClient, "btnGetImageByRun");
  Click(*FClient, "btnClear");
  for (const std::string& view :
       {Text(FClient->FunctionText), Text(FClient->RequestMemo), Text(FClient->RequestRawMemo),
        Text(FClient->ResponseMemo), Text(FClient->ResponseRawMemo)})
    EXPECT_EQ(view, "");
  EXPECT_EQ(FClient->HTTPClient().Token, token);

  Click(*FClient, "btnGetImageByTime");
  // The second click on this button gives 12.2, though the views were cleared in between, while
  // the first click on btnGetImageTime below gives 11.1, so the two count separately. The long
  // tails are what single precision makes of 11.1 and of 11.1 + 1.1.
  EXPECT_NE(Text(FClient->FunctionText).find("&imageTime=12.2000007629395&"), std::string::npos);
  EXPECT_FALSE(StatusLine(FClient->ResponseRawMemo).starts_with("401"));
  Click(*FClient, "btnGetImageTime");
  EXPECT_NE(Text(FClient->FunctionText).find("&imageTime=11.1000003814697&"), std::string::npos);
  Click(*FClient, "btnGetImageByRun");
  EXPECT_NE(Text(FClient->FunctionText).find("&imageRun=2&"), std::string::npos);
}

}  // namespace ovix
