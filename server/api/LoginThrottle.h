#pragma once

// TLoginThrottle: how many wrong passwords one client address may try. After FailuresAllowed
// failed logins within FailureWindow_min minutes the address is locked for Lockout_s seconds;
// every failed login after a lockout locks it again for twice as long as the one before, up to
// MaxLockout_s. A successful login forgets the address; so does a quiet window after its last
// failure or lockout, whichever ends later.
//
// Per address:
//   counting  failures within the window < FailuresAllowed    -> locked (the last allowed failure)
//   locked    every login refused until LockedUntil            -> counting again, lockout kept
//   (any)     a successful login, or a quiet window            -> forgotten
// A refused login is not a failure: it was never checked, so it neither lengthens nor renews a
// lockout.
//
// Thread safety: every method may be called from any thread; one lock guards the table, and
// nothing else is done while it is held.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "DateTime.h"

namespace ovix {

struct TLoginThrottleSettings {
  int FailuresAllowed = 0;  // 0 or less: no throttle
  int FailureWindow_min = 10;
  int Lockout_s = 60;
};

class TLoginThrottle {
 public:
  // Current UTC time as a day-count date-time.
  using TClock = std::function<TDateTime()>;

  static constexpr int MaxLockout_s = 15 * 60;
  // Addresses remembered at most; beyond, the one closest to being forgotten goes first.
  static constexpr std::size_t MaxAddresses = 10000;

  TLoginThrottle(const TLoginThrottleSettings& ASettings, TClock AClock);
  TLoginThrottle(const TLoginThrottle&) = delete;
  TLoginThrottle& operator=(const TLoginThrottle&) = delete;

  bool Enabled() const { return FEnabled; }
  // 0 when the address may try a login; otherwise the whole seconds until it may (at least 1).
  int SecondsLocked(const std::string& AAddress);
  void Failed(const std::string& AAddress);
  void Succeeded(const std::string& AAddress);

 private:
  // Times are whole milliseconds, so that a lockout ends exactly when it should.
  using TMilliseconds = long long;
  struct TRecord {
    std::deque<TMilliseconds> Failures;  // within the window, oldest first
    int Lockouts = 0;                    // since the address was last forgotten
    TMilliseconds LockedUntil = 0;
    TMilliseconds LastLockout = 0;
  };
  // The time from which a record of this address is forgotten.
  TMilliseconds ForgetAt(const TRecord& ARecord) const;
  void MakeRoom(TMilliseconds ANow);  // FLock held
  TMilliseconds Now() const;

  const TLoginThrottleSettings FSettings;
  const bool FEnabled;
  const TMilliseconds FWindow;
  TClock FClock;
  std::mutex FLock;
  std::unordered_map<std::string, TRecord> FRecords;
};

}  // namespace ovix
