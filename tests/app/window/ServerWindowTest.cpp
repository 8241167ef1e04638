// The server's control window, driven through its real controls under the offscreen platform:
// a generated installation with its saved originals, a certificate made on the spot, and the
// listener on a free loopback port.

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "ApiManager.h"
#include "Configuration.h"
#include "Database.h"
#include "DatabaseGate.h"
#include "GeneralLog.h"
#include "Platform.h"
#include "QtTimer.h"
#include "SampleInstallation.h"
#include "ServerWindow.h"
#include "TestProgram.h"
#include "TestTls.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace ovix {

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// Drives a real TServer window inside the test process and checks it from outside: the text of its
// view, the log file, the answers to HTTP requests and the identity of files on disk. The fixture
// generates an installation, OpenWindow writes the certificate and the INI file and builds the
// window, and the tests then click its controls. View updates and timers need the Qt event loop,
// so the tests wait with qWaitFor instead of sleeping. Configuration, general log and database are
// shared by the process, so one window has to be gone before the next is built. Message boxes
// block the click that opens them, so their answers are prepared beforehand.
constexpr char kLaunched[] = "INFO    : 300 : Ovix Public API Application launched";
constexpr char kConfirmText[] =
    "This will revert all data to the original database.\nAre you sure you want to continue?";
// An upper bound: the waits end as soon as their condition holds, so the full time is spent only
// when something fails.
constexpr int kWaitLimit_ms = 10000;

bool Contains(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}

#ifdef _WIN32
using TFileId = std::uint64_t;

// The file's index on its volume: Windows' inode (its stat has none).
TFileId Inode(const fs::path& AFile) {
  // No access right is asked for, as reading the file's information needs none, and all sharing is
  // allowed, so the call also works on files the server has open.
  const HANDLE file =
      CreateFileW(AFile.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  // The high half is widened to 64 bits before the shift; 32 bits shifted by 32 would be
  // undefined. High 1 and low 2 give 4294967298. 0 stands for a file that could not be read.
  return ok ? (TFileId{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}
#else
using TFileId = ino_t;

TFileId Inode(const fs::path& AFile) {
  struct stat st {};
  return ::stat(AFile.c_str(), &st) == 0 ? st.st_ino : 0;
}
#endif

// Inode of every file below the folder: a file that was replaced gets a new one.
std::map<fs::path, TFileId> Inodes(const fs::path& AFolder) {
  std::map<fs::path, TFileId> result;
  // With paths relative to the folder as keys, comparing two such maps shows added, removed and
  // replaced files at once.
  for (const auto& entry : fs::recursive_directory_iterator(AFolder))
    if (entry.is_regular_file()) result[fs::relative(entry.path(), AFolder)] = Inode(entry.path());
  return result;
}

// Holds copies of the box's properties, because the box itself may be gone when the test looks at
// them.
struct TSeenBox {
  QString Title;
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  // What Enter would answer.
  QMessageBox::StandardButton Default = QMessageBox::NoButton;
};

// Answers the message boxes that come up next, in order, with the given buttons, and records
// them. Must be called before the click that opens the first one; gives up after kWaitLimit_ms.
std::shared_ptr<std::vector<TSeenBox>> AnswerMessageBoxes(
    std::vector<QMessageBox::StandardButton> AAnswers) {
  // The timer's handler runs after this function has returned, so it shares ownership of the lists
  // and the counter. The caller's list fills up while the boxes are answered.
  auto seen = std::make_shared<std::vector<TSeenBox>>();
  auto answers = std::make_shared<std::vector<QMessageBox::StandardButton>>(std::move(AAnswers));
  auto ticks = std::make_shared<int>(0);
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [=] {
    // An open message box runs an event loop of its own, in which this timer keeps firing; that is
    // how a box can be answered while the click that opened it has not returned.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box && seen->size() < answers->size()) {
      // Recorded before the button is pressed, as the press closes the box. The new size also
      // picks the answer: after the first box it is 1, which gives answer 0.
      seen->push_back({box->windowTitle(), box->text(), box->icon(),
                       box->standardButton(box->defaultButton())});
      QAbstractButton* button = box->button((*answers)[seen->size() - 1]);
      if (button)
        button->click();
      else
        box->reject();  // a box without the expected button; the test sees its buttons differ
    }
    // The counter goes up only while answers are left. At 5 ms a tick, the 2001st tick makes 10005
    // and gives up.
    if (seen->size() == answers->size() || ++*ticks * 5 > kWaitLimit_ms) {
      timer->stop();
      // Deleted later, not at once, because the timer's own signal is still being handled.
      timer->deleteLater();
    }
  });
  timer->start();
  return seen;
}

struct TAnswer {
  int Status = 0;  // 0: no answer
  std::string Reason;
  std::string Body;
};

// Opens a connection for this one request and blocks until the answer is there. Called from the
// test's thread it holds up the event loop, so no Qt timer fires meanwhile. Open, Send and Receive
// return an error, so a true result means failure and gives Status 0.
TAnswer Request(unsigned short APort, const std::string& ATarget, const std::string& AToken = {}) {
  TTestClient client;
  if (client.Open(APort)) return {};
  http::request<http::string_body> request{http::verb::get, ATarget, 11};
  request.set(http::field::host, "127.0.0.1");
  // The name the server writes beside the request in its debug lines; a test below looks for it.
  request.set(http::field::user_agent, "window-test");
  if (!AToken.empty()) request.set("API-token", AToken);
  if (client.Send(std::move(request))) return {};
  TTestClient::TResponse response;
  if (client.Receive(response)) return {};
  return {static_cast<int>(response.result_int()), std::string(response.reason()), response.body()};
}

// The defaults keep limits and ports out of the way of tests that are about something else. Port 0
// lets the system choose a free port, which Port() tells once the listener runs.
struct TSetup {
  int LogLevel = llInfo;
  int RequestsPerSecond = 1000;
  int Port = 0;
  bool WrongPassPhrase = false;
  int MaxConnections = 0;  // 0: the program's own default
};

class ServerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ovix::sample::TSampleOptions options;
    options.OutputFolder = DataFolder().string();
    options.Patients = 2;
    options.TreatmentsPerPatient = 1;
    options.WellsPerSlide = 2;
    options.Runs = 2;
    options.FocalPlanes = 1;
    options.PictureWidth = 32;
    options.PictureHeight = 32;
    // Has the generator save the originals beside the data folder; Restore copies from there.
    options.Original = true;
    options.Password = FPassword;
    std::string error;
    ASSERT_TRUE(ovix::sample::GenerateInstallation(options, FInstallation, error)) << error;
  }

  void TearDown() override {
    FWindow.reset();  // frees the database set, the configuration and the general log
    // The INI name is static and would otherwise still point into this test's temporary folder
    // during the next test.
    TConfiguration::SetIniFileName("");
  }

  fs::path DataFolder() const { return FDir.Path() / "inst" / "data"; }
  fs::path OriginalsFolder() const { return FDir.Path() / "inst" / "original"; }
  fs::path LogFile() const { return FDir.Path() / "general.log"; }
  fs::path IniFile() const { return FDir.Path() / "OvixPublicAPI.ini"; }
  // The image file of the first slide, relative to the data folder (a year/instrument subfolder).
  fs::path SlideFile() const {
    return fs::relative(FInstallation.Patients[0].Treatments[0].Slides[0].FileName, DataFolder());
  }

  // FWindow must be empty when this is called. The assignment below builds the new window before
  // it destroys an old one, and the end of the old one would free the shared objects the new one
  // uses. Tests that open several windows therefore reset FWindow after each round. The reference
  // returned is valid until that reset.
  TServer& OpenWindow(const TSetup& ASetup = {}) {
    const std::string passPhrase = "pass-" + std::to_string(::getpid());
    const TTestCertificate certificate = MakeTestCertificate(FDir.Path(), "server", passPhrase);
    std::ofstream ini(IniFile());
    // The key is encrypted with the same phrase that is written here, unless the setup asks for a
    // wrong one: then "not-" is put before it and the key cannot be opened.
    ini << "[Certificate]\n"
        << "CertificateFile=" << certificate.CertificateFile << "\n"
        << "KeyFile=" << certificate.KeyFile << "\n"
        << "IntermediateCertificateFile=\n"
        << "SelfSignedKeyPassword=" << (ASetup.WrongPassPhrase ? "not-" : "") << passPhrase << "\n"
        << "[Log]\n"
        << "LogFile=" << LogFile().string() << "\n"
        << "AuditLogFiles=" << (FDir.Path() / "audit").string() << "\n"
        << "LogLevel=" << ASetup.LogLevel << "\n"
        << "[Database]\n"
        << "Path=" << DataFolder().string() << "\n"
        << "[Connection]\n"
        << "Port=" << ASetup.Port << "\n"
        << "RequestsPerSecond=" << ASetup.RequestsPerSecond << "\n";
    if (ASetup.MaxConnections > 0) ini << "MaxConnections=" << ASetup.MaxConnections << "\n";
    // The window takes its settings from this file when it is built, so the text has to be on disk
    // and the name set before that.
    ini.close();
    TConfiguration::SetIniFileName(IniFile().string());
    FWindow = std::make_unique<TServer>();
    // Set before Start is clicked, so that the listener opens on the loopback address.
    FWindow->APIManager().Listener().BindAddress = "127.0.0.1";
    FWindow->show();
    return *FWindow;
  }

  TServer& Window() { return *FWindow; }
  unsigned short Port() { return FWindow->APIManager().Listener().LocalPort(); }
  std::string View() const { return FWindow->Log->toPlainText().toStdString(); }
  // Log lines reach the view on a timer, not when they are written. This wait runs the event loop,
  // so that the timer can fire; reading View() right after logging could come too early.
  bool WaitForView(const std::string& APart) {
    return QTest::qWaitFor([&] { return Contains(View(), APart); }, kWaitLimit_ms);
  }
  std::string LogText() const { return ReadFile(LogFile()); }
  // Lines of the log file holding the text.
  int LogCount(const std::string& APart) const {
    std::istringstream in(LogText());
    int count = 0;
    // The result of Contains adds 0 or 1, so a line that holds the text twice counts once.
    for (std::string line; std::getline(in, line);) count += Contains(line, APart);
    return count;
  }

  // Returns an empty string both when the login is refused and when the answer has no token, so
  // callers can check one thing.
  std::string Login() {
    const TAnswer answer = Request(Port(), "/LOGIN?username=webuser&password=" + FPassword);
    if (answer.Status != 200) return {};
    return nlohmann::json::parse(answer.Body).value("Token", "");
  }

  // click() runs the button's handler before it returns, so the state can be checked at once. The
  // assertion leaves only this helper; the calling test goes on after a failure.
  void Start() {
    FWindow->btnStart->click();
    ASSERT_TRUE(FWindow->btnStop->isEnabled()) << LogText();
  }

  // The answers are set up first, because the click does not return before the last box is closed;
  // the list is therefore filled when it comes back. Give as many answers as boxes are expected: a
  // box without one waits for the watchdog in main, and a surplus answer keeps the timer ready to
  // press a button in a later box.
  std::shared_ptr<std::vector<TSeenBox>> ClickRestore(
      std::vector<QMessageBox::StandardButton> AAnswers) {
    auto seen = AnswerMessageBoxes(std::move(AAnswers));
    FWindow->btnRestore->click();
    return seen;
  }

  // Declared before FWindow, so the folder is destroyed after the window that uses its files.
  TTempDir FDir;
  std::string FPassword = "Pw-" + std::to_string(::getpid());
  ovix::sample::TSampleInstallation FInstallation;
  std::unique_ptr<TServer> FWindow;
};

// ---- The window and its controls ----

TEST_F(ServerWindow, OpensWithTheControlsOfItsLayout) {
  TServer& window = OpenWindow();
  EXPECT_EQ(window.objectName(), "Server");
  EXPECT_EQ(window.windowTitle(), "Quellab Ovix Public API");
  EXPECT_EQ(window.size(), QSize(662, 360));
  EXPECT_EQ(window.font().pointSize(), 8);
  EXPECT_EQ(window.font().families().value(0), "Tahoma");

  struct TControl {
    const char* Name;
    QRect Geometry;
    const char* Caption;
    bool Enabled;
  };
  // Stop is the one control disabled at first; Restore works without a Start. The empty captions
  // are not compared, as they belong to controls that are not push buttons.
  const TControl controls[] = {
      {"Log", {8, 8, 548, 344}, "", true},
      {"btnStart", {562, 16, 75, 25}, "Start", true},
      {"btnStop", {562, 47, 75, 25}, "Stop", false},
      {"btnClear", {562, 78, 75, 25}, "Clear", true},
      {"cbLogLevel", {562, 187, 75, 21}, "", true},
      {"btnRestore", {562, 327, 75, 25}, "Restore", true},
  };
  for (const TControl& c : controls) {
    SCOPED_TRACE(c.Name);
    auto* widget = window.findChild<QWidget*>(c.Name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), c.Geometry);
    EXPECT_EQ(widget->isEnabled(), c.Enabled);
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
      EXPECT_EQ(button->text(), c.Caption);
    }
  }

  EXPECT_FALSE(window.Log->isReadOnly());
  EXPECT_EQ(window.Log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_FALSE(window.cbLogLevel->isEditable());
  QStringList items;
  for (int i = 0; i < window.cbLogLevel->count(); ++i) items << window.cbLogLevel->itemText(i);
  // The order matters: an item's index is the log level it selects, so Info is 2 and Debug is 3.
  EXPECT_EQ(items, QStringList({"Error", "Warning", "Info", "Debug", "Verbose"}));
}

// From 662 x 360 to 900 x 500 the window gains 238 and 140. The view grows by both, 548 + 238 =
// 786 and 344 + 140 = 484, the level list moves right from 562 to 800 and keeps its size, and the
// Restore button stays where it was.
TEST_F(ServerWindow, LogViewFollowsEveryEdgeAndTheLevelListTheRightOne) {
  TServer& window = OpenWindow();
  window.resize(900, 500);
  EXPECT_EQ(window.Log->geometry(), QRect(8, 8, 786, 484));
  EXPECT_EQ(window.cbLogLevel->geometry(), QRect(800, 187, 75, 21));
  EXPECT_EQ(window.btnRestore->geometry(), QRect(562, 327, 75, 25));
}

TEST_F(ServerWindow, ShowsTheLaunchedLineOnShowing) {
  OpenWindow();
  EXPECT_TRUE(WaitForView(kLaunched)) << View();
  EXPECT_EQ(LogCount(kLaunched), 1);
  EXPECT_EQ(LogCount("Ovix Public API started..."), 0) << "nothing may start by itself";
}

// ---- Start and Stop ----

TEST_F(ServerWindow, StartWithAReadyInstallationServesRequests) {
  TServer& window = OpenWindow();
  Start();
  EXPECT_FALSE(window.btnStart->isEnabled());
  EXPECT_TRUE(window.btnStop->isEnabled());
  const std::string token = Login();
  ASSERT_FALSE(token.empty()) << LogText();
  // The answer must hold an ID from the generated installation, which shows that it was read from
  // this database and not merely accepted.
  const TAnswer answer = Request(Port(), "/GET/PATIENTS", token);
  EXPECT_EQ(answer.Status, 200);
  EXPECT_TRUE(Contains(answer.Body, FInstallation.Patients[0].PatientID)) << answer.Body;
  EXPECT_TRUE(WaitForView("INFO    : 300 : Ovix Public API started..."));
}

// Failing to open the database leaves no way to start from this window, unlike a listener failure,
// after which Start can be tried again.
TEST_F(ServerWindow, StartWithUnusableDatabaseFilesDisablesBothButtons) {
  std::ofstream(DataFolder() / "PatientsDB.fdb", std::ios::trunc) << "this is not a database file";
  TServer& window = OpenWindow();
  window.btnStart->click();
  EXPECT_FALSE(window.btnStart->isEnabled());
  EXPECT_FALSE(window.btnStop->isEnabled());
  EXPECT_TRUE(WaitForView("ERROR   : 102 : Unable to access Ovix Database")) << View();
  EXPECT_FALSE(window.APIManager().Listener().Active());
}

TEST_F(ServerWindow, StopEnablesStartAgainAndStartServesOnceMore) {
  TServer& window = OpenWindow();
  Start();
  // Kept before Stop, to ask the same port afterwards. After the second Start the port is read
  // anew, since the system may choose another one.
  const unsigned short port = Port();
  window.btnStop->click();
  EXPECT_TRUE(window.btnStart->isEnabled());
  EXPECT_FALSE(window.btnStop->isEnabled());
  EXPECT_EQ(Request(port, "/LOGIN").Status, 0) << "nothing may listen after Stop";

  Start();
  EXPECT_EQ(Request(Port(), "/GET/PATIENTS", Login()).Status, 200);
  // Stop closes the listener but not the database, so two starts log one opening.
  EXPECT_EQ(LogCount("Access to Ovix Database initialized"), 1);
}

// A listener that cannot start throws out of the button; the operator sees why and can retry.
TEST_F(ServerWindow, ListenerFailureIsShownAndLeavesTheButtonsAsTheyWere) {
  boost::asio::io_context io;
  // This acceptor binds a port the system picks and holds it until the test ends, so the server
  // cannot bind it too.
  boost::asio::ip::tcp::acceptor blocker(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int busyPort = blocker.local_endpoint().port();

  struct TCase {
    const char* Name;
    TSetup Setup;
  };
  const TCase cases[] = {
      {"busy port", {llInfo, 1000, busyPort, false}},
      {"wrong pass phrase", {llInfo, 1000, 0, true}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServer& window = OpenWindow(c.Setup);
    // The second attempt shows that a failed start leaves nothing behind that changes the next
    // one: the same single box comes up and the buttons stay as they were.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto seen = AnswerMessageBoxes({QMessageBox::Ok});
      window.btnStart->click();
      ASSERT_EQ(seen->size(), 1u);
      EXPECT_EQ((*seen)[0].Icon, QMessageBox::Critical);
      EXPECT_FALSE((*seen)[0].Text.isEmpty());
      EXPECT_TRUE(window.btnStart->isEnabled());
      EXPECT_FALSE(window.btnStop->isEnabled());
    }
    EXPECT_EQ(LogCount("Ovix Public API started..."), 0);
    FWindow.reset();
  }
}

// The API manager's timers run on the window's event loop: the rate counter is reset while the
// loop runs, and never while the loop is blocked.
TEST_F(ServerWindow, RateCounterIsResetFromTheEventLoop) {
  // One request a second is allowed and the login does not use it up. The second request gets 429,
  // because no event runs between the two and the counter cannot be reset. The wait then runs the
  // loop, and a later try gets 200 again.
  TSetup setup;
  setup.RequestsPerSecond = 1;
  OpenWindow(setup);
  Start();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Request(Port(), "/GET/PATIENTS", token).Status, 200);
  EXPECT_EQ(Request(Port(), "/GET/PATIENTS", token).Status, 429);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Request(Port(), "/GET/PATIENTS", token).Status == 200; },
                              kWaitLimit_ms));
}

// ---- The log view ----

TEST_F(ServerWindow, ClearEmptiesTheViewButNotTheLogFile) {
  TServer& window = OpenWindow();
  Start();
  ASSERT_TRUE(WaitForView("Ovix Public API started..."));
  const std::string before = LogText();
  window.btnClear->click();
  EXPECT_TRUE(View().empty());
  EXPECT_EQ(LogText(), before);

  // A new line must appear alone: clearing must not make the view read the log from its beginning
  // again.
  TGeneralLog::Instance()->GetLog()->LogInfo(300, "after clearing");
  ASSERT_TRUE(WaitForView("after clearing"));
  EXPECT_FALSE(Contains(View(), "started")) << View();
}

TEST_F(ServerWindow, ChoosingDebugShowsTheRequestLinesForThisRunOnly) {
  TServer& window = OpenWindow();
  EXPECT_EQ(window.cbLogLevel->currentText(), "Info");
  Start();
  const std::string token = Login();
  Request(Port(), "/GET/PATIENTS?info=1", token);
  // The absence of a line can only be checked once the view has caught up. Lines arrive in order,
  // so when this marker is shown, a line for the request before it would be there too.
  TGeneralLog::Instance()->GetLog()->LogInfo(300, "marker after the info request");
  ASSERT_TRUE(WaitForView("marker after the info request"));
  EXPECT_FALSE(Contains(View(), " : 400 : ")) << View();

  const std::string ini = ReadFile(IniFile());
  window.cbLogLevel->setFocus();
  // One key press moves the list from Info to Debug, through the same signals as an operator's
  // choice.
  QTest::keyClick(window.cbLogLevel, Qt::Key_Down);
  ASSERT_EQ(window.cbLogLevel->currentText(), "Debug");
  EXPECT_EQ(TGeneralLog::Instance()->GetLog()->LogLevel(), llDebug);
  Request(Port(), "/GET/PATIENTS", token);
  EXPECT_TRUE(WaitForView("DEBUG   : 400 : /GET/PATIENTS ('window-test')")) << View();
  EXPECT_EQ(ReadFile(IniFile()), ini) << "the choice must not be saved";
}

TEST_F(ServerWindow, ConfiguredLevelIsSelectedAtStart) {
  struct TCase {
    int Level;
    int Index;  // -1: no item
  };
  // A configured level beyond the list, such as 9, selects nothing and does not fall back to the
  // nearest item.
  for (const TCase c : {TCase{0, 0}, TCase{3, 3}, TCase{4, 4}, TCase{9, -1}}) {
    SCOPED_TRACE(c.Level);
    TSetup setup;
    setup.LogLevel = c.Level;
    TServer& window = OpenWindow(setup);
    EXPECT_EQ(window.cbLogLevel->currentIndex(), c.Index);
    FWindow.reset();
  }
}

TEST_F(ServerWindow, ViewIsEmptiedOnlyOncePastTheLineLimit) {
  struct TCase {
    int Lines;
    bool Emptied;
  };
  for (const TCase c :
       {TCase{TServer::MaxLogViewLines, false}, TCase{TServer::MaxLogViewLines + 1, true}}) {
    SCOPED_TRACE(c.Lines);
    TServer& window = OpenWindow();
    window.LogTimer->stop();  // the ticks of this test are its own
    // Takes over the lines already logged, such as the launched line. Otherwise they would arrive
    // with the two new ones and spoil the counts below.
    window.OnLogTimer();
    QStringList old;
    old.reserve(c.Lines);
    for (int i = 0; i < c.Lines; ++i) old << QStringLiteral("old line %1").arg(i);
    window.Log->setPlainText(old.join('\n'));
    ASSERT_EQ(window.LogLineCount(), c.Lines);

    TGeneralLog::Instance()->GetLog()->LogInfo(300, "first new line");
    TGeneralLog::Instance()->GetLog()->LogInfo(300, "second new line");
    window.OnLogTimer();
    const std::string view = View();
    // The limit is tested before the new lines are added, not at each line: a view exactly at the
    // limit ends two lines above it, while one line more empties it first and leaves just the two
    // new ones.
    EXPECT_EQ(window.LogLineCount(), c.Emptied ? 2 : c.Lines + 2);
    EXPECT_EQ(Contains(view, "old line 0\n"), !c.Emptied);
    EXPECT_LT(view.find("first new line"), view.find("second new line"));
    QScrollBar* bar = window.Log->verticalScrollBar();
    // The view must have scrolled to its end, so that the newest line is in sight.
    EXPECT_EQ(bar->value(), bar->maximum());
    if (!c.Emptied) {
      EXPECT_GT(bar->maximum(), 0);
    }
    FWindow.reset();
  }
}

TEST_F(ServerWindow, LinesWrittenOnOtherThreadsArriveInFileOrder) {
  OpenWindow();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        TGeneralLog::Instance()->GetLog()->LogInfo(
            300, "writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  // Four writers with 50 lines each make 200, and the launched line makes 201.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Window().LogLineCount() >= 201; }, kWaitLimit_ms));
  const auto writerLines = [](const std::string& AText) {
    std::vector<std::string> lines;
    std::istringstream in(AText);
    for (std::string line; std::getline(in, line);) {
      // Lines in the log file end in CR LF and those in the view do not, so the CR is dropped
      // before the two are compared.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Contains(line, " : writer ")) lines.push_back(line);
    }
    return lines;
  };
  const auto shown = writerLines(View());
  EXPECT_EQ(shown.size(), 200u);
  // How the threads take turns differs from run to run; the view must show whatever order the file
  // has.
  EXPECT_EQ(shown, writerLines(LogText()));
}

// ---- Restore ----

TEST_F(ServerWindow, RestoreAnsweredNoTouchesNothing) {
  OpenWindow();
  // A deleted file gives the restore something to do, so that a restore despite the No would be
  // seen.
  fs::remove(DataFolder() / SlideFile());
  auto seen = ClickRestore({QMessageBox::No});
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].Icon, QMessageBox::Warning);
  EXPECT_EQ((*seen)[0].Text.toStdString(), kConfirmText);
  EXPECT_FALSE(fs::exists(DataFolder() / SlideFile()));
  EXPECT_EQ(LogCount("Data restored"), 0);
}

TEST_F(ServerWindow, RestoreWithoutOriginalsWarnsAndKeepsTheDatabaseOpen) {
  OpenWindow();
  Start();
  fs::remove_all(OriginalsFolder());
  auto seen = ClickRestore({QMessageBox::Yes, QMessageBox::Ok});
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[1].Icon, QMessageBox::Warning);
  EXPECT_EQ(
      (*seen)[1].Text.toStdString(),
      "Restore not possible.\n\nOriginal data path unavailable:\n" + OriginalsFolder().string());
  EXPECT_EQ(LogCount("Data restored"), 0);
  // The originals are looked for before the database is closed, so the running server still
  // answers.
  EXPECT_EQ(Request(Port(), "/GET/PATIENTS", Login()).Status, 200);
}

TEST_F(ServerWindow, RestoreTwiceInARowCopiesNothingTheSecondTime) {
  OpenWindow();
  fs::remove(DataFolder() / "MainDB.fdb");
  auto first = ClickRestore({QMessageBox::Yes});
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(fs::exists(DataFolder() / "MainDB.fdb"));
  const auto afterFirst = Inodes(DataFolder());
  // The copy keeps the original's modification time. The second restore compares these times,
  // finds no difference and leaves the file alone.
  EXPECT_EQ(fs::last_write_time(DataFolder() / "MainDB.fdb"),
            fs::last_write_time(OriginalsFolder() / "MainDB.fdb"));

  auto second = ClickRestore({QMessageBox::Yes});
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(Inodes(DataFolder()), afterFirst);
  // A restore that had nothing to copy is still logged as done.
  EXPECT_EQ(LogCount("INFO    : 300 : Data restored"), 2);
}

TEST_F(ServerWindow, RestoreReplacesFilesWhoseAgeDiffersByTheToleranceOrMore) {
  struct TCase {
    int Seconds;  // data file's age minus its original's
    bool Replaced;
  };
  // The limit lies between 8 and 9 seconds and counts in both directions: a data file newer than
  // its original is replaced like an older one.
  const TCase cases[] = {{9, true}, {-9, true}, {8, false}, {-8, false}};
  const fs::path file = SlideFile();
  const auto original = fs::last_write_time(OriginalsFolder() / file);
  OpenWindow();
  for (const TCase c : cases) {
    SCOPED_TRACE(c.Seconds);
    // Set from the original's time in each round, so no case depends on what the one before it
    // did.
    fs::last_write_time(DataFolder() / file, original + std::chrono::seconds(c.Seconds));
    const TFileId before = Inode(DataFolder() / file);
    ASSERT_EQ(ClickRestore({QMessageBox::Yes})->size(), 1u);
    EXPECT_EQ(Inode(DataFolder() / file) != before, c.Replaced);
    // A replaced file has the original's exact time again; one that was kept still has its offset.
    EXPECT_EQ(fs::last_write_time(DataFolder() / file) == original, c.Replaced);
  }
}

TEST_F(ServerWindow, RestoreKeepsTheSubfolderOfEachFile) {
  const fs::path file = SlideFile();
  ASSERT_TRUE(file.has_parent_path());
  OpenWindow();
  fs::remove(DataFolder() / file);
  ASSERT_EQ(ClickRestore({QMessageBox::Yes})->size(), 1u);
  EXPECT_TRUE(fs::exists(DataFolder() / file));
  // A copy that lost the year and instrument folders would end up directly in the data folder.
  EXPECT_FALSE(fs::exists(DataFolder() / file.filename()));
  EXPECT_EQ(ReadFile(DataFolder() / file), ReadFile(OriginalsFolder() / file));
}

TEST_F(ServerWindow, RestoreWhileStoppedReopensTheDatabaseAndStaysStopped) {
  TServer& window = OpenWindow();
  Start();
  window.btnStop->click();
  // Aged by a day: the server itself writes to the file when it opens and closes it.
  fs::last_write_time(OriginalsFolder() / "PatientsDB.fdb",
                      fs::file_time_type::clock::now() - std::chrono::hours(24));
  const TFileId before = Inode(DataFolder() / "PatientsDB.fdb");

  ASSERT_EQ(ClickRestore({QMessageBox::Yes})->size(), 1u);
  EXPECT_NE(Inode(DataFolder() / "PatientsDB.fdb"), before);
  // The database was opened by the earlier Start and is opened again after the copy, although the
  // listener stays off. The next test has no Start before it and expects the database to stay
  // closed.
  EXPECT_TRUE(window.APIManager().DatabaseReady());
  EXPECT_TRUE(TOvixDatabase::Instance()->IsInitialized());
  EXPECT_FALSE(window.APIManager().Listener().Active());
  EXPECT_TRUE(window.btnStart->isEnabled());
  EXPECT_FALSE(window.btnStop->isEnabled());
  const std::string log = LogText();
  // The first Start logged the same opening line, so the search for the second one begins at the
  // restore.
  const auto restored = log.find("Data restored");
  ASSERT_NE(restored, std::string::npos);
  EXPECT_NE(log.find("Access to Ovix Database initialized", restored), std::string::npos);
}

TEST_F(ServerWindow, RestoreBeforeAnyStartLeavesTheDatabaseClosed) {
  OpenWindow();
  fs::remove(DataFolder() / "MainDB.fdb");
  ASSERT_EQ(ClickRestore({QMessageBox::Yes})->size(), 1u);
  EXPECT_TRUE(fs::exists(DataFolder() / "MainDB.fdb"));
  EXPECT_FALSE(Window().APIManager().DatabaseReady());
  EXPECT_EQ(LogCount("Access to Ovix Database initialized"), 0);
}

// Requests keep coming while the restore frees the database set and replaces the very files
// they read: every one of them must still get its normal answer.
TEST_F(ServerWindow, RequestsDuringARestoreAreHeldAndAnswered) {
  // Every request comes on a connection of its own, and a closed connection gives its slot back
  // only when its thread has ended it: on a loaded machine, four such clients can hold more than
  // the ten slots of the default for a moment, and the limit is not what is tested here.
  TSetup setup;
  setup.MaxConnections = 64;
  OpenWindow(setup);
  Start();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  // Both originals become a day older than the data files, so the restore has to replace the
  // databases that the clients are reading.
  for (const char* name : {"MainDB.fdb", "PatientsDB.fdb"})
    fs::last_write_time(OriginalsFolder() / name,
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
  const TFileId before = Inode(DataFolder() / "PatientsDB.fdb");

  constexpr int kThreads = 4;
  std::atomic<bool> restored{false};
  std::atomic<int> started{0};
  // One element per thread, with the size fixed beforehand: each client writes to its own and the
  // test reads them after the join, so no lock is needed.
  std::vector<std::vector<int>> statuses(kThreads);
  std::vector<int> afterRestore(kThreads, 0);
  std::vector<std::thread> clients;
  const unsigned short port = Port();
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      // Bounded: a fixed number of requests after the restore, a cap overall.
      for (int i = 0; i < 2000 && afterRestore[t] < 5; ++i) {
        // Read before the request is sent, so that only requests begun after the restore count
        // towards the five.
        const bool late = restored.load();
        statuses[t].push_back(Request(port, "/GET/PATIENTS", token).Status);
        // Raised after the third answer; the restore waits until all four clients have come this
        // far and requests are really under way.
        if (i == 2) ++started;
        if (late) ++afterRestore[t];
      }
    });
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load() == kThreads; }, kWaitLimit_ms));
  // The restore runs on this thread while the clients keep sending. The click returns when it is
  // over, and only then is the flag set.
  const auto seen = ClickRestore({QMessageBox::Yes});
  restored = true;
  for (auto& c : clients) c.join();

  ASSERT_EQ(seen->size(), 1u);
  EXPECT_NE(Inode(DataFolder() / "PatientsDB.fdb"), before) << "the file in use was not replaced";
  for (int t = 0; t < kThreads; ++t) {
    // A client that used up its 2000 requests before the fifth late one would show a smaller
    // number here.
    EXPECT_EQ(afterRestore[t], 5);
    for (const int status : statuses[t]) EXPECT_EQ(status, 200) << "thread " << t;
  }
  EXPECT_EQ(LogCount("ERROR"), 0) << LogText();
  EXPECT_FALSE(Window().APIManager().DatabaseGate().IsClosed());
}

// ---- The Qt timers of the API manager ----

TEST(QtTimer, FiresOnTheEventLoopUntilItsHandlerDisablesIt) {
  TQtTimerFactory factory;
  const std::unique_ptr<TTimer> timer = factory.CreateTimer();
  EXPECT_FALSE(timer->Enabled());
  EXPECT_EQ(timer->Interval(), 1000);
  int fired = 0;
  timer->SetOnTimer([&] {
    // Disabling the timer from inside its own handler must work and must stop any further firing.
    if (++fired == 3) timer->SetEnabled(false);
  });
  timer->SetInterval(5);
  timer->SetEnabled(true);
  timer->SetEnabled(true);  // enabling an enabled timer changes nothing
  ASSERT_TRUE(QTest::qWaitFor([&] { return fired == 3; }, kWaitLimit_ms));
  EXPECT_FALSE(timer->Enabled());
  // Ten intervals long, enough for a fourth firing to show if the timer were still running.
  QTest::qWait(50);
  EXPECT_EQ(fired, 3);
}

// ---- The database gate ----

TEST(DatabaseGate, CloseWaitsForPassesInsideAndHoldsNewOnesUntilOpen) {
  TDatabaseGate gate;
  // The steps are tied together by these flags and the gate's own state, not by sleeps: one pass
  // goes in, Close starts to wait for it, a second pass arrives and is held, the first leaves,
  // Close returns, and Open lets the second in.
  std::atomic<bool> leave{false}, closed{false}, lateInside{false};
  std::thread early([&] {
    const TDatabaseGate::TPass pass(gate);
    while (!leave) std::this_thread::yield();
  });
  while (gate.Inside() != 1) std::this_thread::yield();
  // Close marks the gate closed first and then waits for the pass inside. That is why the loop
  // after this can see IsClosed while closed is still false.
  std::thread closer([&] {
    gate.Close();
    closed = true;
  });
  while (!gate.IsClosed()) std::this_thread::yield();
  std::thread late([&] {
    const TDatabaseGate::TPass pass(gate);
    lateInside = true;
  });
  EXPECT_FALSE(closed.load()) << "closed while a pass was still inside";
  leave = true;
  early.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(lateInside.load()) << "a pass got in through a closed gate";
  EXPECT_EQ(gate.Inside(), 0);
  // The late pass waits for this call; joining its thread any earlier would block for good.
  gate.Open();
  late.join();
  EXPECT_TRUE(lateInside.load());
  EXPECT_EQ(gate.Inside(), 0);
}

// ---- The keyboard and the system's stop requests ----

TEST_F(ServerWindow, TabLeavesTheLogViewAndEnterPressesTheFocusedButton) {
  TServer& window = OpenWindow();
  // The launched line must be in before the view is cleared below, or it would arrive afterwards
  // and the view would not be empty.
  ASSERT_TRUE(WaitForView(kLaunched));
  // Keyboard focus needs an active window, so the activation is waited for before hasFocus is
  // checked.
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  window.Log->setFocus();
  ASSERT_TRUE(window.Log->hasFocus());
  QTest::keyClick(window.Log, Qt::Key_Tab, Qt::ControlModifier);
  QTest::keyClick(window.Log, Qt::Key_Tab);
  EXPECT_FALSE(window.Log->hasFocus());
  EXPECT_FALSE(Contains(View(), "\t")) << "a tab went into the view as text";
  window.btnClear->setFocus();
  QTest::keyClick(window.btnClear, Qt::Key_Return);
  EXPECT_EQ(View(), "");
  // Enter on the Restore question answers its default, which keeps the data.
  window.btnRestore->setFocus();
  // Identities taken before the question, to show afterwards that no file was replaced, added or
  // removed.
  const auto files = Inodes(DataFolder());
  auto seen = AnswerMessageBoxes({QMessageBox::No});
  QTest::keyClick(window.btnRestore, Qt::Key_Enter);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].Text, kConfirmText);
  EXPECT_EQ((*seen)[0].Default, QMessageBox::No);
  EXPECT_EQ(Inodes(DataFolder()), files);
}

// Windows has no such signals: its console events and the service manager's stop come in as
// RequestStop does.
TEST_F(ServerWindow, StopRequestOfTheSystemStopsTheAPIAndClosesTheWindow) {
#ifdef _WIN32
  // A single round; the number is just a label here, as the stop is requested by a direct call.
  const int kinds[] = {0};
#else
  const int kinds[] = {SIGTERM, SIGINT};
#endif
  for (const int signal : kinds) {
    SCOPED_TRACE(signal);
    TServer& window = OpenWindow();
    Start();
    // A refusal for want of a token is enough to show that the API is answering before the stop.
    ASSERT_EQ(Request(Port(), "/GET/PATIENTS").Status, 401);
#ifdef _WIN32
    RequestStop();
#else
    // The signal goes to this very process. It must end up as work for the event loop, which the
    // wait below runs, and must not end the test program.
    ASSERT_EQ(std::raise(signal), 0);
#endif
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, kWaitLimit_ms));
    EXPECT_FALSE(window.btnStop->isEnabled());
    EXPECT_EQ(LogCount("INFO    : 300 : Ovix Public API stopped..."), 1) << LogText();
    FWindow.reset();
    // The next round expects exactly one stopped line, so the count has to begin at 0 again.
    fs::remove(LogFile());
  }
}

// The program itself in window mode: a stop request ends it with 0, as closing the window does,
// not with the signal's own status.
TEST_F(ServerWindow, StopRequestEndsTheWindowProgramWith0) {
  OVIX_SKIP_WITHOUT_POSIX_SHELL();
  OpenWindow();
  FWindow.reset();  // only its INI is wanted
  TConfiguration::SetIniFileName("");
  // The window opened above has logged its own launched line. Without this the wait below could
  // find that line and send the signal before the child is up.
  fs::remove(LogFile());
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TChildProgram program(OVIX_SERVER_PROGRAM, {"--config", IniFile().string()},
                          FDir.Path() / "stdout.txt", FDir.Path() / "stderr.txt");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Contains(LogText(), kLaunched); }, kWaitLimit_ms))
        << program.Err();
    program.Signal(signal);
    EXPECT_EQ(program.Wait(), 0) << program.Err();
    fs::remove(LogFile());
  }
}

}  // namespace

}  // namespace ovix

using namespace ovix;

int main(int argc, char** argv) {
  // Qt picks its platform when the QApplication is built, so this has to come first. A value
  // already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // A message box that no test answers would hang the run: fail and close it instead.
  QTimer watchdog;
  // Counts the ticks in a row that found a message box open; a tick without one sets it back to 0.
  int ticks = 0;
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ticks = box ? ticks + 1 : 0;
    // At 100 ms a tick, the 201st in a row passes 20000, about 20 seconds. That is twice the time
    // AnswerMessageBoxes has, so a prepared answer comes well before this.
    if (box && ticks * 100 > 2 * kWaitLimit_ms) {
      ADD_FAILURE() << "unanswered message box: " << box->text().toStdString();
      box->reject();
    }
  });
  // It also fires while a test is blocked in a message box, because the box's own event loop
  // serves it.
  watchdog.start(100);
  return RUN_ALL_TESTS();
}
