#pragma once

// TLoginThrottle: how many wrong passwords may be tried, counted three ways with the same window,
// lockout and doubling:
//   - one user name from one client address (FailuresAllowed): the bound a user who mistypes meets;
//   - every name from one address (AddressFailuresAllowed): spraying names from one address;
//   - one name from every address (UserFailuresAllowed): spreading guesses over many addresses.
// After a bound's failures within FailureWindow_min minutes its key (the pair, the address or the
// name) is locked for Lockout_s seconds; every failed login after a lockout locks it again for
// twice as long as the one before, up to MaxLockout_s. A login is refused while any of its keys is
// locked. A successful login forgets its pair only: the wider counts are what a success of another
// name must not clear. A quiet window after a key's last failure or lockout, whichever ends later,
// forgets that key.
//
// Per key:
//   counting  failures within the window < allowed               -> locked (the last allowed one)
//   locked    every login with the key refused until LockedUntil -> counting again, lockout kept
//   (any)     a quiet window (a pair also: a successful login)   -> forgotten
// A refused login is not a failure: it was never checked, so it neither lengthens nor renews a
// lockout.
//
// User names are counted without regard to ASCII letter case, as the user table finds them: the
// variants of one name are one account. A name too long to keep as it is is kept as its digest,
// so no table holds more than MaxAddresses keys of bounded size.
//
// Thread safety: every method may be called from any thread; one lock guards the tables, and
// nothing else is done while it is held.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "DateTime.h"

namespace ovix {

struct TLoginThrottleSettings {
  int FailuresAllowed = 0;  // one name from one address; 0 or less: no throttle at all
  int FailureWindow_min = 10;
  int Lockout_s = 60;
  int AddressFailuresAllowed = 0;  // every name from one address; 0 or less: not bounded
  int UserFailuresAllowed = 0;     // one name from every address; 0 or less: not bounded
};

class TLoginThrottle {
 public:
  // Current UTC time as a day-count date-time.
  using TClock = std::function<TDateTime()>;

  static constexpr int MaxLockout_s = 15 * 60;
  // Keys each table (pairs, addresses, names) remembers at most; beyond, the one closest to being
  // forgotten goes first.
  static constexpr std::size_t MaxAddresses = 10000;
  // Longer (case-folded) user names are kept as their digest.
  static constexpr std::size_t MaxNameKey = 64;

  TLoginThrottle(const TLoginThrottleSettings& ASettings, TClock AClock);
  TLoginThrottle(const TLoginThrottle&) = delete;
  TLoginThrottle& operator=(const TLoginThrottle&) = delete;

  bool Enabled() const { return FEnabled; }
  // 0 when the address may try a login with the name; otherwise the whole seconds until it may
  // (at least 1), the latest of its locked keys.
  int SecondsLocked(const std::string& AAddress, const std::string& AUserName = {});
  void Failed(const std::string& AAddress, const std::string& AUserName = {});
  void Succeeded(const std::string& AAddress, const std::string& AUserName = {});
  // Keys remembered in all tables, forgotten ones that were not yet swept included.
  std::size_t RecordCount();

 private:
  // Times are whole milliseconds, so that a lockout ends exactly when it should.
  using TMilliseconds = long long;
  struct TRecord {
    std::vector<TMilliseconds> Failures;  // within the window, oldest first, at most Allowed
    int Lockouts = 0;                     // since the key was last forgotten
    TMilliseconds LockedUntil = 0;
    TMilliseconds LastLockout = 0;
  };
  struct TTable {
    int Allowed = 0;  // 0 or less: this table counts nothing
    std::unordered_map<std::string, TRecord> Records;
  };
  // The time from which a record is forgotten.
  TMilliseconds ForgetAt(const TRecord& ARecord) const;
  // Under FLock: milliseconds the key stays locked (0: not locked); forgets it when its time is up.
  TMilliseconds LockedFor(TTable& ATable, const std::string& AKey, TMilliseconds ANow);
  void CountFailure(TTable& ATable, const std::string& AKey, TMilliseconds ANow);  // FLock held
  void MakeRoom(TTable& ATable, TMilliseconds ANow);                               // FLock held
  static std::string NameKey(const std::string& AUserName);
  static std::string PairKey(const std::string& AAddress, const std::string& ANameKey);
  TMilliseconds Now() const;

  const TLoginThrottleSettings FSettings;
  const bool FEnabled;
  const TMilliseconds FWindow;
  TClock FClock;
  std::mutex FLock;
  TTable FPairs;
  TTable FAddresses;
  TTable FUsers;
};

}  // namespace ovix
