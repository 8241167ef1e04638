/*
 * Runs an HTTPS server on loopback whose answers come from a handler: each accepted connection
 * gets a thread that does the handshake, then loops reading a request, recording it and sending
 * the answer. The handler runs on these threads without the lock held, so calls can overlap when
 * several connections are open. Recorded requests, cipher and version are shared under the lock in
 * TImpl. The destructor has to stop accepting before it cuts the open connections, otherwise a
 * late one would be neither cut nor joined.
 */
#include "TestTlsServer.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "Text.h"

namespace ovix {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace clienttest {

struct TTestTLSServer::TImpl {
  struct TLive {
    std::mutex Lock;
    bool Closed = false;
    int FD = -1;
  };

  // Declared before Acceptor, which is built on it and has to be destroyed first.
  asio::io_context IO;
  ssl::context Context{ssl::context::tls_server};
  tcp::acceptor Acceptor{IO};
  THandler Handler;
  std::atomic<bool> Stopping{false};
  std::thread AcceptThread;

  mutable std::mutex Lock;  // over everything below
  std::vector<std::thread> ConnectionThreads;
  std::vector<std::shared_ptr<TLive>> Live;
  std::vector<TRecordedRequest> Requests;
  std::string Cipher;
  std::string Version;

  void Serve(tcp::socket socket, std::shared_ptr<TLive> live, std::atomic<int>& connections);
};

TTestTLSServer::TTestTLSServer(TOptions options, THandler handler)
    : FImpl(std::make_unique<TImpl>()) {
  TImpl& d = *FImpl;
  d.Handler = std::move(handler);
  SSL_CTX* ctx = d.Context.native_handle();
  if (options.MinVersion) SSL_CTX_set_min_proto_version(ctx, options.MinVersion);
  if (options.MaxVersion) SSL_CTX_set_max_proto_version(ctx, options.MaxVersion);
  SSL_CTX_set_cipher_list(ctx, options.CipherList.c_str());
  // The server's own certificate has to lead, because the first one in the chain is the one the
  // private key must match.
  const std::string chain = options.Certificate.CertPEM + options.Chain;
  d.Context.use_certificate_chain(asio::buffer(chain));
  d.Context.use_private_key(asio::buffer(options.Certificate.KeyPEM), ssl::context::pem);

  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  d.Acceptor.open(endpoint.protocol());
  d.Acceptor.bind(endpoint);
  d.Acceptor.listen();
  FPort = d.Acceptor.local_endpoint().port();

  d.AcceptThread = std::thread([this] {
    TImpl& impl = *FImpl;
    while (!impl.Stopping) {
      beast::error_code ec;
      tcp::socket socket = impl.Acceptor.accept(ec);
      // Stopping is tested again because the connection just accepted may be the destructor's
      // wake-up call, which must not get a thread.
      if (ec || impl.Stopping) break;
      auto live = std::make_shared<TImpl::TLive>();
      live->FD = socket.native_handle();
      std::lock_guard guard(impl.Lock);
      impl.Live.push_back(live);
      impl.ConnectionThreads.emplace_back([this, s = std::move(socket), live]() mutable {
        FImpl->Serve(std::move(s), live, FConnections);
      });
    }
  });
}

void TTestTLSServer::TImpl::Serve(tcp::socket socket, std::shared_ptr<TLive> live,
                                  std::atomic<int>& connections) {
  ssl::stream<tcp::socket> stream(std::move(socket), Context);
  beast::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  bool drop = false;
  if (!ec) {
    ++connections;
    {
      // The latest handshake wins, so with several connections the getters report the one stored
      // last.
      std::lock_guard guard(Lock);
      Cipher = SSL_get_cipher_name(stream.native_handle());
      Version = SSL_get_version(stream.native_handle());
    }
    // Lives across requests: a read may take in bytes of the next one, which wait here for the
    // next round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) break;
      TRecordedRequest recorded;
      recorded.Method = std::string(request.method_string());
      recorded.Target = std::string(request.target());
      recorded.Body = request.body();
      for (const auto& field : request) {
        // emplace keeps the first of repeated header names; later ones are left out of the record.
        recorded.Headers.emplace(LowerCase(field.name_string()), std::string(field.value()));
      }
      {
        std::lock_guard guard(Lock);
        // Recorded before the handler runs, so a client that has its answer will find the request
        // in Requests().
        Requests.push_back(recorded);
      }
      const TTestResponse answer = Handler(recorded);
      http::response<http::string_body> response{static_cast<http::status>(answer.Status), 11};
      if (!answer.Reason.empty()) response.reason(answer.Reason);
      response.set(http::field::content_type, answer.ContentType);
      for (const auto& [name, value] : answer.Headers) response.insert(name, value);
      response.keep_alive(request.keep_alive());
      response.body() = answer.Body;
      // Sets Content-Length from the body, so it has to follow the assignment above.
      response.prepare_payload();
      http::write(stream, response, ec);
      // Tested before DropAfterwards, so a request with "Connection: close" gets the orderly TLS
      // shutdown even when a drop was asked for.
      if (ec || !request.keep_alive()) break;
      if (answer.DropAfterwards) {
        drop = true;
        break;
      }
    }
  }
  if (!drop && !ec) stream.shutdown(ec);
  std::lock_guard guard(live->Lock);
  stream.next_layer().close(ec);
  live->Closed = true;
}

TTestTLSServer::~TTestTLSServer() {
  TImpl& d = *FImpl;
  d.Stopping = true;
  {
    // Wakes the blocking accept.
    beast::error_code ec;
    tcp::socket waker(d.IO);
    waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), FPort), ec);
  }
  d.AcceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(d.Lock);
    for (auto& live : d.Live) {
      std::lock_guard liveGuard(live->Lock);
      if (!live->Closed) ::shutdown(live->FD, SHUT_RDWR);
    }
    // The accept thread has ended, so no thread can be added after this swap.
    threads.swap(d.ConnectionThreads);
  }
  for (auto& t : threads) t.join();
}

std::vector<TRecordedRequest> TTestTLSServer::Requests() const {
  std::lock_guard guard(FImpl->Lock);
  return FImpl->Requests;
}

std::string TTestTLSServer::NegotiatedCipher() const {
  std::lock_guard guard(FImpl->Lock);
  return FImpl->Cipher;
}

std::string TTestTLSServer::NegotiatedVersion() const {
  std::lock_guard guard(FImpl->Lock);
  return FImpl->Version;
}

}  // namespace clienttest

}  // namespace ovix
