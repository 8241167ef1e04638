/*
 * Keeps one replaceable time source behind a mutex and derives the UTC and local day counts from
 * it.
 */
#include "Clock.h"

#include <cmath>
#include <mutex>
#include <utility>

namespace ovix {

namespace {

std::mutex& ClockMutex() {
  static std::mutex m;
  return m;
}

TClockSource& ClockSourceSlot() {
  static TClockSource source;
  return source;
}

}  // namespace

void SetClockSource(TClockSource ASource) {
  std::lock_guard<std::mutex> guard(ClockMutex());
  ClockSourceSlot() = std::move(ASource);
}

std::chrono::system_clock::time_point ClockNow() {
  {
    std::lock_guard<std::mutex> guard(ClockMutex());
    // The source runs while the mutex is held, so it must not call ClockNow() or SetClockSource()
    // itself: std::mutex is not recursive.
    if (ClockSourceSlot()) return ClockSourceSlot()();
  }
  return std::chrono::system_clock::now();
}

TDateTime NowUTC() { return TimePointToDateTime(ClockNow()); }

TDateTime NowLocal() { return UTCToLocal(NowUTC()); }

bool IsValidDate(TDateTime AValue) { return !std::isnan(AValue) && AValue > 0.1; }

}  // namespace ovix
