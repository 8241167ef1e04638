// Password guessing through the whole server: failed logins per name and client address, per
// address and per name, the 429 with Retry-After, the doubling, the reset on success, and an
// address of its own for every client. Then the limit of requests without a valid token per
// address, with its bounded trail.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "AuditEvents.h"
#include "Clock.h"
#include "E2EFixture.h"
#include "TestFiles.h"
#include "Text.h"

namespace ovix {

namespace {

using e2e::CountContaining;
using e2e::TAnswer;

const std::string kThrottled = "Too many failed logins. Try again later";

class TLoginThrottleE2ETest : public e2e::TE2ETest {
 protected:
  // The server's clock stands still but for the test's moves, so that the seconds left of a
  // lockout do not depend on how fast the machine is.
  TLoginThrottleE2ETest() {
    SetClockSource([this] { return FStart + FShift.load(); });
  }
  ~TLoginThrottleE2ETest() override {
    StopServer();
    SetClockSource({});
  }

  void MoveClock(std::chrono::seconds ABy) { FShift = FShift.load() + ABy; }

  // One login on a connection of its own from the address.
  TAnswer LoginFrom(const std::string& AAddress, const std::string& APassword) {
    return LoginAs(AAddress, UserName(), APassword);
  }
  TAnswer LoginAs(const std::string& AAddress, const std::string& AUser,
                  const std::string& APassword) {
    return GetFrom(AAddress,
                   "/LOGIN?" + e2e::EncodeQuery({{"username", AUser}, {"password", APassword}}));
  }
  // One request on a connection of its own from the address; token "" sends none.
  TAnswer GetFrom(const std::string& AAddress, const std::string& ATarget,
                  const std::string& AToken = "") {
    e2e::TClient client(Port());
    client.SourceAddress = AAddress;
    if (!client.Open()) {
      TAnswer failed;
      failed.Error = client.Error();
      return failed;
    }
    THeaderList headers;
    if (!AToken.empty()) headers.emplace_back("API-token", AToken);
    return client.Send("GET", ATarget, headers);
  }

  // Logins until the first 429, at most ALimit; how many were answered 401 before it (ALimit when
  // none was refused). AGuess gives the address, name and password of the n-th one.
  template <class TGuess>
  int FailuresBeforeThrottled(int ALimit, TGuess AGuess) {
    for (int n = 0; n < ALimit; ++n) {
      const auto [address, name, password] = AGuess(n);
      const TAnswer answer = LoginAs(address, name, password);
      if (answer.Status == 429) {
        EXPECT_EQ(answer.Reason, kThrottled);
        EXPECT_EQ(answer.Header("Retry-After"), "60");
        return n;
      }
      EXPECT_EQ(answer.Status, 401) << n << " " << answer.Error << " " << answer.Reason;
      if (answer.Status != 401) return -1;
    }
    return ALimit;
  }

  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> events;
    const auto folder = Folder() / "audit" / "events";
    if (!std::filesystem::is_directory(folder)) return events;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::istringstream lines(ReadFile(entry.path()));
      for (std::string line; std::getline(lines, line);)
        events.push_back(nlohmann::json::parse(line));
    }
    return events;
  }
  bool ChainHolds(std::string& AReport) const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Folder() / "audit" / "events"))
      files.push_back(entry.path().string());
    std::ostringstream out;
    const bool holds = VerifyAuditEvents(files, out);
    AReport = out.str();
    return holds;
  }

  void FailFrom(const std::string& AAddress, int ATimes) {
    for (int i = 0; i < ATimes; ++i) {
      const TAnswer answer = LoginFrom(AAddress, "wrong password");
      ASSERT_EQ(answer.Status, 401) << i << " " << answer.Error;
      ASSERT_EQ(answer.Reason, "Invalid password");
    }
  }

  void ExpectThrottled(const std::string& AAddress, const std::string& ARetryAfter) {
    const TAnswer answer = LoginFrom(AAddress, Password());
    EXPECT_EQ(answer.Status, 429) << answer.Error;
    EXPECT_EQ(answer.Reason, kThrottled);
    EXPECT_EQ(answer.Header("Retry-After"), ARetryAfter);
    EXPECT_EQ(answer.Body, "");
    EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
  }

  const std::chrono::system_clock::time_point FStart = std::chrono::system_clock::now();
  std::atomic<std::chrono::seconds> FShift{std::chrono::seconds(0)};
};

TEST_F(TLoginThrottleE2ETest, TenFailuresThenLockedDoublingUntilASuccess) {
  StartServer();
  FailFrom("127.0.0.1", 10);
  ExpectThrottled("127.0.0.1", "60");
  // Refused logins are logged as error 130 with their own text; the failures as before.
  const auto lines = LogLines();
  EXPECT_EQ(CountContaining(lines, "ERROR   : 130 : Invalid password"), 10);
  EXPECT_EQ(CountContaining(lines, "ERROR   : 130 : " + kThrottled), 1);

  // Another address of the loopback network is another client.
  const TAnswer other = LoginFrom("127.0.0.2", Password());
  ASSERT_EQ(other.Status, 200) << other.Error << " " << other.Reason;
  EXPECT_EQ(other.Reason, "Login successful");

  MoveClock(std::chrono::seconds(59));
  ExpectThrottled("127.0.0.1", "1");
  MoveClock(std::chrono::seconds(1));
  FailFrom("127.0.0.1", 1);
  ExpectThrottled("127.0.0.1", "120");
  MoveClock(std::chrono::seconds(120));
  FailFrom("127.0.0.1", 1);
  ExpectThrottled("127.0.0.1", "240");

  // A success forgets the address: ten failures again before the next lockout of 60 s.
  MoveClock(std::chrono::seconds(240));
  const TAnswer success = LoginFrom("127.0.0.1", Password());
  ASSERT_EQ(success.Status, 200) << success.Reason;
  FailFrom("127.0.0.1", 10);
  ExpectThrottled("127.0.0.1", "60");
}

TEST_F(TLoginThrottleE2ETest, SettingsOfTheIniFile) {
  e2e::TServerOptions options;
  options.ExtraConnectionSettings = "LoginFailuresAllowed=3\nLoginLockout_s=5\n";
  StartServer(options);
  FailFrom("127.0.0.1", 3);
  ExpectThrottled("127.0.0.1", "5");

  StopServer();
  options.ExtraConnectionSettings = "LoginFailuresAllowed=0\n";
  StartServer(options);
  FailFrom("127.0.0.1", 30);
  EXPECT_EQ(LoginFrom("127.0.0.1", Password()).Status, 200);
}

// Nine wrong passwords for one name, then a right login of another web user, over and over: the
// success does not clear the guessed name's count.
TEST_F(TLoginThrottleE2ETest, ASuccessOfAnotherNameDoesNotClearTheGuessedOne) {
  e2e::TServerOptions options;
  options.MoreWebUserNames = {"otheruser"};
  StartServer(options);
  int n = 0;
  const int failures = FailuresBeforeThrottled(200, [&](int) {
    // Every tenth login is the other user's success.
    if (++n % 10 == 0) {
      EXPECT_EQ(LoginAs("127.0.0.1", "otheruser", Password()).Status, 200);
      ++n;
    }
    return std::tuple{std::string("127.0.0.1"), UserName(), std::string("wrong")};
  });
  EXPECT_EQ(failures, 10);
  // Only that name from that address is locked.
  EXPECT_EQ(LoginAs("127.0.0.1", "otheruser", Password()).Status, 200);
  EXPECT_EQ(LoginAs("127.0.0.2", UserName(), Password()).Status, 200);
  // Case variants are the same account, not new names.
  const TAnswer upper = LoginAs("127.0.0.1", UpperCase(UserName()), Password());
  EXPECT_EQ(upper.Status, 429);
  EXPECT_EQ(upper.Reason, kThrottled);
}

// Guesses for one name spread over loopback addresses, ten each: UserLoginFailuresAllowed bounds
// them all together; then the name is refused from every address, other names are not.
TEST_F(TLoginThrottleE2ETest, GuessesSpreadOverAddressesAreBoundedPerName) {
  struct TCase {
    const char* Settings;
    int Expected;  // failures before the first 429; 120: none
  } const cases[] = {
      {"", 50},
      {"UserLoginFailuresAllowed=20\n", 20},
      {"UserLoginFailuresAllowed=0\n", 120},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Settings);
    e2e::TServerOptions options;
    options.MoreWebUserNames = {"otheruser"};
    options.ExtraConnectionSettings = c.Settings;
    StartServer(options);
    // Nine from each address, below the bound of one name from one address.
    const int failures = FailuresBeforeThrottled(120, [&](int AIndex) {
      return std::tuple{"127.0.0." + std::to_string(10 + AIndex / 9), UserName(),
                        std::string("wrong")};
    });
    EXPECT_EQ(failures, c.Expected);
    const TAnswer fresh = LoginAs("127.0.0.200", UserName(), Password());
    if (c.Expected < 120) {
      EXPECT_EQ(fresh.Status, 429);
      EXPECT_EQ(fresh.Header("Retry-After"), "60");
    } else {
      EXPECT_EQ(fresh.Status, 200) << fresh.Reason;
    }
    EXPECT_EQ(LoginAs("127.0.0.200", "otheruser", Password()).Status, 200);
    StopServer();
  }
}

// Another name for every guess from one address: AddressLoginFailuresAllowed bounds them, by
// default five times LoginFailuresAllowed; then that address is refused for every name.
TEST_F(TLoginThrottleE2ETest, SprayingNamesFromOneAddressIsBoundedPerAddress) {
  struct TCase {
    const char* Settings;
    int Expected;  // failures before the first 429; 80: none
  } const cases[] = {
      {"", 50},
      {"LoginFailuresAllowed=3\n", 15},
      {"AddressLoginFailuresAllowed=7\n", 7},
      {"AddressLoginFailuresAllowed=0\n", 80},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Settings);
    e2e::TServerOptions options;
    options.ExtraConnectionSettings = c.Settings;
    StartServer(options);
    const int failures = FailuresBeforeThrottled(80, [&](int AIndex) {
      return std::tuple{std::string("127.0.0.1"), "guess" + std::to_string(AIndex),
                        std::string("wrong")};
    });
    EXPECT_EQ(failures, c.Expected);
    EXPECT_EQ(LoginFrom("127.0.0.1", Password()).Status, c.Expected < 80 ? 429 : 200);
    EXPECT_EQ(LoginFrom("127.0.0.2", Password()).Status, 200);
    StopServer();
  }
}

// A user who may not use the API, with the right password: refused, and counted as a failure.
TEST_F(TLoginThrottleE2ETest, ANonWebUsersRightPasswordCountsAsAFailure) {
  StartServer();
  std::string reader;
  for (const auto& user : Installation().Users)
    if (user.UserType == 3) reader = user.UserName;
  ASSERT_FALSE(reader.empty());
  const int failures = FailuresBeforeThrottled(30, [&](int) {
    return std::tuple{std::string("127.0.0.1"), reader, Password()};
  });
  EXPECT_EQ(failures, 10);
  EXPECT_EQ(CountContaining(LogLines(),
                            "ERROR   : 130 : User type does not have access to Ovix Public API. "
                            "WEB user is required"),
            10);
  EXPECT_EQ(LoginFrom("127.0.0.1", Password()).Status, 200);
}

const std::string kLimited = "Too many requests without a valid token. Try again later";
const std::string kWrongToken = "0123456789ABCDEF0123456789ABCDEF";

// Requests without a valid token from one address: the first twenty of a second are answered and
// recorded as usual, the next one is answered 429 and recorded, the rest answered 429 (a login:
// its own answer) and counted in one event when the second is over. Valid tokens, other
// addresses, the health route and logins that check a password go on as before.
TEST_F(TLoginThrottleE2ETest, RequestsWithoutAValidTokenAreLimitedPerAddress) {
  StartServer();
  const TAnswer login = LoginFrom("127.0.0.1", Password());
  ASSERT_EQ(login.Status, 200);
  const std::string token = nlohmann::json::parse(login.Body)["Token"];

  for (int i = 0; i < 20; ++i) {
    const TAnswer refused = GetFrom("127.0.0.1", "/GET/PATIENTS", i % 2 ? kWrongToken : "");
    ASSERT_EQ(refused.Status, 401) << i << " " << refused.Error;
    EXPECT_EQ(refused.Header("Retry-After"), "");
  }
  for (const char* target : {"/GET/PATIENTS", "/GET/SYSTEMINFO"}) {
    SCOPED_TRACE(target);
    const TAnswer limited = GetFrom("127.0.0.1", target);
    EXPECT_EQ(limited.Status, 429) << limited.Error;
    EXPECT_EQ(limited.Reason, kLimited);
    EXPECT_EQ(limited.Header("Retry-After"), "1");
    EXPECT_EQ(limited.Body, "");
    EXPECT_EQ(limited.Header("Content-Type"), "application/json; charset=utf-8");
  }
  // A malformed login keeps its answer; it is counted, and its trail bounded, all the same.
  const TAnswer malformed = GetFrom("127.0.0.1", "/LOGIN?username=" + UserName());
  EXPECT_EQ(malformed.Status, 400);
  EXPECT_EQ(malformed.Reason, "Missing parameter: Expected ('username', 'password)");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(GetFrom("127.0.0.1", "/GET/PATIENTS", kWrongToken).Status, 429);

  EXPECT_EQ(GetFrom("127.0.0.1", "/GET/PATIENTS", token).Status, 200);
  EXPECT_EQ(GetFrom("127.0.0.2", "/GET/PATIENTS").Status, 401);
  EXPECT_EQ(GetFrom("127.0.0.1", "/HEALTH").Status, 200);
  // A login that checks a password is bounded by the login throttle, not here.
  EXPECT_EQ(LoginFrom("127.0.0.1", Password()).Status, 200);

  const auto lines = LogLines();
  EXPECT_EQ(CountContaining(lines, "ERROR   : 140 : Missing token"), 11);
  EXPECT_EQ(CountContaining(lines, "ERROR   : 140 : Token is not recognized"), 10);
  EXPECT_EQ(CountContaining(lines, "ERROR   : 140 : " + kLimited), 1);
  EXPECT_EQ(CountContaining(lines, "ERROR   : 130 : "), 0);

  const auto countEvents = [this](int AStatus, const std::string& AClient) {
    int count = 0;
    for (const auto& event : Events())
      if (event["status"] == AStatus && event["client"].get<std::string>().starts_with(AClient))
        ++count;
    return count;
  };
  EXPECT_EQ(countEvents(401, "127.0.0.1:"), 20);
  EXPECT_EQ(countEvents(429, "127.0.0.1:"), 1);

  // The second ends; the timer writes what it counted: the six refused after the one recorded.
  MoveClock(std::chrono::seconds(1));
  Timers().Fire(1000);
  std::vector<nlohmann::json> summaries;
  for (const auto& event : Events())
    if (event["client"] == "127.0.0.1:0") summaries.push_back(event);
  ASSERT_EQ(summaries.size(), 1u);
  const nlohmann::json& summary = summaries[0];
  EXPECT_EQ(summary["status"], 429);
  EXPECT_EQ(summary["reason"], kLimited + ": 6 more refused");
  EXPECT_TRUE(summary["user"].is_null());
  EXPECT_TRUE(summary["route"].is_null());
  std::string report;
  EXPECT_TRUE(ChainHolds(report)) << report;

  // A new second: answered as usual again.
  const TAnswer again = GetFrom("127.0.0.1", "/GET/PATIENTS");
  EXPECT_EQ(again.Status, 401);
  EXPECT_EQ(again.Reason, "Missing token");
}

// A locked login beyond the limit keeps its own answer and wait; its trail is bounded the same
// way, and what a second counted is written at a stop too.
TEST_F(TLoginThrottleE2ETest, LockedLoginsBeyondTheLimitKeepTheirAnswerWithABoundedTrail) {
  e2e::TServerOptions options;
  options.ExtraConnectionSettings =
      "LoginFailuresAllowed=1\nLoginLockout_s=60\nUnauthenticatedRequestsPerSecond=2\n";
  StartServer(options);
  FailFrom("127.0.0.1", 1);
  for (int i = 0; i < 6; ++i) ExpectThrottled("127.0.0.1", "60");
  EXPECT_EQ(CountContaining(LogLines(), "ERROR   : 130 : " + kThrottled), 3);
  StopServer();
  int recorded = 0;
  std::vector<std::string> summaries;
  for (const auto& event : Events()) {
    if (event["reason"] == kThrottled) ++recorded;
    if (event["client"] == "127.0.0.1:0") summaries.push_back(event["reason"]);
  }
  EXPECT_EQ(recorded, 3);
  EXPECT_EQ(summaries, std::vector<std::string>{kLimited + ": 3 more refused"});
}

TEST_F(TLoginThrottleE2ETest, TheLimitOfTheIniFile) {
  struct TCase {
    const char* Settings;
    int Answered;  // 401 before the first 429; 40: none
  } const cases[] = {
      {"UnauthenticatedRequestsPerSecond=3\n", 3},
      {"UnauthenticatedRequestsPerSecond=0\n", 40},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Settings);
    e2e::TServerOptions options;
    options.ExtraConnectionSettings = c.Settings;
    StartServer(options);
    int answered = 0;
    while (answered < 40 && GetFrom("127.0.0.1", "/GET/PATIENTS").Status == 401) ++answered;
    EXPECT_EQ(answered, c.Answered);
    StopServer();
  }
}

}  // namespace

}  // namespace ovix
