#include "QtTimer.h"

#include <QTimer>

namespace ovix {

namespace {

class TQtTimer : public TTimer {
 public:
  TQtTimer() {
    FTimer.setInterval(1000);
    FTimer.setTimerType(Qt::CoarseTimer);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Fire(); });
  }

  // QTimer::setInterval restarts a running timer's period, as the seam asks.
  void SetInterval(int AMilliseconds) override {
    FTimer.setInterval(AMilliseconds > 0 ? AMilliseconds : 0);
  }
  int Interval() const override { return FTimer.interval(); }

  // Enabling an enabled timer must not restart its period: QTimer::start would.
  void SetEnabled(bool AEnabled) override {
    if (AEnabled == FTimer.isActive()) return;
    if (AEnabled)
      FTimer.start();
    else
      FTimer.stop();
  }
  bool Enabled() const override { return FTimer.isActive(); }

 private:
  QTimer FTimer;
};

}  // namespace

std::unique_ptr<TTimer> TQtTimerFactory::CreateTimer() { return std::make_unique<TQtTimer>(); }

}  // namespace ovix
