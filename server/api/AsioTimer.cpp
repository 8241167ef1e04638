#include "AsioTimer.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace ovix {

namespace {

class TAsioTimer : public TTimer {
 public:
  explicit TAsioTimer(boost::asio::io_context& AContext) : FTimer(AContext) {}
  ~TAsioTimer() override { FTimer.cancel(); }

  void SetInterval(int AMilliseconds) override {
    FInterval = AMilliseconds;
    if (FEnabled) Arm();
  }
  int Interval() const override { return FInterval; }

  void SetEnabled(bool AEnabled) override {
    if (AEnabled == FEnabled) return;
    FEnabled = AEnabled;
    if (FEnabled) {
      Arm();
    } else {
      ++FGeneration;
      FTimer.cancel();
    }
  }
  bool Enabled() const override { return FEnabled; }

 private:
  // Each arming gets a generation of its own: a wait that completes after the timer was
  // disabled, re-armed or destroyed must not fire. Cancel alone cannot promise that, since a
  // completion may already be queued.
  void Arm() {
    const unsigned generation = ++FGeneration;
    FTimer.expires_after(std::chrono::milliseconds(FInterval > 0 ? FInterval : 0));
    FTimer.async_wait([this, generation,
                       alive = std::weak_ptr<int>(FAlive)](const boost::system::error_code& ec) {
      if (ec || alive.expired() || generation != FGeneration) return;
      Arm();
      Fire();
    });
  }

  boost::asio::steady_timer FTimer;
  int FInterval = 1000;
  bool FEnabled = false;
  unsigned FGeneration = 0;
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

}  // namespace

std::unique_ptr<TTimer> TAsioTimerFactory::CreateTimer() {
  return std::make_unique<TAsioTimer>(FContext);
}

}  // namespace ovix
