/*
 * Issues an API token for a correct login and then decides, request by request, whether that token
 * may pass. Login runs the throttle and credential checks first and stores a fresh token in
 * FAuthorizations, the list that CheckToken searches afterwards. Two sweeps must be called from
 * outside at intervals: ResetRequestCounts opens the next rate window, and ExpireTokens marks idle
 * tokens. CheckToken itself measures no time, so without these calls a token would never expire
 * and would stay blocked once its count is used up. FLock guards the list, since requests and
 * sweeps share it.
 */
#include "AuthorizationManager.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "Clock.h"
#include "Credentials.h"
#include "Database.h"
#include "RequestParams.h"
#include "Text.h"

namespace ovix {

namespace {

constexpr double kMinutesPerDay = 24.0 * 60.0;

// Clears the body so that a refusal carries only status and text; headers are left as they are.
void Refuse(THTTPResponseInfo& response, int status, std::string text) {
  response.ResponseNo = status;
  response.ResponseText = std::move(text);
  response.ContentBody.clear();
}

}  // namespace

TAuthorizationManager::TAuthorizationManager(int tokenExpirationMinutes, int requestsPerSecond)
    : TAuthorizationManager(
          tokenExpirationMinutes, requestsPerSecond,
          [](const std::string& userName, TUserInfo& user) {
            // The instance is fetched on each lookup, not held from construction on.
            return TOvixDatabase::Instance()->GetUserInfo(userName, user);
          },
          [] { return NowUTC(); }) {}

TAuthorizationManager::TAuthorizationManager(int tokenExpirationMinutes, int requestsPerSecond,
                                             TUserLookup lookup, TClock clock)
    : FTokenExpirationTime(tokenExpirationMinutes),
      FRequestsPerSecond(requestsPerSecond),
      FUserLookup(std::move(lookup)),
      FClock(std::move(clock)) {}

// Replaces the throttle without taking FLock, and Login reads the pointer without it too, so call
// this before logins can arrive.
void TAuthorizationManager::SetLoginThrottle(const TLoginThrottleSettings& settings) {
  FLoginThrottle = std::make_unique<TLoginThrottle>(settings, FClock);
}

bool TAuthorizationManager::Login(const THTTPRequestInfo& request, THTTPResponseInfo& response) {
  const std::string userName = ParamValue(request.Params, "username");
  // A locked address or name is not even asked for its credentials: the answer must not tell
  // whether a guess would have been right.
  if (FLoginThrottle) {
    const int locked = FLoginThrottle->SecondsLocked(request.RemoteIP, userName);
    if (locked > 0) {
      Refuse(response, 429, "Too many failed logins. Try again later");
      response.SetHeader("Retry-After", std::to_string(locked));
      return false;
    }
  }
  // A malformed request is refused before the credential check and does not count as a failed
  // login.
  if (request.Params.size() != 2) {
    Refuse(response, 400, "Missing parameter: Expected ('username', 'password)");
    return false;
  }
  const std::string password = ParamValue(request.Params, "password");

  std::string message;
  // A right password of a user who may not use the API counts as a failure too: its answer still
  // tells a guesser that the password was right, one the installation's other programs take.
  if (!CheckUser(userName, password, message)) {
    if (FLoginThrottle) FLoginThrottle->Failed(request.RemoteIP, userName);
    Refuse(response, 401, message);
    return false;
  }
  if (FLoginThrottle) FLoginThrottle->Succeeded(request.RemoteIP, userName);

  // Taken only now, so that the user lookup and the digest do not hold up token checks on other
  // threads.
  std::lock_guard guard(FLock);
  const std::string token = NewToken("");
  RegisterToken(userName, token);
  nlohmann::ordered_json answer;
  answer["Token"] = token;
  response.ResponseNo = 200;
  response.ResponseText = message;
  response.ContentBody = answer.dump();
  return true;
}

bool TAuthorizationManager::CheckUser(const std::string& userName, const std::string& password,
                                      std::string& message) {
  TUserInfo user;
  // Any failure of the lookup, a busy database included, reads as an unknown user: the login
  // must not tell a caller more than that.
  if (!FUserLookup || FUserLookup(userName, user) != dbOK) {
    message = "Unknown user: " + ShownInput(userName);
    return false;
  }
  if (PasswordDigest(password) != user.UserPassword) {
    message = "Invalid password";
    return false;
  }
  // Tested after the password, so only a caller who knows it learns that the user type is wrong.
  if (user.UserType != utWeb) {
    message = "User type does not have access to Ovix Public API. WEB user is required";
    return false;
  }
  message = "Login successful";
  return true;
}

// Keeps one record per user: a new login overwrites the old token, which is then no longer
// recognized, and revives an expired record. RequestCount is left alone, so logging in again does
// not win a fresh allowance. The caller must hold FLock.
void TAuthorizationManager::RegisterToken(const std::string& userName, const std::string& token) {
  const TDateTime now = FClock();
  for (auto& record : FAuthorizations) {
    if (record.UserName == userName) {
      record.Token = token;
      record.LastAccess = now;
      record.Expired = false;
      return;
    }
  }
  FAuthorizations.push_back(TAuthorization{userName, token, now, false, 0});
}

// The pointer leads into the vector and may dangle after RegisterToken appends, so use it only
// while FLock is held.
TAuthorizationManager::TAuthorization* TAuthorizationManager::FindAuthorization(
    const std::string& token) {
  for (auto& record : FAuthorizations)
    if (record.Token == token) return &record;
  return nullptr;
}

bool TAuthorizationManager::CheckToken(const THTTPRequestInfo& request,
                                       THTTPResponseInfo& response) {
  std::lock_guard guard(FLock);
  const std::string token = request.Header("API-token");
  if (token.empty()) {
    Refuse(response, 401, "Missing token");
    return false;
  }
  TAuthorization* record = FindAuthorization(token);
  if (record == nullptr) {
    Refuse(response, 401,
           "Token is not recognized. Ensure a login is performed to obtain a valid token");
    return false;
  }
  if (record->Expired) {
    Refuse(response, 401, "Token has expired. New login is required");
    return false;
  }
  // With a limit of 5, counts 0 to 4 pass and the sixth request gets 429 until the next reset. A
  // refused request does not renew LastAccess.
  if (record->RequestCount < FRequestsPerSecond) {
    record->LastAccess = FClock();
    ++record->RequestCount;
    return true;
  }
  Refuse(response, 429,
         "Rate limit exceeded. Max " + std::to_string(FRequestsPerSecond) +
             " requests per second allowed");
  return false;
}

void TAuthorizationManager::ResetRequestCounts() {
  std::lock_guard guard(FLock);
  for (auto& record : FAuthorizations) record.RequestCount = 0;
}

void TAuthorizationManager::ExpireTokens() {
  std::lock_guard guard(FLock);
  const TDateTime now = FClock();
  // Date values count in days, hence the factor: with a limit of 30, an idle time of 0.02 days is
  // 28.8 minutes and stays, while 0.03 days is 43.2 and expires. The record is only marked, so
  // CheckToken can still answer that the token has expired.
  for (auto& record : FAuthorizations)
    if ((now - record.LastAccess) * kMinutesPerDay > FTokenExpirationTime) record.Expired = true;
}

int TAuthorizationManager::ActiveTokenCount() const {
  std::lock_guard guard(FLock);
  int active = 0;
  // Counts by the mark alone: a token past its time is still active here until ExpireTokens has
  // run.
  for (const TAuthorization& record : FAuthorizations) active += record.Expired ? 0 : 1;
  return active;
}

std::vector<TAuthorizationManager::TAuthorization> TAuthorizationManager::Authorizations() const {
  std::lock_guard guard(FLock);
  return FAuthorizations;
}

// Expired tokens still yield their user name; an unknown or replaced token yields an empty string.
std::string TAuthorizationManager::UserNameOfToken(const std::string& token) const {
  if (token.empty()) return {};
  std::lock_guard guard(FLock);
  for (const TAuthorization& authorization : FAuthorizations)
    if (authorization.Token == token) return authorization.UserName;
  return {};
}

}  // namespace ovix
