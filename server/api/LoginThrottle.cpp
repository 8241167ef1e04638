/*
 * Keeps one record per client address and turns repeated failures into growing lockouts. A caller
 * asks SecondsLocked before checking a password, then reports the outcome through Failed or
 * Succeeded. No timer runs: stale records go when their address is next looked up or when MakeRoom
 * needs space, and both use ForgetAt as the test.
 */
#include "LoginThrottle.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ovix {

namespace {

constexpr double kMillisecondsPerDay = 24.0 * 60.0 * 60.0 * 1000.0;

}  // namespace

// A zero or negative value in any of the three settings turns the throttle off. The window is
// widened before multiplying, so a large minute count does not overflow int.
TLoginThrottle::TLoginThrottle(const TLoginThrottleSettings& ASettings, TClock AClock)
    : FSettings(ASettings),
      FEnabled(ASettings.FailuresAllowed > 0 && ASettings.FailureWindow_min > 0 &&
               ASettings.Lockout_s > 0),
      FWindow(static_cast<TMilliseconds>(ASettings.FailureWindow_min) * 60 * 1000),
      FClock(std::move(AClock)) {}

TLoginThrottle::TMilliseconds TLoginThrottle::Now() const {
  return std::llround(FClock() * kMillisecondsPerDay);
}

TLoginThrottle::TMilliseconds TLoginThrottle::ForgetAt(const TRecord& ARecord) const {
  const TMilliseconds lastFailure = ARecord.Failures.empty() ? 0 : ARecord.Failures.back();
  return std::max(lastFailure, ARecord.LockedUntil) + FWindow;
}

int TLoginThrottle::SecondsLocked(const std::string& AAddress) {
  if (!FEnabled) return 0;
  const TMilliseconds now = Now();
  std::lock_guard guard(FLock);
  const auto found = FRecords.find(AAddress);
  if (found == FRecords.end()) return 0;
  if (now >= ForgetAt(found->second)) {
    FRecords.erase(found);
    return 0;
  }
  // LockedUntil is 0 for an address still counting, which makes this negative.
  const TMilliseconds left = found->second.LockedUntil - now;
  if (left <= 0) return 0;
  // Rounds up, so 1 ms left gives 1 and 1001 ms gives 2; rounding down could report 0 while still
  // locked.
  return static_cast<int>((left + 999) / 1000);
}

void TLoginThrottle::Failed(const std::string& AAddress) {
  if (!FEnabled) return;
  const TMilliseconds now = Now();
  std::lock_guard guard(FLock);
  auto found = FRecords.find(AAddress);
  if (found != FRecords.end() && now >= ForgetAt(found->second)) {
    FRecords.erase(found);
    found = FRecords.end();
  }
  if (found == FRecords.end()) {
    MakeRoom(now);
    found = FRecords.emplace(AAddress, TRecord{}).first;
  }
  TRecord& record = found->second;
  // A failure exactly FWindow old no longer counts, matching the >= test against ForgetAt.
  while (!record.Failures.empty() && record.Failures.front() <= now - FWindow)
    record.Failures.pop_front();
  record.Failures.push_back(now);
  // Only the last FailuresAllowed failures can matter.
  while (record.Failures.size() > static_cast<std::size_t>(FSettings.FailuresAllowed))
    record.Failures.pop_front();

  TMilliseconds lockout = 0;
  // After a first lockout one more failure is enough. With Lockout_s = 60 the lockouts run 60,
  // 120, 240, 480, then 900 seconds.
  if (record.Lockouts > 0) {
    // A configured Lockout_s above MaxLockout_s becomes the cap itself, so repeats never get
    // shorter than the first lockout.
    const TMilliseconds longest = std::max<TMilliseconds>(MaxLockout_s, FSettings.Lockout_s) * 1000;
    lockout = std::min(record.LastLockout * 2, longest);
  } else if (record.Failures.size() >= static_cast<std::size_t>(FSettings.FailuresAllowed)) {
    lockout = static_cast<TMilliseconds>(FSettings.Lockout_s) * 1000;
  }
  if (lockout > 0) {
    ++record.Lockouts;
    record.LastLockout = lockout;
    record.LockedUntil = std::max(record.LockedUntil, now + lockout);
  }
}

void TLoginThrottle::Succeeded(const std::string& AAddress) {
  if (!FEnabled) return;
  std::lock_guard guard(FLock);
  FRecords.erase(AAddress);
}

void TLoginThrottle::MakeRoom(TMilliseconds ANow) {
  if (FRecords.size() < MaxAddresses) return;
  for (auto it = FRecords.begin(); it != FRecords.end();)
    it = ANow >= ForgetAt(it->second) ? FRecords.erase(it) : std::next(it);
  if (FRecords.size() < MaxAddresses) return;
  // Reached only when the table is full of live records; the scan is linear and runs under FLock.
  const auto first = std::min_element(
      FRecords.begin(), FRecords.end(),
      [this](const auto& a, const auto& b) { return ForgetAt(a.second) < ForgetAt(b.second); });
  FRecords.erase(first);
}

}  // namespace ovix
