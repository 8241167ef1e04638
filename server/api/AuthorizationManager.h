#pragma once

// Who may use the API: "/LOGIN" checks a user of the installation's Users table and hands out a
// token; every other request must carry an issued, unexpired token in its "API-token" header and
// stays within the per-token request rate.
//
// Token records. One record per distinct user name (letter case counts), kept in the order of
// creation and never removed while the manager lives; tokens are in memory only.
//
//   state     entered by                                   left by
//   -------   ------------------------------------------   -------------------------------------
//   active    RegisterToken: a first login of the name     ExpireTokens, idle longer than the
//             (new record, count 0) or a new login of an   expiry time -> expired;
//             existing name (new token, count kept)        a new login -> active, new token
//   expired   ExpireTokens                                 a new login of the same name only
//
//   Inside "active", RequestCount runs from 0 up to the rate limit: CheckToken adds one per
//   accepted request (and refreshes LastAccess); ResetRequestCounts, every second from the API
//   manager's timer, sets every count back to 0. A refused request changes nothing, so it neither
//   counts nor keeps a token alive. Replacing a token makes the old one unknown at once.
//
// Thread safety: Login and CheckToken run on connection threads, ResetRequestCounts and
// ExpireTokens on the main thread; FLock guards the record list. The user lookup of a login runs
// outside FLock so a slow database does not hold up token checks, and nothing is logged or queried
// while FLock is held (the API manager logs the refusals after the call returns).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DateTime.h"
#include "DbResult.h"
#include "HttpMessage.h"
#include "LoginThrottle.h"
#include "Records.h"

namespace ovix {

class TAuthorizationManager {
 public:
  // Looks a user up by name without regard to letter case.
  using TUserLookup = std::function<TDBResult(const std::string& userName, TUserInfo& user)>;
  // Current UTC time as a day-count date-time.
  using TClock = std::function<TDateTime()>;

  struct TAuthorization {
    std::string UserName;      // as the client sent it at login
    std::string Token;         // 32 upper-case hexadecimal digits
    TDateTime LastAccess = 0;  // UTC: the login, then each accepted request
    bool Expired = false;
    int RequestCount = 0;  // accepted since the last reset of the counting period
  };

  // Users come from the installation's database set, time from the system clock.
  TAuthorizationManager(int tokenExpirationMinutes, int requestsPerSecond);
  // Seams for tests and tools: another user source and another clock.
  TAuthorizationManager(int tokenExpirationMinutes, int requestsPerSecond, TUserLookup lookup,
                        TClock clock);

  TAuthorizationManager(const TAuthorizationManager&) = delete;
  TAuthorizationManager& operator=(const TAuthorizationManager&) = delete;

  // Limits the failed logins per client address and user name (none until this is called); call
  // it before the first login.
  void SetLoginThrottle(const TLoginThrottleSettings& settings);

  // Answers "/LOGIN": 200 with {"Token": ...} and true when a token was issued, otherwise the
  // refusal (400 or 401 with its reason as status text, empty body; 429 with "Retry-After" while
  // the login throttle locks the client's address, the name, or the name from that address) and
  // false.
  bool Login(const THTTPRequestInfo& request, THTTPResponseInfo& response);

  // True when the request may proceed (and counts it); otherwise sets 401 or 429 and the reason.
  bool CheckToken(const THTTPRequestInfo& request, THTTPResponseInfo& response);

  // Ends the counting period of the rate limit (every 1000 ms).
  void ResetRequestCounts();

  // Marks every token idle for longer than the expiry time as expired (every 30000 ms, and only
  // while the expiry time is 0 or more).
  void ExpireTokens();

  // Tokens issued and not expired, for the metrics.
  int ActiveTokenCount() const;

  // A copy of the records, for diagnostics and tests.
  std::vector<TAuthorization> Authorizations() const;
  // The user name of an issued token, expired or not; "" for a token that is not (or no longer)
  // issued. For the audit events: who a request came from, whatever its answer.
  std::string UserNameOfToken(const std::string& token) const;

 private:
  bool CheckUser(const std::string& userName, const std::string& password, std::string& message);
  void RegisterToken(const std::string& userName, const std::string& token);  // FLock held
  TAuthorization* FindAuthorization(const std::string& token);                // FLock held

  mutable std::mutex FLock;
  std::vector<TAuthorization> FAuthorizations;
  const int FTokenExpirationTime;
  const int FRequestsPerSecond;
  TUserLookup FUserLookup;
  TClock FClock;
  std::unique_ptr<TLoginThrottle> FLoginThrottle;  // set before the listener starts
};

}  // namespace ovix
