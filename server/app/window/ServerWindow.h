#pragma once

// TServer: the API server's control window. Start and Stop drive the API manager, the log view
// shows the general log live, the level list changes what is logged (for this run only), and
// Restore puts the installation's saved originals back.
//
// The window owns the API manager (and through it the listener, the managers and the database
// set); closing the window ends the program. Everything here runs on the Qt main thread except
// GeneralLogLine, which the general log calls on whichever thread writes a line, inside the
// general log's lock; the pending lines it fills are only touched under that lock.
//
// A button whose work throws (a busy port, a wrong pass phrase) shows the message in a critical
// message box and leaves the buttons as they were, so the operator can try again.
//
// A stop request of the system (SIGTERM or SIGINT; on Windows Ctrl+C, logging off, shutting
// down) stops the API as Stop does and closes the window, so the program ends as it would from
// the window. At most one window exists at a time.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "QtTimer.h"

class QComboBox;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace ovix {

class TAPIManager;

class TServer : public QWidget {
  Q_OBJECT

 public:
  // Reads the configuration, builds the API manager (which creates the general log) and attaches
  // the window to the general log. Nothing listens until Start is pressed.
  explicit TServer(QWidget* AOwner = nullptr);
  ~TServer() override;
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  TAPIManager& APIManager() { return *FAPIManager; }

  // The controls, by their names in the window.
  QPlainTextEdit* Log = nullptr;
  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QPushButton* btnClear = nullptr;
  QComboBox* cbLogLevel = nullptr;
  QPushButton* btnRestore = nullptr;
  QTimer* LogTimer = nullptr;

  // The handlers of the controls; each is what a click or a tick does.
  void btnStartClick();
  void btnStopClick();
  void btnClearClick();
  void OnLogLevelChanged(int AIndex);
  void btnRestoreClick();
  // Moves the pending log lines into the view, emptying it first once it holds more than
  // MaxLogViewLines lines, and scrolls to the newest line.
  void OnLogTimer();
  // Copies the saved originals into the data folder; warns when there are none.
  void RestoreData();
  // A stop request of the system: stops the API when it runs, then closes the window.
  void StopRequested();

  static constexpr int MaxLogViewLines = 100000;
  // Lines in the view (an empty view holds none).
  int LogLineCount() const;

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;

 private:
  void BuildControls();
  void GeneralLogLine(const std::string& AString);
  // Runs a handler; an exception becomes a critical message box.
  template <class THandler>
  void Guarded(THandler AHandler);

  struct TStopWatch;
  std::unique_ptr<TStopWatch> FStopWatch;
  // Declared before the API manager, which must be destroyed first: its timers come from here.
  TQtTimerFactory FTimerFactory;
  std::unique_ptr<TAPIManager> FAPIManager;
  std::vector<std::string> FPendingLines;  // guarded by the general log's Lock
};

}  // namespace ovix
