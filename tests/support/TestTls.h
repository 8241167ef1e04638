#pragma once

// Test helpers for talking TLS to the listener: a small Beast client whose every step is bounded
// in time, so a server that forgets to answer or to close fails the test instead of hanging it,
// and curl for the checks that must hold for a client the project did not write.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <optional>
#include <string>

#include "TestCertificate.h"

namespace ovix {

struct TClientTLS {
  int MinVersion = TLS1_2_VERSION;
  int MaxVersion = TLS1_2_VERSION;
  std::string Ciphers = "AES128-GCM-SHA256";
  bool Tickets = true;  // false: resumption can only go through the server's session cache
};

class TTestClient {
 public:
  using TResponse = boost::beast::http::response<boost::beast::http::string_body>;

  explicit TTestClient(TClientTLS tls = {});

  // The local address the connection comes from ("127.0.0.2": another client of the loopback
  // network); empty: the system's choice. Set before Connect.
  std::string SourceAddress;

  // TCP connect only.
  boost::beast::error_code Connect(unsigned short port);
  boost::beast::error_code Handshake();
  // Connect and handshake.
  boost::beast::error_code Open(unsigned short port);

  // Writes raw bytes on the TLS stream (to send malformed or partial requests).
  boost::beast::error_code WriteRaw(const std::string& bytes);
  // Adds "Host: 127.0.0.1" to an HTTP/1.1 request that has none.
  boost::beast::error_code Send(boost::beast::http::request<boost::beast::http::string_body> req);
  // Reads one answer; headOnly for the answer to a HEAD request.
  boost::beast::error_code Receive(TResponse& response, bool headOnly = false);
  // One request, one answer.
  std::optional<TResponse> Exchange(boost::beast::http::verb method, const std::string& target,
                                    const std::string& body = {},
                                    const std::string& contentType = {});
  // Waits until the server ends the connection; returns the error that ended the read
  // (eof, stream_truncated, ...), or timeout if the server kept it open.
  boost::beast::error_code ReadUntilClosed();
  // A polite TLS close from the client's side.
  void Shutdown();
  // The cipher the handshake agreed on ("" before one).
  std::string CipherName();
  // Number of certificates the server presented.
  int PeerChainLength();
  // The server's certificate as PEM ("" before a handshake).
  std::string PeerCertificatePEM();

  // TLS session resumption: the session of this connection (owned by the caller, free it with
  // SSL_SESSION_free), the session to offer in the next handshake, and whether the handshake
  // resumed it.
  SSL_SESSION* Session();
  void OfferSession(SSL_SESSION* session);
  bool SessionReused();

 private:
  template <typename Start>
  boost::beast::error_code RunOp(Start start);

  boost::asio::io_context FIoc;
  boost::asio::ssl::context FContext;
  boost::beast::ssl_stream<boost::beast::tcp_stream> FStream;
  boost::beast::flat_buffer FBuffer;
};

// The descriptor of this process's listening socket on the loopback port, -1 when there is none:
// a test shuts it down to make the listener's accept fail.
int ListeningSocketOf(unsigned short port);

// Runs curl with the listener's TLS settings against https://127.0.0.1:port and the given
// further arguments; returns what curl wrote on standard output ("" if it could not run).
std::string RunCurl(unsigned short port, const std::string& args);

}  // namespace ovix
