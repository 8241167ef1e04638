/*
 * Turns failed logins into timed lockouts, kept in memory in three tables that share one lock and
 * one set of rules. Failed stores a failure time under the pair, address and name keys and sets
 * their lockouts; SecondsLocked reads the longest one left, and Succeeded drops the pair. Failed
 * does not look whether a key is already locked, so the caller must ask SecondsLocked first and
 * not report a refused login. Expired records go lazily, when their key is next used or a full
 * table needs room.
 */
#include "LoginThrottle.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "AuditEvents.h"
#include "Text.h"

namespace ovix {

namespace {

constexpr double kMillisecondsPerDay = 24.0 * 60.0 * 60.0 * 1000.0;

}  // namespace

// The window is widened before it is multiplied, because 40000 minutes are already 2'400'000'000
// ms, more than a 32-bit int holds.
TLoginThrottle::TLoginThrottle(const TLoginThrottleSettings& ASettings, TClock AClock)
    : FSettings(ASettings),
      FEnabled(ASettings.FailuresAllowed > 0 && ASettings.FailureWindow_min > 0 &&
               ASettings.Lockout_s > 0),
      FWindow(static_cast<TMilliseconds>(ASettings.FailureWindow_min) * 60 * 1000),
      FClock(std::move(AClock)) {
  FPairs.Allowed = ASettings.FailuresAllowed;
  FAddresses.Allowed = ASettings.AddressFailuresAllowed;
  FUsers.Allowed = ASettings.UserFailuresAllowed;
}

TLoginThrottle::TMilliseconds TLoginThrottle::Now() const {
  return std::llround(FClock() * kMillisecondsPerDay);
}

// The user table compares names as UPPER() does, so the case variants of a name are one key, and
// a name of any length makes a key of bounded size.
std::string TLoginThrottle::NameKey(const std::string& AUserName) {
  std::string key = UpperCase(AUserName);
  // The digest key has 65 characters, one more than the longest name kept as it is, so a short
  // name starting with "#" cannot collide with it.
  if (key.size() > MaxNameKey) key = "#" + Sha256Hex(key);
  return key;
}

std::string TLoginThrottle::PairKey(const std::string& AAddress, const std::string& ANameKey) {
  // No address holds a line end, so the pair cannot be read two ways.
  return AAddress + '\n' + ANameKey;
}

TLoginThrottle::TMilliseconds TLoginThrottle::ForgetAt(const TRecord& ARecord) const {
  const TMilliseconds lastFailure = ARecord.Failures.empty() ? 0 : ARecord.Failures.back();
  // With a 10 minute window, a failure at 0 s that locks until 60 s is remembered until 660 s, so
  // a failure at 300 s still doubles the lockout.
  return std::max(lastFailure, ARecord.LockedUntil) + FWindow;
}

TLoginThrottle::TMilliseconds TLoginThrottle::LockedFor(TTable& ATable, const std::string& AKey,
                                                        TMilliseconds ANow) {
  if (ATable.Allowed <= 0) return 0;
  const auto found = ATable.Records.find(AKey);
  if (found == ATable.Records.end()) return 0;
  if (ANow >= ForgetAt(found->second)) {
    ATable.Records.erase(found);
    return 0;
  }
  return std::max<TMilliseconds>(0, found->second.LockedUntil - ANow);
}

int TLoginThrottle::SecondsLocked(const std::string& AAddress, const std::string& AUserName) {
  if (!FEnabled) return 0;
  const TMilliseconds now = Now();
  const std::string name = NameKey(AUserName);
  std::lock_guard guard(FLock);
  const TMilliseconds left =
      std::max({LockedFor(FPairs, PairKey(AAddress, name), now),
                LockedFor(FAddresses, AAddress, now), LockedFor(FUsers, name, now)});
  if (left <= 0) return 0;
  // Rounded up, so 1 ms left gives 1 and not 0, which would mean unlocked.
  return static_cast<int>((left + 999) / 1000);
}

void TLoginThrottle::Failed(const std::string& AAddress, const std::string& AUserName) {
  if (!FEnabled) return;
  const TMilliseconds now = Now();
  const std::string name = NameKey(AUserName);
  std::lock_guard guard(FLock);
  CountFailure(FPairs, PairKey(AAddress, name), now);
  CountFailure(FAddresses, AAddress, now);
  CountFailure(FUsers, name, now);
}

void TLoginThrottle::CountFailure(TTable& ATable, const std::string& AKey, TMilliseconds ANow) {
  if (ATable.Allowed <= 0) return;
  auto found = ATable.Records.find(AKey);
  if (found != ATable.Records.end() && ANow >= ForgetAt(found->second)) {
    ATable.Records.erase(found);
    // The erase invalidated the iterator; end() makes the key start afresh below, with no lockouts
    // counted.
    found = ATable.Records.end();
  }
  if (found == ATable.Records.end()) {
    // Room is made before the insertion, so the new record cannot be the one evicted.
    MakeRoom(ATable, ANow);
    found = ATable.Records.emplace(AKey, TRecord{}).first;
  }
  TRecord& record = found->second;
  // A failure exactly one window old no longer counts.
  const auto inWindow = std::find_if(record.Failures.begin(), record.Failures.end(),
                                     [&](TMilliseconds AAt) { return AAt > ANow - FWindow; });
  record.Failures.erase(record.Failures.begin(), inWindow);
  record.Failures.push_back(ANow);
  // Only the last Allowed failures can matter.
  const auto allowed = static_cast<std::size_t>(ATable.Allowed);
  if (record.Failures.size() > allowed)
    record.Failures.erase(record.Failures.begin(),
                          record.Failures.end() - static_cast<std::ptrdiff_t>(allowed));

  TMilliseconds lockout = 0;
  if (record.Lockouts > 0) {
    const TMilliseconds longest = std::max<TMilliseconds>(MaxLockout_s, FSettings.Lockout_s) * 1000;
    // From 60 s the lockouts run 120, 240, 480 and then 900 s. A configured first lockout above
    // MaxLockout_s is its own cap, so doubling never shortens it.
    lockout = std::min(record.LastLockout * 2, longest);
  } else if (record.Failures.size() >= allowed) {
    lockout = static_cast<TMilliseconds>(FSettings.Lockout_s) * 1000;
  }
  if (lockout > 0) {
    ++record.Lockouts;
    record.LastLockout = lockout;
    // Logins checked at the same time can fail after another has locked the key; the later end
    // stands.
    record.LockedUntil = std::max(record.LockedUntil, ANow + lockout);
  }
}

void TLoginThrottle::Succeeded(const std::string& AAddress, const std::string& AUserName) {
  if (!FEnabled) return;
  const std::string name = NameKey(AUserName);
  std::lock_guard guard(FLock);
  FPairs.Records.erase(PairKey(AAddress, name));
}

std::size_t TLoginThrottle::RecordCount() {
  std::lock_guard guard(FLock);
  return FPairs.Records.size() + FAddresses.Records.size() + FUsers.Records.size();
}

void TLoginThrottle::MakeRoom(TTable& ATable, TMilliseconds ANow) {
  auto& records = ATable.Records;
  if (records.size() < MaxAddresses) return;
  for (auto it = records.begin(); it != records.end();)
    it = ANow >= ForgetAt(it->second) ? records.erase(it) : std::next(it);
  if (records.size() < MaxAddresses) return;
  // Every record left is still live, so the one nearest its end is given up, even if it is locked.
  const auto first = std::min_element(
      records.begin(), records.end(),
      [this](const auto& a, const auto& b) { return ForgetAt(a.second) < ForgetAt(b.second); });
  records.erase(first);
}

}  // namespace ovix
