// What every client meets before any route: the TLS terms, the connection limit and the idle
// time-out, through the whole server.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ApiManager.h"
#include "E2EFixture.h"

namespace ovix {

namespace {

class TServerE2ETest : public e2e::TE2ETest {};

TEST_F(TServerE2ETest, OnlyTLS12WithTheOneCipher) {
  StartServer();
  struct TCase {
    const char* Name;
    e2e::TClientTLS TLS;
    bool Accepted;
  };
  const TCase cases[] = {
      {"TLS 1.2, AES128-GCM-SHA256", {}, true},
      {"TLS 1.1", {0x0302, 0x0302, "AES128-SHA"}, false},
      {"TLS 1.3 only", {0x0304, 0x0304, "AES128-GCM-SHA256"}, false},
      {"another cipher", {0x0303, 0x0303, "AES256-GCM-SHA384"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    e2e::TClient client(Port(), c.TLS);
    const bool opened = client.Open();
    EXPECT_EQ(opened, c.Accepted) << client.Error();
    if (opened) {
      EXPECT_EQ(client.Send("GET", "/LOGIN").Status, 400);
    }
  }
}

TEST_F(TServerE2ETest, ConnectionBeyondTheLimitIsClosedAtOnce) {
  e2e::TServerOptions options;
  options.MaxConnections = 10;
  StartServer(options);
  std::vector<std::unique_ptr<e2e::TClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<e2e::TClient>(Port()));
    ASSERT_TRUE(clients.back()->Open()) << i << ": " << clients.back()->Error();
  }
  e2e::TClient eleventh(Port());
  const bool served = eleventh.Open() && eleventh.Send("GET", "/LOGIN").Status != 0;
  EXPECT_FALSE(served) << "the eleventh connection is closed without an answer";
  // The ten are still served.
  for (auto& client : clients) EXPECT_EQ(client->Send("GET", "/LOGIN").Status, 400);
}

TEST_F(TServerE2ETest, IdleConnectionIsClosed) {
  e2e::TServerOptions options;
  options.BeforeStart = [](TAPIManager& manager) {
    manager.Listener().Timeouts.KeepAliveIdle = std::chrono::milliseconds(200);
  };
  StartServer(options);
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  ASSERT_EQ(client.Send("GET", "/LOGIN").Status, 400);
  EXPECT_TRUE(client.ClosedByServer());
}

}  // namespace

}  // namespace ovix
