// What every client meets before any route: the TLS terms, the connection limit and the idle
// time-out, through the whole server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "ApiManager.h"
#include "E2EFixture.h"
#include "TestCertificate.h"
#include "TestProgram.h"
#include "TestTls.h"

namespace ovix {

namespace {

class TServerE2ETest : public e2e::TE2ETest {};

bool ClosedByPeer(const boost::beast::error_code& ec) {
  return ec && ec != boost::beast::error::timeout && ec != boost::asio::error::would_block;
}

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

// What the README recommends for clients that insist on forward secrecy: ECDHE with AES-GCM
// before the old cipher, and TLS 1.3.
constexpr char kForwardSecrecyIni[] =
    "[Certificate]\n"
    "TLSCiphers=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:AES128-GCM-SHA256\n"
    "TLS13=1\n";

TEST_F(TServerE2ETest, ForwardSecretSetUpAdmitsModernClientsAndKeepsTheOldOne) {
  e2e::TServerOptions options;
  options.ExtraIni = kForwardSecrecyIni;
  StartServer(options);
  struct TCase {
    const char* Name;
    e2e::TClientTLS TLS;
    bool Accepted;
  };
  const TCase cases[] = {
      {"TLS 1.2, AES128-GCM-SHA256 as before", {}, true},
      {"TLS 1.2, ECDHE-RSA-AES128-GCM-SHA256",
       {0x0303, 0x0303, "ECDHE-RSA-AES128-GCM-SHA256"},
       true},
      {"TLS 1.2, ECDHE-RSA-AES256-GCM-SHA384",
       {0x0303, 0x0303, "ECDHE-RSA-AES256-GCM-SHA384"},
       true},
      {"TLS 1.3", {0x0304, 0x0304, "AES128-GCM-SHA256"}, true},
      {"TLS 1.1 stays out", {0x0302, 0x0302, "AES128-SHA"}, false},
      {"a cipher not listed", {0x0303, 0x0303, "AES256-GCM-SHA384"}, false},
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

// A client that offers forward-secret ciphers only, as python.org's Python does by default
// (Debian's own build also offers the old cipher, so the cipher list is set here rather than taken
// from whichever python3 comes first): kept out by the default set-up, let in by the recommended
// one.
TEST_F(TServerE2ETest, ForwardSecretOnlyClientNeedsTheForwardSecretSetUp) {
  int status = -1;
  RunCommand("python3 -c 'import ssl' 2>/dev/null", status);
  if (status != 0) GTEST_SKIP() << "python3 is not installed";
  const auto python = [&] {
    const std::string script =
        "import ssl, urllib.request, urllib.error\n"
        "c = ssl.create_default_context(cafile='" +
        CertificateFile() +
        "')\n"
        "c.set_ciphers('ECDHE+AESGCM:ECDHE+CHACHA20')\n"
        "try:\n"
        "    urllib.request.urlopen('https://127.0.0.1:" +
        std::to_string(Port()) +
        "/HEALTH', context=c, timeout=10)\n"
        "    print('connected')\n"
        "except urllib.error.HTTPError as e:\n"
        "    print('connected')\n"
        "except Exception as e:\n"
        "    print('refused', e)\n";
    std::ofstream(Folder() / "client.py") << script;
    int exitCode = -1;
    return RunCommand("python3 '" + (Folder() / "client.py").string() + "' 2>&1", exitCode);
  };
  StartServer();
  EXPECT_TRUE(python().starts_with("refused")) << python();
  StopServer();
  e2e::TServerOptions options;
  options.ExtraIni = kForwardSecrecyIni;
  StartServer(options);
  EXPECT_EQ(python(), "connected\n");
}

// Reloads run on the main thread while connection threads take the context up: every
// connection gets a whole one, the old or the new.
TEST_F(TServerE2ETest, CertificateReloadsWhileClientsConnect) {
  StartServer();
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      while (!done.load()) {
        e2e::TClient client(Port());
        const bool ok = client.Open() && client.Send("GET", "/LOGIN").Status == 400;
        (ok ? served : failed).fetch_add(1);
      }
    });
  int reloads = 0;
  for (int i = 0; i < 20; ++i) reloads += Manager().ReloadCertificate() ? 1 : 0;
  // A certificate file that no longer loads leaves the one in use.
  const std::string saved = ReadFile(CertificateFile());
  std::ofstream(CertificateFile(), std::ios::trunc) << "garbage\n";
  EXPECT_FALSE(Manager().ReloadCertificate());
  std::ofstream(CertificateFile(), std::ios::trunc) << saved;
  while (served.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(reloads, 20);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(e2e::CountContaining(LogLines(), "INFO    : 300 : Certificate reloaded"), 20);
  EXPECT_EQ(e2e::CountContaining(LogLines(), "ERROR   : 100 : Certificate not reloaded"), 1);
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

// Ten kept-alive clients that only rest no longer shut out an eleventh: it gets the slot of the
// one that rested longest.
TEST_F(TServerE2ETest, TenRestingConnectionsMakeRoomForAnEleventh) {
  e2e::TServerOptions options;
  options.MaxConnections = 10;
  StartServer(options);
  std::vector<std::unique_ptr<e2e::TClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<e2e::TClient>(Port()));
    ASSERT_TRUE(clients.back()->Open()) << i << ": " << clients.back()->Error();
    ASSERT_EQ(clients.back()->Send("GET", "/").Status, 401) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  e2e::TClient eleventh(Port());
  ASSERT_TRUE(eleventh.Open()) << eleventh.Error();
  EXPECT_EQ(eleventh.Send("GET", "/LOGIN").Status, 400);
  EXPECT_TRUE(clients[0]->ClosedByServer());
  for (int i = 1; i < 10; ++i) EXPECT_EQ(clients[i]->Send("GET", "/LOGIN").Status, 400) << i;
}

// Ten clients in the middle of sending their requests keep their slots: the eleventh is closed
// at once, without an answer.
TEST_F(TServerE2ETest, TenConnectionsInTheMiddleOfRequestsAndAnEleventhIsClosed) {
  e2e::TServerOptions options;
  options.MaxConnections = 10;
  StartServer(options);
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<TTestClient>());
    ASSERT_FALSE(clients.back()->Open(Port())) << i;
    ASSERT_FALSE(clients.back()->WriteRaw(
        "POST /POST/PATIENT HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"Pat"));
  }
  e2e::TClient eleventh(Port());
  const bool served = eleventh.Open() && eleventh.Send("GET", "/LOGIN").Status != 0;
  EXPECT_FALSE(served) << "the eleventh connection is closed without an answer";
  // A request finished frees its connection to rest, and then its slot for a newcomer.
  ASSERT_FALSE(clients[0]->WriteRaw(std::string(995, ' ') + "\"}"));
  TTestClient::TResponse answer;
  ASSERT_FALSE(clients[0]->Receive(answer));
  EXPECT_EQ(answer.result_int(), 401u);
  // The connection starts to rest once the server has seen its answer written, which may come a
  // moment after the client has read it: until then a newcomer is still closed.
  int status = 0;
  for (int attempt = 0; attempt < 100 && status == 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e2e::TClient twelfth(Port());
    if (twelfth.Open()) status = twelfth.Send("GET", "/LOGIN").Status;
  }
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(ClosedByPeer(clients[0]->ReadUntilClosed()));
}

// A connection that does not get as far as the head of its first request within the limit is
// closed; the limit is 10 s unless shortened, as here.
TEST_F(TServerE2ETest, FirstRequestLimit) {
  e2e::TServerOptions options;
  options.BeforeStart = [](TAPIManager& manager) {
    EXPECT_EQ(manager.Listener().Timeouts.FirstRequest, std::chrono::seconds(10));
    manager.Listener().Timeouts.FirstRequest = std::chrono::milliseconds(2000);
  };
  StartServer(options);
  TTestClient silent;  // never says hello
  ASSERT_FALSE(silent.Connect(Port()));
  TTestClient mute;  // shakes hands, then asks nothing
  ASSERT_FALSE(mute.Open(Port()));
  EXPECT_TRUE(ClosedByPeer(silent.ReadUntilClosed()));
  EXPECT_TRUE(ClosedByPeer(mute.ReadUntilClosed()));
  // The time-out closes the socket before the connection's thread logs why.
  const auto logged = [&](const std::string& AText) {
    for (int i = 0; i < 500; ++i) {
      const int count = e2e::CountContaining(LogLines(), AText);
      if (count > 0) return count;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  };
  EXPECT_EQ(logged("ERROR   : 110 : TLS handshake: timed out"), 1);
  EXPECT_EQ(logged("ERROR   : 110 : Reading request: timed out"), 1);
  // A client that asks at once is served, and may rest longer than the limit between requests.
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  EXPECT_EQ(client.Send("GET", "/LOGIN").Status, 400);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(client.Send("GET", "/LOGIN").Status, 400);
}

}  // namespace

}  // namespace ovix
