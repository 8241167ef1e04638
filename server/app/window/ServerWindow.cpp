#include "ServerWindow.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>

#include <boost/asio/io_context.hpp>

#include <exception>
#include <mutex>

#include "ApiManager.h"
#include "Configuration.h"
#include "DataRestore.h"
#include "GeneralLog.h"
#include "LogCodes.h"
#include "Platform.h"

namespace ovix {

namespace {

// The window's design size; the log view keeps its distance to all four edges of it and the
// level list its distance to the right edge, whatever size the operator gives the window.
constexpr int kDesignWidth = 662;
constexpr int kDesignHeight = 360;
constexpr QRect kLogRect(8, 8, 548, 344);
constexpr QRect kLevelRect(562, 187, 75, 21);

TLog& GeneralLog() { return *TGeneralLog::Instance()->GetLog(); }

QPushButton* MakeButton(QWidget* AOwner, const char* AName, const char* ACaption, int ALeft,
                        int ATop) {
  auto* button = new QPushButton(QString::fromLatin1(ACaption), AOwner);
  button->setObjectName(QString::fromLatin1(AName));
  button->setGeometry(ALeft, ATop, 75, 25);
  // Enter presses the focused button as Space does; outside a dialog Qt leaves that off.
  button->setAutoDefault(true);
  return button;
}

}  // namespace

// The system's stop requests arrive on an Asio loop; the window's thread polls it, so the stop
// runs there as a click would.
struct TServer::TStopWatch {
  boost::asio::io_context Loop;
  TStopRequests Requests;
  QTimer Poll;
  explicit TStopWatch(TServer& AWindow) : Requests(Loop, [&AWindow] { AWindow.StopRequested(); }) {
    Poll.setInterval(100);
    QObject::connect(&Poll, &QTimer::timeout, [this] {
      Loop.poll();
      Loop.restart();
    });
    Poll.start();
  }
};

TServer::TServer(QWidget* AOwner) : QWidget(AOwner) {
  BuildControls();
  FStopWatch = std::make_unique<TStopWatch>(*this);
  FAPIManager = std::make_unique<TAPIManager>(FTimerFactory);
  GeneralLog().SetOnLog([this](const std::string& AString) { GeneralLogLine(AString); });
  // An out-of-range configured level selects no item, and the level stays as configured.
  cbLogLevel->setCurrentIndex(TConfiguration::Instance()->LogLevel());
  LogTimer->start();
}

TServer::~TServer() {
  FStopWatch.reset();
  LogTimer->stop();
  // Detached first: the API manager's destructor frees the general log.
  GeneralLog().SetOnLog(nullptr);
  FAPIManager.reset();
  FPendingLines.clear();
}

void TServer::BuildControls() {
  setObjectName(QStringLiteral("Server"));
  setWindowTitle(QStringLiteral("Quellab Ovix Public API"));
  setFont(QFont(QStringList{QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")}, 8));
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(kDesignWidth, kDesignHeight);

  Log = new QPlainTextEdit(this);
  // Tab moves on to the buttons: the view holds log lines, not typed text.
  Log->setTabChangesFocus(true);
  Log->setObjectName(QStringLiteral("Log"));
  Log->setGeometry(kLogRect);
  Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Log->setLineWrapMode(QPlainTextEdit::WidgetWidth);

  btnStart = MakeButton(this, "btnStart", "Start", 562, 16);
  btnStop = MakeButton(this, "btnStop", "Stop", 562, 47);
  btnStop->setEnabled(false);
  btnClear = MakeButton(this, "btnClear", "Clear", 562, 78);

  cbLogLevel = new QComboBox(this);
  cbLogLevel->setObjectName(QStringLiteral("cbLogLevel"));
  cbLogLevel->setEditable(false);
  cbLogLevel->addItems({QStringLiteral("Error"), QStringLiteral("Warning"), QStringLiteral("Info"),
                        QStringLiteral("Debug"), QStringLiteral("Verbose")});
  cbLogLevel->setGeometry(kLevelRect);

  btnRestore = MakeButton(this, "btnRestore", "Restore", 562, 327);

  LogTimer = new QTimer(this);
  LogTimer->setObjectName(QStringLiteral("LogTimer"));
  LogTimer->setInterval(500);

  connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
  connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
  // activated: the operator's choice only, not the selection made from the configuration.
  connect(cbLogLevel, &QComboBox::activated, this,
          [this](int AIndex) { OnLogLevelChanged(AIndex); });
  connect(btnRestore, &QPushButton::clicked, this, [this] { btnRestoreClick(); });
  connect(LogTimer, &QTimer::timeout, this, [this] { OnLogTimer(); });
}

template <class THandler>
void TServer::Guarded(THandler AHandler) {
  // Qt must not see an exception leave a slot; the operator must.
  QString message;
  try {
    AHandler();
    return;
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown error");
  }
  QMessageBox::critical(this, QStringLiteral("Error"), message, QMessageBox::Ok);
}

void TServer::btnStartClick() {
  Guarded([this] {
    const bool started = FAPIManager->Start();
    // A start refused for unusable database files leaves nothing to press: the files must be
    // repaired and the program started again.
    btnStart->setEnabled(false);
    btnStop->setEnabled(started);
  });
}

void TServer::btnStopClick() {
  Guarded([this] {
    if (FAPIManager->Stop()) {
      btnStart->setEnabled(true);
      btnStop->setEnabled(false);
    }
  });
}

void TServer::btnClearClick() {
  Guarded([this] {
    const std::lock_guard lock(GeneralLog().Lock());
    Log->clear();
  });
}

void TServer::OnLogLevelChanged(int AIndex) {
  if (AIndex < llError || AIndex > llVerbose) return;
  GeneralLog().SetLogLevel(static_cast<TLogLevel>(AIndex));
}

void TServer::btnRestoreClick() {
  Guarded([this] {
    const auto answer =
        QMessageBox::warning(this, QStringLiteral("Warning"),
                             QStringLiteral("This will revert all data to the original database.\n"
                                            "Are you sure you want to continue?"),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes) RestoreData();
  });
}

void TServer::RestoreData() {
  // The restore may wait for downloads in progress, and the window does not answer meanwhile.
  struct TWaitCursor {
    TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
  };
  const TRestoreOutcome outcome = [this] {
    const TWaitCursor waiting;
    return ovix::RestoreData(*FAPIManager);
  }();
  if (!outcome.OriginalsFound)
    QMessageBox::warning(
        this, QStringLiteral("Warning"),
        QStringLiteral("Restore not possible.\n\nOriginal data path unavailable:\n") +
            QString::fromStdString(outcome.OriginalsFolder.string()),
        QMessageBox::Ok);
}

void TServer::StopRequested() {
  if (btnStop->isEnabled()) btnStopClick();
  close();
}

int TServer::LogLineCount() const { return Log->document()->isEmpty() ? 0 : Log->blockCount(); }

void TServer::OnLogTimer() {
  // The lines are taken out under the lock; only this thread touches the view, so filling it
  // after the lock is released shows the same and keeps writers on other threads waiting less.
  std::vector<std::string> lines;
  {
    const std::lock_guard lock(GeneralLog().Lock());
    lines.swap(FPendingLines);
  }
  if (lines.empty()) return;
  if (LogLineCount() > MaxLogViewLines) Log->clear();
  QString text;
  for (const std::string& line : lines) {
    if (!text.isEmpty()) text += QLatin1Char('\n');
    text += QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  }
  Log->appendPlainText(text);
  QScrollBar* bar = Log->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void TServer::GeneralLogLine(const std::string& AString) { FPendingLines.push_back(AString); }

void TServer::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  // Spontaneous shows come from the window system (un-minimizing), not from the program.
  if (!AEvent->spontaneous())
    GeneralLog().LogInfo(lcLifeCycle, "Ovix Public API Application launched");
}

void TServer::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  const int dw = width() - kDesignWidth;
  const int dh = height() - kDesignHeight;
  Log->setGeometry(kLogRect.adjusted(0, 0, dw, dh));
  cbLogLevel->setGeometry(kLevelRect.translated(dw, 0));
}

}  // namespace ovix
