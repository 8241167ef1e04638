// Password guessing through the whole server: failed logins per client address, the 429 with
// Retry-After, the doubling, the reset on success, and an address of its own for every client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "Clock.h"
#include "E2EFixture.h"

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
    e2e::TClient client(Port());
    client.SourceAddress = AAddress;
    if (!client.Open()) {
      TAnswer failed;
      failed.Error = client.Error();
      return failed;
    }
    return client.Send(
        "GET", "/LOGIN?" + e2e::EncodeQuery({{"username", UserName()}, {"password", APassword}}));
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

}  // namespace

}  // namespace ovix
