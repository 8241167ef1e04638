// Login, token checks, expiry and the rate limit, with a user table and a clock of the test's own.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "AuthorizationManager.h"
#include "Credentials.h"
#include "DateTime.h"
#include "Text.h"

namespace ovix {

namespace {

// The clock counts in days, so a minute is 1/1440 of a day: 50 * kMinute moves FNow by about
// 0.0347.
constexpr double kMinute = 1.0 / (24.0 * 60.0);

// One row of the user table. The password is kept in plain text here and digested by the lookup in
// Make, so a test can state the password it logs in with.
struct TUserRow {
  std::string Password;
  TUserType Type;
};

// Replaces the database and the clock of a TAuthorizationManager. Make passes in two callbacks
// that read FUsers, FLookupResult and FNow at the time of the call, so a test can change these
// members after the manager exists and see the effect at its next call.
class TAuthorizationTest : public ::testing::Test {
 protected:
  // Stored like the installation does it: name looked up without regard to case, digest of the
  // password.
  std::map<std::string, TUserRow> FUsers = {
      {"WEBUSER", {"secret", utWeb}},
      {"READER", {"secret", utReader}},
      {"ADMIN", {"secret", utAdministrator}},
      {"UNICODE", {"M\xC3\xBCller", utWeb}},
  };
  TDBResult FLookupResult = dbOK;  // dbBusy / dbError stand for a failing database
  // Moves only when a test assigns it, so expiry and lockouts are tested without real waiting.
  double FNow = 45000.0;

  std::unique_ptr<TAuthorizationManager> Make(int expiryMinutes = 60, int perSecond = 10) {
    // Both callbacks capture this, so the manager must not be used after the fixture is gone. The
    // tests keep it in a local variable for that reason.
    return std::make_unique<TAuthorizationManager>(
        expiryMinutes, perSecond,
        [this](const std::string& name, TUserInfo& user) {
          // A failing database answers before the table is searched, so the name does not matter
          // then.
          if (FLookupResult != dbOK) return FLookupResult;
          // The keys of FUsers are upper case and the typed name is converted to match: "WebUser"
          // finds "WEBUSER". A key added in lower case would not be found.
          const auto it = FUsers.find(UpperCase(name));
          if (it == FUsers.end()) return dbNoData;
          // The name goes back as it was typed, not as the upper-case key. Logins as "webuser" and
          // "WebUser" therefore give the manager two different names for one user.
          user.UserName = name;
          user.UserPassword = PasswordDigest(it->second.Password);
          user.UserType = it->second.Type;
          return dbOK;
        },
        [this] { return FNow; });
  }

  static THTTPRequestInfo LoginRequest(TParamList params) {
    THTTPRequestInfo request;
    request.Document = "/LOGIN";
    request.Params = std::move(params);
    return request;
  }

  // Logs in and returns the token ("" when refused).
  static std::string Login(TAuthorizationManager& auth, const std::string& user,
                           const std::string& password = "secret") {
    THTTPResponseInfo response;
    if (!auth.Login(LoginRequest({{"username", user}, {"password", password}}), response))
      return {};
    // at() throws when the answer has no "Token" member, so a malformed answer to a successful
    // login fails the test instead of passing for a refusal.
    return nlohmann::json::parse(response.ContentBody).at("Token").get<std::string>();
  }

  // Sends one request with the token and gives back both results: the verdict in accepted, the
  // answer as the return value. The header name is a parameter so that its letter case can be
  // varied.
  static THTTPResponseInfo Check(TAuthorizationManager& auth, const std::string& token,
                                 bool& accepted, const std::string& header = "API-token") {
    THTTPRequestInfo request;
    request.Document = "/GET/PATIENTS";
    // An empty token sends no header at all, which is how the "Missing token" case is made.
    if (!token.empty()) request.Headers.emplace_back(header, token);
    THTTPResponseInfo response;
    accepted = auth.CheckToken(request, response);
    return response;
  }
};

TEST_F(TAuthorizationTest, LoginAnswers) {
  struct TCase {
    const char* Name;
    TParamList Params;
    TDBResult Lookup;
    int Status;
    std::string Text;
  };
  // The number of parameters is checked before their names. One or three give 400 even with right
  // credentials, while two with other names pass that check, count as empty values and end as an
  // unknown user with 401. In the repeated-name case the two entries are both "username", so the
  // user is found but the password is empty.
  const TCase cases[] = {
      {"no parameters", {}, dbOK, 400, "Missing parameter: Expected ('username', 'password)"},
      {"one parameter",
       {{"username", "webuser"}},
       dbOK,
       400,
       "Missing parameter: Expected ('username', 'password)"},
      {"a third parameter, right credentials",
       {{"username", "webuser"}, {"password", "secret"}, {"x", "1"}},
       dbOK,
       400,
       "Missing parameter: Expected ('username', 'password)"},
      {"unknown user",
       {{"username", "nobody"}, {"password", "secret"}},
       dbOK,
       401,
       "Unknown user: nobody"},
      {"two other names: both values empty",
       {{"a", "webuser"}, {"b", "secret"}},
       dbOK,
       401,
       "Unknown user: "},
      {"database busy",
       {{"username", "webuser"}, {"password", "secret"}},
       dbBusy,
       401,
       "Unknown user: webuser"},
      {"database error",
       {{"username", "webuser"}, {"password", "secret"}},
       dbError,
       401,
       "Unknown user: webuser"},
      {"wrong password",
       {{"username", "webuser"}, {"password", "Secret"}},
       dbOK,
       401,
       "Invalid password"},
      {"reader",
       {{"username", "reader"}, {"password", "secret"}},
       dbOK,
       401,
       "User type does not have access to Ovix Public API. WEB user is required"},
      {"administrator",
       {{"username", "admin"}, {"password", "secret"}},
       dbOK,
       401,
       "User type does not have access to Ovix Public API. WEB user is required"},
      {"accepted",
       {{"username", "webuser"}, {"password", "secret"}},
       dbOK,
       200,
       "Login successful"},
      {"parameter names in other case",
       {{"UserName", "WebUser"}, {"PASSWORD", "secret"}},
       dbOK,
       200,
       "Login successful"},
      {"repeated name: the first counts",
       {{"username", "webuser"}, {"username", "nobody"}},
       dbOK,
       401,
       "Invalid password"},
      {"non-ASCII password digested with ?",
       {{"username", "unicode"}, {"password", "M\xC3\xA4ller"}},
       dbOK,
       200,
       "Login successful"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FLookupResult = c.Lookup;
    // A new manager for each case, so that Authorizations() can hold no record but the one this
    // case made.
    auto auth = Make();
    THTTPResponseInfo response;
    const bool issued = auth->Login(LoginRequest(c.Params), response);
    EXPECT_EQ(issued, c.Status == 200);
    EXPECT_EQ(response.ResponseNo, c.Status);
    EXPECT_EQ(response.ResponseText, c.Text);
    if (c.Status == 200) {
      const auto token = auth->Authorizations().at(0).Token;
      // The token differs from run to run, so it is read from the manager's record. Comparing the
      // whole body also fixes its form: one member, no blanks.
      EXPECT_EQ(response.ContentBody, "{\"Token\":\"" + token + "\"}");
    } else {
      EXPECT_TRUE(response.ContentBody.empty());
      // A refused login must leave no record behind, whichever check refused it.
      EXPECT_TRUE(auth->Authorizations().empty());
    }
  }
}

TEST_F(TAuthorizationTest, TokenIsFreshUpperCaseHex) {
  auto auth = Make();
  const std::string first = Login(*auth, "webuser");
  // Same user, same manager, and FNow has not moved: the two tokens must differ through something
  // other than the name and the manager's clock.
  const std::string second = Login(*auth, "webuser");
  for (const auto& token : {first, second}) {
    // 32 hexadecimal digits are the 16 bytes of an MD5 digest. The ASSERT leaves the test on a
    // wrong length, before the digits are looked at.
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
  }
  EXPECT_NE(first, second);
}

TEST_F(TAuthorizationTest, TokenChecks) {
  auto auth = Make();
  const std::string token = Login(*auth, "webuser");
  const std::string lower = LowerCase(token);
  ASSERT_NE(lower, token) << "a token of digits only cannot show the case rule";

  struct TCase {
    const char* Name;
    std::string Token;
    std::string Header;
    int Status;  // 0: accepted
    std::string Text;
  };
  // The cases share one manager and one token. Two of them are accepted, well below the ten
  // requests a period that Make allows by default, so the rate limit cannot interfere.
  const TCase cases[] = {
      {"no header", "", "API-token", 401, "Missing token"},
      {"issued token", token, "API-token", 0, ""},
      {"header name in other case", token, "api-TOKEN", 0, ""},
      {"lower-case digits", lower, "API-token", 401,
       "Token is not recognized. Ensure a login is performed to obtain a valid token"},
      {"never issued", std::string(32, 'A'), "API-token", 401,
       "Token is not recognized. Ensure a login is performed to obtain a valid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    bool accepted = false;
    const auto response = Check(*auth, c.Token, accepted, c.Header);
    EXPECT_EQ(accepted, c.Status == 0);
    if (c.Status != 0) {
      EXPECT_EQ(response.ResponseNo, c.Status);
      EXPECT_EQ(response.ResponseText, c.Text);
    }
  }
}

// Records are kept under the name as typed. The third login renews the record of "webuser" and
// ends its first token, while "WebUser", logged in between the two, is left alone.
TEST_F(TAuthorizationTest, NewLoginReplacesTokenOfSameNameOnly) {
  auto auth = Make();
  const std::string first = Login(*auth, "webuser");
  const std::string otherCase = Login(*auth, "WebUser");
  const std::string second = Login(*auth, "webuser");
  ASSERT_FALSE(first.empty());

  bool accepted = true;
  const auto response = Check(*auth, first, accepted);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(response.ResponseText,
            "Token is not recognized. Ensure a login is performed to obtain a valid token");
  Check(*auth, second, accepted);
  EXPECT_TRUE(accepted);
  // A name in other letter case finds the same user but keeps a record of its own.
  Check(*auth, otherCase, accepted);
  EXPECT_TRUE(accepted);
  // The renewed record still comes before "WebUser", although its latest login is the later one.
  const auto records = auth->Authorizations();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].UserName, "webuser");
  EXPECT_EQ(records[1].UserName, "WebUser");
}

// A counting period ends when ResetRequestCounts is called, not when the clock moves: FNow stays
// the same through the whole test.
TEST_F(TAuthorizationTest, RateLimitPerCountingPeriod) {
  auto auth = Make(60, 10);
  const std::string token = Login(*auth, "webuser");
  // The same user under another spelling has a record, a token and a count of its own, which is
  // used below to show that the limit applies to one token.
  const std::string other = Login(*auth, "WEBUSER");
  bool accepted = false;
  for (int i = 0; i < 10; ++i) {
    Check(*auth, token, accepted);
    ASSERT_TRUE(accepted) << "request " << i + 1;
  }
  auto response = Check(*auth, token, accepted);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(response.ResponseNo, 429);
  EXPECT_EQ(response.ResponseText, "Rate limit exceeded. Max 10 requests per second allowed");
  // Refused requests do not count, and the limit is per token.
  Check(*auth, other, accepted);
  EXPECT_TRUE(accepted);
  // Ten accepted and one refused request leave the count at 10, not 11.
  EXPECT_EQ(auth->Authorizations().at(0).RequestCount, 10);

  auth->ResetRequestCounts();
  Check(*auth, token, accepted);
  EXPECT_TRUE(accepted);
  // A new login keeps the count of the period.
  const std::string renewed = Login(*auth, "webuser");
  // The reset set the count to 0 and the check after it made it 1. A login that started a new
  // count would show 0 here.
  EXPECT_EQ(auth->Authorizations().at(0).RequestCount, 1);
  EXPECT_FALSE(renewed.empty());
}

// A rate of 0 means that no request is allowed, not that the limit is off. Logging in is not
// counted, so a token is still issued.
TEST_F(TAuthorizationTest, ZeroRateRefusesEveryCheckButNotLogin) {
  auto auth = Make(60, 0);
  const std::string token = Login(*auth, "webuser");
  ASSERT_FALSE(token.empty());
  bool accepted = true;
  const auto response = Check(*auth, token, accepted);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(response.ResponseText, "Rate limit exceeded. Max 0 requests per second allowed");
}

TEST_F(TAuthorizationTest, AcceptedRequestKeepsTokenAlive) {
  auto auth = Make(60, 10);
  const std::string token = Login(*auth, "webuser");
  bool accepted = false;
  FNow += 50 * kMinute;
  Check(*auth, token, accepted);
  ASSERT_TRUE(accepted);
  FNow += 59 * kMinute;  // 109 minutes after the login, 59 after the last use
  // Without the request at minute 50 the token would have been idle for 109 minutes here and would
  // expire. The accepted request moved its last use, which leaves 59 of the 60 minutes.
  auth->ExpireTokens();
  Check(*auth, token, accepted);
  EXPECT_TRUE(accepted);
}

TEST_F(TAuthorizationTest, RefusedRequestDoesNotKeepTokenAlive) {
  // With one request a period, the first accepted check uses up the rate. The next check is then
  // refused without any further preparation, since the counts are not reset in between.
  auto auth = Make(60, 1);
  const std::string token = Login(*auth, "webuser");
  bool accepted = false;
  FNow += 1 * kMinute;
  Check(*auth, token, accepted);
  ASSERT_TRUE(accepted);
  FNow += 29 * kMinute;
  Check(*auth, token, accepted);  // over the rate
  ASSERT_FALSE(accepted);
  FNow += 32 * kMinute;  // 61 minutes after the accepted request, 32 after the refused one
  auth->ExpireTokens();
  // Clears the used-up rate, so that the refusal below can come only from the expiry and is
  // answered with 401 instead of 429.
  auth->ResetRequestCounts();
  const auto response = Check(*auth, token, accepted);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(response.ResponseNo, 401);
  EXPECT_EQ(response.ResponseText, "Token has expired. New login is required");

  // Time alone never brings a token back; a new login of the name does.
  FNow -= 120 * kMinute;
  // The clock now stands 58 minutes before the first login (62 - 120). Measured by time alone the
  // token would be fresh again, so the expiry must be kept as a state of the record.
  auth->ExpireTokens();
  Check(*auth, token, accepted);
  EXPECT_FALSE(accepted);
  const std::string renewed = Login(*auth, "webuser");
  Check(*auth, renewed, accepted);
  EXPECT_TRUE(accepted);
}

TEST_F(TAuthorizationTest, ZeroExpiryExpiresAtFirstRunAfterUse) {
  auto auth = Make(0, 10);
  const std::string token = Login(*auth, "webuser");
  // The comparison with the expiry is strict: 0 minutes idle do not exceed an expiry of 0, while
  // the 0.001 minutes added below, 0.06 seconds, do.
  auth->ExpireTokens();  // no time has passed
  bool accepted = false;
  Check(*auth, token, accepted);
  EXPECT_TRUE(accepted);
  FNow += 0.001 * kMinute;
  auth->ExpireTokens();
  Check(*auth, token, accepted);
  EXPECT_FALSE(accepted);
}

TEST(PasswordDigestTest, KnownDigests) {
  struct TCase {
    std::string Text;
    std::string Digest;
  };
  // The written-out digests pin down the algorithm and the upper-case output. The other rows
  // compare with the digest of a plain ASCII text, which shows how many "?" a character turns
  // into: one for a two-byte or three-byte character, two for a four-byte one.
  const TCase cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      // every UTF-16 unit above 127 is one "?": two-byte and three-byte UTF-8 alike
      {"M\xC3\xBCller", MD5HexDigest("M?ller")},
      {"\xE2\x82\xAC"
       "5",
       MD5HexDigest("?5")},
      // outside the BMP a character is two UTF-16 units
      {"a\xF0\x9F\x98\x80"
       "b",
       MD5HexDigest("a??b")},
      // a stray byte that starts no UTF-8 sequence
      {"a\xFF"
       "b",
       MD5HexDigest("a?b")},
  };
  for (const auto& c : cases) EXPECT_EQ(MD5HexDigest(c.Text), c.Digest) << c.Text;
  // Fixes the digest of the replacement character itself by a written-out value, independent of
  // the rows above that compare two results of the same function.
  EXPECT_EQ(MD5HexDigest("?"), "D1457B72C3FB323A2671125AEF3EAB5D");
  EXPECT_EQ(PasswordDigest("abc"), MD5HexDigest("abc"));
  EXPECT_EQ(NewToken("abc"), MD5HexDigest("abc"));
  EXPECT_NE(NewToken(""), NewToken(""));
}

}  // namespace

}  // namespace ovix

// ---- The login throttle ----

namespace ovix {

namespace {

// One second in the clock's unit of days. A double near 45000 resolves about 0.6 microseconds, far
// finer than the whole seconds compared below.
constexpr double kSecond = 1.0 / (24.0 * 60.0 * 60.0);

// Adds failed logins from chosen addresses to the user table and clock of TAuthorizationTest. A
// manager from Make has no throttle; MakeThrottled switches it on.
class TLoginThrottleTest : public TAuthorizationTest {
 protected:
  std::unique_ptr<TAuthorizationManager> MakeThrottled(int allowed = 10, int window_min = 10,
                                                       int lockout_s = 60) {
    auto auth = Make();
    // The three numbers are the failures allowed, the window in minutes in which they are counted,
    // and the first lockout in seconds.
    auth->SetLoginThrottle({allowed, window_min, lockout_s});
    return auth;
  }

  // One login from the address; the answer's status, and its Retry-After in *ARetryAfter.
  static int Try(TAuthorizationManager& auth, const std::string& address,
                 const std::string& password, std::string* ARetryAfter = nullptr) {
    // The user is the same in each attempt, so the address is the only thing that tells the
    // attempts of a test apart.
    THTTPRequestInfo request = LoginRequest({{"username", "webuser"}, {"password", password}});
    request.RemoteIP = address;
    THTTPResponseInfo response;
    auth.Login(request, response);
    // Text and body of a lockout answer are checked here, so a test that expects 429 need only
    // compare the status and, where it matters, the wait.
    if (response.ResponseNo == 429) {
      EXPECT_EQ(response.ResponseText, "Too many failed logins. Try again later");
      EXPECT_EQ(response.ContentBody, "");
    }
    if (ARetryAfter != nullptr) *ARetryAfter = response.Header("Retry-After");
    return response.ResponseNo;
  }

  void Fail(TAuthorizationManager& auth, const std::string& address, int times) {
    // Expecting 401 each time also proves that no attempt of the series met a lockout. A failed
    // ASSERT leaves this helper, not the test that called it.
    for (int i = 0; i < times; ++i) ASSERT_EQ(Try(auth, address, "wrong"), 401) << i;
  }
};

TEST_F(TLoginThrottleTest, TenFailuresLockTheAddressThenEachFurtherOneDoublesTheLockout) {
  auto auth = MakeThrottled();
  Fail(*auth, "10.0.0.1", 10);
  std::string retryAfter;
  // Locked: even the right password is not checked.
  EXPECT_EQ(Try(*auth, "10.0.0.1", "secret", &retryAfter), 429);
  EXPECT_EQ(retryAfter, "60");
  // 45 of the 60 seconds have passed, so 15 remain. If the refused login before had restarted the
  // lockout, the answer would be 60 again.
  FNow += 45 * kSecond;
  EXPECT_EQ(Try(*auth, "10.0.0.1", "wrong", &retryAfter), 429);
  EXPECT_EQ(retryAfter, "15");
  // Refused logins did not lengthen the lockout.
  FNow += 15 * kSecond;
  // Each lockout is twice the one before, starting from the 60 seconds above, up to a ceiling:
  // after 480 would come 960, which is cut to 900 and stays there.
  const int expected[] = {120, 240, 480, 900, 900};
  for (const int lockout : expected) {
    SCOPED_TRACE(lockout);
    // After a lockout has ended, a single failure brings the next one; the ten free failures do
    // not come back.
    EXPECT_EQ(Try(*auth, "10.0.0.1", "wrong"), 401);
    EXPECT_EQ(Try(*auth, "10.0.0.1", "wrong", &retryAfter), 429);
    EXPECT_EQ(retryAfter, std::to_string(lockout));
    // Stopping one second short shows that the lockout is still on. The last second then ends it
    // exactly on time, since the next round expects 401 at once.
    FNow += (lockout - 1) * kSecond;
    EXPECT_EQ(Try(*auth, "10.0.0.1", "secret", &retryAfter), 429);
    EXPECT_EQ(retryAfter, "1");
    FNow += 1 * kSecond;
  }
  // A success forgets the address: ten more failures before the next lockout, of 60 s again.
  EXPECT_EQ(Try(*auth, "10.0.0.1", "secret"), 200);
  Fail(*auth, "10.0.0.1", 10);
  EXPECT_EQ(Try(*auth, "10.0.0.1", "secret", &retryAfter), 429);
  EXPECT_EQ(retryAfter, "60");
}

TEST_F(TLoginThrottleTest, OtherAddressesAndOldFailuresDoNotCount) {
  auto auth = MakeThrottled();
  Fail(*auth, "10.0.0.1", 10);
  EXPECT_EQ(Try(*auth, "10.0.0.1", "secret"), 429);
  EXPECT_EQ(Try(*auth, "10.0.0.2", "secret"), 200);
  EXPECT_EQ(Try(*auth, "10.0.0.2", "wrong"), 401);

  // Nine failures, ten minutes pass: the window holds only the new ones.
  Fail(*auth, "10.0.0.3", 9);
  // Failures exactly as old as the window no longer count. Otherwise the nine below would make 18
  // with the old ones and pass the limit of ten.
  FNow += 10 * kMinute;
  Fail(*auth, "10.0.0.3", 9);
  EXPECT_EQ(Try(*auth, "10.0.0.3", "secret"), 200);

  // A quiet window after a lockout ends forgets it: the next lockout is the first again.
  FNow += 60 * kSecond + 10 * kMinute;
  EXPECT_EQ(Try(*auth, "10.0.0.1", "wrong"), 401);
  // With the failure just before and the one after, this makes ten. Had the old lockout still been
  // remembered, the first of them would have locked the address and Fail would meet 429.
  Fail(*auth, "10.0.0.1", 8);
  EXPECT_EQ(Try(*auth, "10.0.0.1", "wrong"), 401);
  std::string retryAfter;
  EXPECT_EQ(Try(*auth, "10.0.0.1", "secret", &retryAfter), 429);
  EXPECT_EQ(retryAfter, "60");
}

TEST_F(TLoginThrottleTest, RefusalsOtherThanCredentialsDoNotCount) {
  // With two failures allowed, the five malformed requests below would lock the address if they
  // counted. The two wrong passwords that follow must both still get 401.
  auto auth = MakeThrottled(2);
  THTTPRequestInfo malformed = LoginRequest({{"username", "webuser"}});
  malformed.RemoteIP = "10.0.0.1";
  for (int i = 0; i < 5; ++i) {
    THTTPResponseInfo response;
    EXPECT_FALSE(auth->Login(malformed, response));
    EXPECT_EQ(response.ResponseNo, 400);
  }
  EXPECT_EQ(Try(*auth, "10.0.0.1", "wrong"), 401);
  EXPECT_EQ(Try(*auth, "10.0.0.1", "wrong"), 401);
  EXPECT_EQ(Try(*auth, "10.0.0.1", "secret"), 429);
}

TEST_F(TLoginThrottleTest, SwitchedOff) {
  // A 0 in any of the three settings turns the throttle off, so 50 failures in a row are all
  // answered with 401 and the right password is still accepted.
  struct TCase {
    const char* Name;
    int Allowed, Window_min, Lockout_s;
  } const cases[] = {
      {"LoginFailuresAllowed 0", 0, 10, 60},
      {"no window", 10, 0, 60},
      {"no lockout", 10, 10, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto auth = MakeThrottled(c.Allowed, c.Window_min, c.Lockout_s);
    Fail(*auth, "10.0.0.1", 50);
    EXPECT_EQ(Try(*auth, "10.0.0.1", "secret"), 200);
  }
  // Without SetLoginThrottle there is no throttle either.
  auto plain = Make();
  Fail(*plain, "10.0.0.1", 50);
  EXPECT_EQ(Try(*plain, "10.0.0.1", "secret"), 200);
}

TEST(LoginThrottle, RemembersABoundedNumberOfAddresses) {
  double now = 45000.0;
  TLoginThrottle throttle({1, 10, 60}, [&] { return now; });
  throttle.Failed("first");
  EXPECT_EQ(throttle.SecondsLocked("first"), 60);
  now += kSecond;
  for (std::size_t i = 0; i < TLoginThrottle::MaxAddresses; ++i)
    throttle.Failed(std::string("a").append(std::to_string(i)));
  // The table was full: the address closest to being forgotten made room.
  EXPECT_EQ(throttle.SecondsLocked("first"), 0);
  EXPECT_EQ(throttle.SecondsLocked("a0"), 60);
  EXPECT_EQ(throttle.SecondsLocked("a9999"), 60);
}

// The three counts of the throttle side by side: one name from one address, every name from one
// address, one name from every address. Each case fails logins in order and then asks who is
// locked.
TEST(LoginThrottle, CountsPerPairPerAddressAndPerName) {
  struct TFailure {
    const char* Address;
    std::string Name;
    int Times;
  };
  struct TLocked {
    const char* Address;
    std::string Name;
    int Seconds;
  };
  struct TCase {
    const char* Title;
    TLoginThrottleSettings Settings;
    std::vector<TFailure> Failures;
    std::vector<std::pair<const char*, std::string>> Successes;  // after the failures
    std::vector<TLocked> Expected;
  };
  const std::string longName(200, 'n');
  const std::string longUpper = UpperCase(longName);
  const TCase cases[] = {
      {"a success of another name does not clear the pair",
       {3, 10, 60},
       {{"10.0.0.1", "webuser", 2}},
       {{"10.0.0.1", "other"}},
       {}},
      {"the pair locks at its own count, not the address or the name elsewhere",
       {3, 10, 60, 10, 10},
       {{"10.0.0.1", "webuser", 1}, {"10.0.0.1", "WebUser", 1}, {"10.0.0.1", "WEBUSER", 1}},
       {{"10.0.0.1", "other"}},
       {{"10.0.0.1", "webuser", 60}, {"10.0.0.1", "other", 0}, {"10.0.0.2", "webuser", 0}}},
      {"spraying names from one address",
       {10, 10, 60, 5, 0},
       {{"10.0.0.1", "a", 1}, {"10.0.0.1", "b", 1}, {"10.0.0.1", "c", 2}, {"10.0.0.1", "d", 1}},
       {},
       {{"10.0.0.1", "anyone", 60}, {"10.0.0.1", "a", 60}, {"10.0.0.2", "a", 0}}},
      {"spreading one name over addresses",
       {10, 10, 60, 0, 4},
       {{"10.0.0.1", "webuser", 1},
        {"10.0.0.2", "WEBUSER", 1},
        {"10.0.0.3", "webuser", 1},
        {"10.0.0.4", "webUser", 1}},
       {{"10.0.0.1", "webuser"}},
       {{"10.0.0.9", "webuser", 60}, {"10.0.0.1", "webuser", 60}, {"10.0.0.9", "other", 0}}},
      {"a long name is one key whatever its case",
       {2, 10, 60},
       {{"10.0.0.1", longName, 1}, {"10.0.0.1", longUpper, 1}},
       {},
       {{"10.0.0.1", longName, 60}, {"10.0.0.1", longName + "x", 0}}},
      {"the wider bounds switched off",
       {10, 10, 60, 0, 0},
       {{"10.0.0.1", "a", 9}, {"10.0.0.1", "b", 9}, {"10.0.0.1", "c", 9}, {"10.0.0.2", "a", 9}},
       {},
       {{"10.0.0.1", "a", 0}, {"10.0.0.1", "d", 0}, {"10.0.0.3", "a", 0}}},
      {"LoginFailuresAllowed 0 switches the wider bounds off too",
       {0, 10, 60, 5, 5},
       {{"10.0.0.1", "a", 9}, {"10.0.0.2", "b", 9}},
       {},
       {{"10.0.0.1", "a", 0}, {"10.0.0.2", "b", 0}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    double now = 45000.0;
    TLoginThrottle throttle(c.Settings, [&] { return now; });
    for (const TFailure& failure : c.Failures)
      for (int i = 0; i < failure.Times; ++i) throttle.Failed(failure.Address, failure.Name);
    for (const auto& [address, name] : c.Successes) throttle.Succeeded(address, name);
    for (const TLocked& locked : c.Expected)
      EXPECT_EQ(throttle.SecondsLocked(locked.Address, locked.Name), locked.Seconds)
          << locked.Address << " " << locked.Name.substr(0, 20);
  }

  // The first case goes on: one failure more locks the pair the success did not clear.
  double now = 45000.0;
  TLoginThrottle throttle({3, 10, 60}, [&] { return now; });
  throttle.Failed("10.0.0.1", "webuser");
  throttle.Failed("10.0.0.1", "webuser");
  throttle.Succeeded("10.0.0.1", "other");
  throttle.Failed("10.0.0.1", "webuser");
  EXPECT_EQ(throttle.SecondsLocked("10.0.0.1", "webuser"), 60);
  // A success of the name itself clears its pair (here after the lockout has ended).
  now += 60 * kSecond;
  throttle.Succeeded("10.0.0.1", "webuser");
  throttle.Failed("10.0.0.1", "webuser");
  EXPECT_EQ(throttle.SecondsLocked("10.0.0.1", "webuser"), 0);
}

// The wider bounds lock and double as the pair does, and forget after a quiet window.
TEST(LoginThrottle, WiderBoundsDoubleAndExpire) {
  double now = 45000.0;
  TLoginThrottle throttle({10, 10, 60, 0, 3}, [&] { return now; });
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) throttle.Failed(address, "u");
  EXPECT_EQ(throttle.SecondsLocked("10.0.0.4", "u"), 60);
  now += 60 * kSecond;
  EXPECT_EQ(throttle.SecondsLocked("10.0.0.4", "u"), 0);
  throttle.Failed("10.0.0.4", "u");
  EXPECT_EQ(throttle.SecondsLocked("10.0.0.5", "u"), 120);
  // Ten quiet minutes after the lockout: forgotten, three failures again before the next one.
  now += 120 * kSecond + 10 * kMinute;
  throttle.Failed("10.0.0.1", "u");
  throttle.Failed("10.0.0.2", "u");
  EXPECT_EQ(throttle.SecondsLocked("10.0.0.6", "u"), 0);
  throttle.Failed("10.0.0.3", "u");
  EXPECT_EQ(throttle.SecondsLocked("10.0.0.6", "u"), 60);
}

// A flood of distinct names from distinct addresses: every table stays within its bound.
TEST(LoginThrottle, AFloodOfNamesAndAddressesStaysBounded) {
  double now = 45000.0;
  TLoginThrottle throttle({10, 10, 60, 50, 50}, [&] { return now; });
  const std::size_t flood = TLoginThrottle::MaxAddresses + 200;
  for (std::size_t i = 0; i < flood; ++i)
    throttle.Failed("10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".1",
                    "name" + std::to_string(i));
  EXPECT_LE(throttle.RecordCount(), 3 * TLoginThrottle::MaxAddresses);
  EXPECT_GE(throttle.RecordCount(), 3 * TLoginThrottle::MaxAddresses - 3);
}

TEST_F(TLoginThrottleTest, ANonWebUsersRightPasswordCountsAsAFailure) {
  auto auth = MakeThrottled(3);
  const auto login = [&](const std::string& name, const std::string& address) {
    THTTPRequestInfo request = LoginRequest({{"username", name}, {"password", "secret"}});
    request.RemoteIP = address;
    THTTPResponseInfo response;
    auth->Login(request, response);
    return response.ResponseNo;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(login("reader", "10.0.0.1"), 401) << i;
  EXPECT_EQ(login("reader", "10.0.0.1"), 429);
  // The pair is locked; the web user from the same address is not.
  EXPECT_EQ(login("webuser", "10.0.0.1"), 200);
}

}  // namespace

}  // namespace ovix
