/*
 * Counts refusals per client address in one-second windows, tells the caller how to answer each
 * and reports those that got no record of their own. Count opens or restarts an address's window,
 * while TakeEnded and TakeAll remove windows; whichever way a window goes, Hand first turns it
 * into a summary if one is due. An address that never returns is reported only by those two or
 * when MakeRoom drops it.
 */
#include "RefusalLimit.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ovix {

namespace {

constexpr double kMillisecondsPerDay = 24.0 * 60.0 * 60.0 * 1000.0;
constexpr long long kSecond_ms = 1000;

// A clock set back ends the second too, so that no address stays limited for longer than one.
bool Ended(long long AStart, long long ANow) {
  // With a start of 5000, 5999 is still inside; 6000 and 4999 are both over.
  return ANow >= AStart + kSecond_ms || ANow < AStart;
}

}  // namespace

TRefusalLimit::TRefusalLimit(int APerSecond, TClock AClock)
    : FPerSecond(APerSecond), FClock(std::move(AClock)) {}

TRefusalLimit::TMilliseconds TRefusalLimit::Now() const {
  // Rounds instead of truncating, as the product can land just below a whole millisecond; 0.5 day
  // gives 43200000.
  return std::llround(FClock() * kMillisecondsPerDay);
}

void TRefusalLimit::Hand(const std::string& AAddress, const TSecond& ASecond,
                         std::vector<TSummary>& ADue) const {
  // The first refusal beyond the limit had its own record.
  const int unrecorded = ASecond.Refused - FPerSecond - 1;
  // With a limit of 5, nine refusals leave 9 - 5 - 1 = 3 to report; six leave none.
  if (unrecorded > 0) ADue.push_back({AAddress, unrecorded});
}

TRefusalLimit::TVerdict TRefusalLimit::Count(const std::string& AAddress, int& ARetryAfter,
                                             std::vector<TSummary>& ADue) {
  ARetryAfter = 0;
  if (!Enabled()) return TVerdict::Within;
  const TMilliseconds now = Now();
  std::lock_guard guard(FLock);
  auto found = FSeconds.find(AAddress);
  if (found != FSeconds.end() && Ended(found->second.Start, now)) {
    Hand(found->first, found->second, ADue);
    // Restarts the entry in place after its summary was taken, so found stays valid and the
    // insertion below is skipped.
    found->second = TSecond{now, 0};
  }
  if (found == FSeconds.end()) {
    // Runs before the insertion, so the table never exceeds MaxAddresses.
    MakeRoom(now, ADue);
    found = FSeconds.emplace(AAddress, TSecond{now, 0}).first;
  }
  TSecond& second = found->second;
  // Saturates: a second cannot count more than an int holds, whatever the clock does.
  if (second.Refused < (1 << 30)) ++second.Refused;
  if (second.Refused <= FPerSecond) return TVerdict::Within;
  const TMilliseconds left = second.Start + kSecond_ms - now;
  // The window is still running here, so left is 1 to 1000 and rounding up gives 1, never 0.
  ARetryAfter = static_cast<int>((left + 999) / 1000);
  return second.Refused == FPerSecond + 1 ? TVerdict::FirstBeyond : TVerdict::Beyond;
}

std::vector<TRefusalLimit::TSummary> TRefusalLimit::TakeEnded() {
  std::vector<TSummary> due;
  if (!Enabled()) return due;
  const TMilliseconds now = Now();
  std::lock_guard guard(FLock);
  for (auto it = FSeconds.begin(); it != FSeconds.end();) {
    if (!Ended(it->second.Start, now)) {
      ++it;
      continue;
    }
    Hand(it->first, it->second, due);
    it = FSeconds.erase(it);
  }
  return due;
}

std::vector<TRefusalLimit::TSummary> TRefusalLimit::TakeAll() {
  std::vector<TSummary> due;
  std::lock_guard guard(FLock);
  for (const auto& [address, second] : FSeconds) Hand(address, second, due);
  FSeconds.clear();
  return due;
}

std::size_t TRefusalLimit::AddressCount() {
  std::lock_guard guard(FLock);
  return FSeconds.size();
}

void TRefusalLimit::MakeRoom(TMilliseconds ANow, std::vector<TSummary>& ADue) {
  if (FSeconds.size() < MaxAddresses) return;
  for (auto it = FSeconds.begin(); it != FSeconds.end();) {
    if (!Ended(it->second.Start, ANow)) {
      ++it;
      continue;
    }
    Hand(it->first, it->second, ADue);
    it = FSeconds.erase(it);
  }
  // The oldest window is given up only if the sweep freed nothing; that address then starts again
  // from zero at its next refusal.
  if (FSeconds.size() < MaxAddresses) return;
  const auto oldest = std::min_element(
      FSeconds.begin(), FSeconds.end(),
      [](const auto& a, const auto& b) { return a.second.Start < b.second.Start; });
  Hand(oldest->first, oldest->second, ADue);
  FSeconds.erase(oldest);
}

}  // namespace ovix
