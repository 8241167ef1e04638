#pragma once

// TRefusalLimit: how many requests refused for want of a valid token one client address may have
// answered and recorded one by one per second. Without a login a client costs the server nothing
// but its trail: every refusal writes a log line and an audit event, so a flood of them could fill
// the disk.
//
// Per address, a second from its first counted refusal:
//   within    the first PerSecond refusals            -> answered and recorded as usual
//   beyond    each further one: answered 429, counted -> the first of them recorded as usual, the
//                                                        rest only in the second's summary
//   (ended)   the second is over                      -> its summary is due when it counted any
//                                                        beyond the first; the address forgotten
// The summary (address and count) is handed to the caller to record, at the address's next
// refusal, at the next TakeEnded or at TakeAll, so that nothing is written under the lock.
//
// At most MaxAddresses addresses are remembered: when a new one finds the table full, the ended
// seconds go, then the oldest running one (its summary handed over as it goes).
//
// Thread safety: every method may be called from any thread; one lock guards the table, and
// nothing else is done while it is held.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "DateTime.h"

namespace ovix {

class TRefusalLimit {
 public:
  // Current UTC time as a day-count date-time.
  using TClock = std::function<TDateTime()>;

  static constexpr std::size_t MaxAddresses = 10000;

  // Refusals of one address in one second that have no trail of their own.
  struct TSummary {
    std::string Address;
    int Unrecorded = 0;
  };

  enum class TVerdict {
    Within,       // answer and record it as usual
    FirstBeyond,  // answer 429, and record that answer as usual
    Beyond,       // answer 429, record nothing: the summary counts it
  };

  // APerSecond 0 or less: no limit.
  TRefusalLimit(int APerSecond, TClock AClock);
  TRefusalLimit(const TRefusalLimit&) = delete;
  TRefusalLimit& operator=(const TRefusalLimit&) = delete;

  bool Enabled() const { return FPerSecond > 0; }
  int PerSecond() const { return FPerSecond; }

  // Counts one refusal of the address. ARetryAfter: beyond the limit, the whole seconds until
  // the address's second ends (at least 1). Summaries that became due are appended to ADue.
  TVerdict Count(const std::string& AAddress, int& ARetryAfter, std::vector<TSummary>& ADue);
  // The summaries of every second that has ended; those addresses are forgotten.
  std::vector<TSummary> TakeEnded();
  // Every summary, running seconds included; everything is forgotten (at a stop).
  std::vector<TSummary> TakeAll();
  std::size_t AddressCount();

 private:
  using TMilliseconds = long long;
  struct TSecond {
    TMilliseconds Start = 0;
    int Refused = 0;
  };
  // Under FLock: appends the summary of the second when it has one.
  void Hand(const std::string& AAddress, const TSecond& ASecond, std::vector<TSummary>& ADue) const;
  void MakeRoom(TMilliseconds ANow, std::vector<TSummary>& ADue);  // FLock held
  TMilliseconds Now() const;

  const int FPerSecond;
  TClock FClock;
  std::mutex FLock;
  std::unordered_map<std::string, TSecond> FSeconds;
};

}  // namespace ovix
