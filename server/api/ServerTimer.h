#pragma once

// The timer seam of the server's main thread. The API manager's three timers fire on the main
// thread; in the window that thread runs the toolkit's event loop, without a window it runs an
// Asio io_context. The core asks an ITimerFactory for its timers and never knows which one it
// has, so both loops drive the same code.
//
// Thread-safety: a timer is created, configured, fired and destroyed on the main thread only.

#include <functional>
#include <memory>

namespace ovix {

class TTimer {
 public:
  using TOnTimer = std::function<void()>;

  virtual ~TTimer() = default;

  // Changing the interval of a running timer starts its period again.
  virtual void SetInterval(int AMilliseconds) = 0;
  virtual int Interval() const = 0;
  virtual void SetEnabled(bool AEnabled) = 0;
  virtual bool Enabled() const = 0;

  // Called on the main thread at every period while enabled. The handler may disable or
  // re-enable this very timer.
  void SetOnTimer(TOnTimer AHandler) { FOnTimer = std::move(AHandler); }

 protected:
  void Fire() {
    if (FOnTimer) FOnTimer();
  }

 private:
  TOnTimer FOnTimer;
};

class ITimerFactory {
 public:
  virtual ~ITimerFactory() = default;
  // A new timer, disabled, with an interval of 1000 ms.
  virtual std::unique_ptr<TTimer> CreateTimer() = 0;
};

}  // namespace ovix
