// Connection slots under a flood from one client address: sockets that hold a slot without
// finishing a request (idle TCP, TLS sessions that send nothing, heads or bodies a byte a
// second), more of them than there are slots, each opened again as soon as the server closes
// it. A normal client of another loopback address must still be served.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "ApiManager.h"
#include "E2EFixture.h"

namespace ovix {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

enum class TAttack { IdleTCP, SilentTLS, SlowHead, TrickledBody };

const char* Name(TAttack attack) {
  switch (attack) {
    case TAttack::IdleTCP: return "IdleTCP";
    case TAttack::SilentTLS: return "SilentTLS";
    case TAttack::SlowHead: return "SlowHead";
    case TAttack::TrickledBody: return "TrickledBody";
  }
  return "?";
}

// The attacker: Sockets connections from 127.0.0.1, on a thread of their own, until destroyed.
class TFlood {
 public:
  TFlood(unsigned short port, TAttack attack, int sockets)
      : FServer(asio::ip::make_address("127.0.0.1"), port),
        FAttack(attack),
        FContext(ssl::context::tls_client) {
    SSL_CTX* native = FContext.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(native, "AES128-GCM-SHA256");
    FContext.set_verify_mode(ssl::verify_none);
    for (int i = 0; i < sockets; ++i) asio::co_spawn(FIoc, Hold(), asio::detached);
    FThread = std::thread([this] { FIoc.run(); });
  }
  ~TFlood() {
    FIoc.stop();
    FThread.join();
  }
  TFlood(const TFlood&) = delete;
  TFlood& operator=(const TFlood&) = delete;

  int Opened() const { return FOpened; }

 private:
  struct TConnection {
    explicit TConnection(asio::io_context& ioc, ssl::context& context)
        : Stream(ioc, context), Pause(ioc) {}
    ssl::stream<tcp::socket> Stream;
    asio::steady_timer Pause;
    bool Closed = false;
  };

  // One socket of the flood, opened again whenever the server ends it. The io_context's end
  // ends it.
  asio::awaitable<void> Hold() {
    asio::steady_timer again(FIoc);
    while (true) {
      auto connection = std::make_shared<TConnection>(FIoc, FContext);
      auto [ec] = co_await connection->Stream.next_layer().async_connect(FServer, kNoThrow);
      if (!ec) {
        ++FOpened;
        co_await Occupy(connection);
      }
      boost::system::error_code ignored;
      connection->Stream.next_layer().close(ignored);
      // A refused socket is opened again at once but for a breath, so that a loaded machine
      // does not spin on it.
      again.expires_after(20ms);
      co_await again.async_wait(kNoThrow);
    }
  }

  // Holds the slot until the server closes the connection.
  asio::awaitable<void> Occupy(std::shared_ptr<TConnection> c) {
    char byte = 0;
    if (FAttack == TAttack::IdleTCP) {
      co_await c->Stream.next_layer().async_read_some(asio::buffer(&byte, 1), kNoThrow);
      co_return;
    }
    auto [handshake] = co_await c->Stream.async_handshake(ssl::stream_base::client, kNoThrow);
    if (handshake) co_return;
    if (FAttack == TAttack::SilentTLS) {
      co_await c->Stream.async_read_some(asio::buffer(&byte, 1), kNoThrow);
      co_return;
    }
    // A reader beside the writer learns of the close at once, as an attacker's would.
    asio::co_spawn(FIoc, WatchClose(c), asio::detached);
    std::string text;
    if (FAttack == TAttack::SlowHead) {
      text = "GET /HEALTH HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(1000, 'a');
    } else {
      const std::string head =
          "POST /LOGIN HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c->Stream, asio::buffer(head), kNoThrow);
      if (ec) co_return;
      text = "username=" + std::string(1000, 'a');
    }
    // A byte a second.
    for (const char next : text) {
      if (c->Closed) co_return;
      auto [ec, n] = co_await asio::async_write(c->Stream, asio::buffer(&next, 1), kNoThrow);
      if (ec || c->Closed) co_return;
      c->Pause.expires_after(1s);
      co_await c->Pause.async_wait(kNoThrow);
    }
  }

  static asio::awaitable<void> WatchClose(std::shared_ptr<TConnection> c) {
    char byte = 0;
    co_await c->Stream.async_read_some(asio::buffer(&byte, 1), kNoThrow);
    c->Closed = true;
    c->Pause.cancel();
  }

  const tcp::endpoint FServer;
  const TAttack FAttack;
  ssl::context FContext;
  asio::io_context FIoc;  // after the context: the connections it ends use it
  std::thread FThread;
  std::atomic<int> FOpened{0};
};

class TSlotFloodE2ETest : public e2e::TE2ETest,
                          public ::testing::WithParamInterface<std::tuple<TAttack, int>> {
 protected:
  // One try of a normal client from another address: within 3 s it gets an answer to
  // /HEALTH, opening a new connection as often as one is refused.
  bool Served() {
    const auto end = std::chrono::steady_clock::now() + 3s;
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      e2e::TClient client(Port());
      client.SourceAddress = "127.0.0.2";
      client.Timeout = left;
      if (client.Open() && client.Send("GET", "/HEALTH").Status != 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_P(TSlotFloodE2ETest, AClientOfAnotherAddressIsServed) {
  const auto [attack, slots] = GetParam();
  e2e::TServerOptions options;
  options.MaxConnections = slots;
  StartServer(options);
  TFlood flood(Port(), attack, slots + (slots > 1 ? 5 : 2));

  // The attack holds every slot before the normal client comes.
  THTTPSServer& listener = Manager().Listener();
  for (int i = 0; i < 250 && listener.ConnectionCount() < slots; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(listener.ConnectionCount(), slots);
  std::this_thread::sleep_for(300ms);

  constexpr int kTries = 20;
  int served = 0;
  for (int i = 0; i < kTries; ++i) {
    served += Served() ? 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  std::cout << Name(attack) << " with " << slots << " slots: served " << served << " of " << kTries
            << " tries, " << flood.Opened() << " attacking connections\n";
  EXPECT_GE(served * 10, kTries * 9);
}

INSTANTIATE_TEST_SUITE_P(Attacks, TSlotFloodE2ETest,
                         ::testing::Combine(::testing::Values(TAttack::IdleTCP, TAttack::SilentTLS,
                                                              TAttack::SlowHead,
                                                              TAttack::TrickledBody),
                                            ::testing::Values(10, 1)),
                         [](const auto& test) {
                           return std::string(Name(std::get<0>(test.param))) + "_" +
                                  std::to_string(std::get<1>(test.param));
                         });

}  // namespace

}  // namespace ovix
