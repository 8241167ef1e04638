/*
 * Drives timers made by TAsioTimerFactory on an io_context that the test runs itself, so handlers
 * run inside ioc.run() on the test's own thread and the counters need no lock.
 */
#include "AsioTimer.h"

#include <gtest/gtest.h>

namespace ovix {

TEST(AsioTimer, FiresWhileEnabledAndStopsWhenDisabledFromItsHandler) {
  boost::asio::io_context ioc;
  TAsioTimerFactory factory(ioc);
  std::unique_ptr<TTimer> timer = factory.CreateTimer();
  EXPECT_FALSE(timer->Enabled());
  EXPECT_EQ(timer->Interval(), 1000);
  timer->SetInterval(1);
  int ticks = 0;
  timer->SetOnTimer([&] {
    // Disabling here leaves the io_context without work, which lets run() return. The remainder by
    // 3 stops the second round at 6 as well.
    if (++ticks % 3 == 0) timer->SetEnabled(false);
  });
  ioc.run();  // nothing enabled: returns at once
  EXPECT_EQ(ticks, 0);

  timer->SetEnabled(true);
  // An io_context that ran out of work stays stopped; without restart() the next run() would
  // return before a tick.
  ioc.restart();
  ioc.run();  // returns only once the handler disabled the timer
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer->Enabled());

  timer->SetEnabled(true);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(ticks, 6);
}

TEST(AsioTimer, DestroyedOrDisabledTimerNeverFires) {
  boost::asio::io_context ioc;
  TAsioTimerFactory factory(ioc);
  int ticks = 0;
  {
    std::unique_ptr<TTimer> doomed = factory.CreateTimer();
    doomed->SetInterval(0);
    doomed->SetOnTimer([&] { ++ticks; });
    doomed->SetEnabled(true);
  }
  std::unique_ptr<TTimer> disabled = factory.CreateTimer();
  disabled->SetInterval(0);
  disabled->SetOnTimer([&] { ++ticks; });
  disabled->SetEnabled(true);
  disabled->SetEnabled(false);
  ioc.run();
  EXPECT_EQ(ticks, 0);
}

}  // namespace ovix
