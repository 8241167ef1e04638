/*
 * Runs a blocking TLS test client over asynchronous Asio and Beast calls: RunOp starts one
 * operation and drives FIoc until it has finished or timed out. A test opens the connection, then
 * writes and reads on the same FStream, and can afterwards ask OpenSSL what was negotiated.
 * FBuffer carries bytes from one Receive to the next. Two free functions stand apart: one finds a
 * listening socket of this very process, the other calls curl through the shell.
 */
#include "TestTls.h"

#include <openssl/pem.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "TestProgram.h"

namespace ovix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {
// Counts per operation, not per exchange: a request may take 20 s to write and its answer another
// 20 s to read.
constexpr auto kStepLimit = std::chrono::seconds(20);

ssl::context MakeClientContext(const TClientTLS& tls) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, tls.MinVersion);
  SSL_CTX_set_max_proto_version(native, tls.MaxVersion);
  // OpenSSL keeps TLS 1.3 suites apart from the older cipher list, so MaxVersion decides which of
  // the two Ciphers names; the other stays at its default.
  if (tls.MaxVersion >= TLS1_3_VERSION) {
    SSL_CTX_set_ciphersuites(native, tls.Ciphers.c_str());
  } else if (SSL_CTX_set_cipher_list(native, tls.Ciphers.c_str()) != 1) {
    throw std::runtime_error("client cipher list " + tls.Ciphers);
  }
  context.set_verify_mode(ssl::verify_none);
  if (!tls.Tickets) SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  return context;
}
}  // namespace

TTestClient::TTestClient(TClientTLS tls)
    : FContext(MakeClientContext(tls)), FStream(FIoc, FContext) {}

// The handler and what the callers' lambdas capture are references to locals; they stay valid
// because run() returns only after the handler was called.
template <typename Start>
beast::error_code TTestClient::RunOp(Start start) {
  beast::error_code result = asio::error::would_block;
  beast::get_lowest_layer(FStream).expires_after(kStepLimit);
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  // A finished run() leaves the context stopped; without the restart the next operation would not
  // run and would_block would come back.
  FIoc.restart();
  FIoc.run();
  return result;
}

beast::error_code TTestClient::Connect(unsigned short port) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // The socket must be open before bind; port 0 lets the system choose the local port.
  if (!SourceAddress.empty()) {
    auto& socket = beast::get_lowest_layer(FStream).socket();
    beast::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind({asio::ip::make_address(SourceAddress, ec), 0}, ec);
    if (ec) return ec;
  }
  return RunOp([&](auto done) { beast::get_lowest_layer(FStream).async_connect(endpoint, done); });
}

beast::error_code TTestClient::Handshake() {
  return RunOp([&](auto done) { FStream.async_handshake(ssl::stream_base::client, done); });
}

beast::error_code TTestClient::Open(unsigned short port) {
  beast::error_code ec = Connect(port);
  return ec ? ec : Handshake();
}

beast::error_code TTestClient::WriteRaw(const std::string& bytes) {
  return RunOp([&](auto done) { asio::async_write(FStream, asio::buffer(bytes), done); });
}

beast::error_code TTestClient::Send(http::request<http::string_body> req) {
  // HTTP/1.1 requires it; the listener refuses a request without it.
  if (req.version() >= 11 && req.count(http::field::host) == 0)
    req.set(http::field::host, "127.0.0.1");
  // Derives the length header from the body, so it has to follow the last change to it.
  req.prepare_payload();
  return RunOp([&](auto done) { http::async_write(FStream, req, done); });
}

beast::error_code TTestClient::Receive(TResponse& response, bool headOnly) {
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may announce a Content-Length that no body follows; without skip the read
  // would wait for it until the time limit.
  parser.skip(headOnly);
  parser.body_limit(64 * 1024 * 1024);
  const beast::error_code ec =
      RunOp([&](auto done) { http::async_read(FStream, FBuffer, parser, done); });
  if (!ec) response = parser.release();
  return ec;
}

std::optional<TTestClient::TResponse> TTestClient::Exchange(http::verb method,
                                                            const std::string& target,
                                                            const std::string& body,
                                                            const std::string& contentType) {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  req.body() = body;
  if (Send(std::move(req))) return std::nullopt;
  TResponse response;
  if (Receive(response, method == http::verb::head)) return std::nullopt;
  return response;
}

// Discards what arrives and returns the error that ended the reading. That can also be a timeout
// after 20 s of silence, so callers must tell it from a close.
beast::error_code TTestClient::ReadUntilClosed() {
  char byte;
  while (true) {
    const beast::error_code ec =
        RunOp([&](auto done) { FStream.async_read_some(asio::buffer(&byte, 1), done); });
    if (ec) return ec;
  }
}

void TTestClient::Shutdown() {
  RunOp([&](auto done) { FStream.async_shutdown(done); });
  beast::error_code ignored;
  beast::get_lowest_layer(FStream).socket().close(ignored);
}

std::string TTestClient::CipherName() {
  const char* name = SSL_CIPHER_get_name(SSL_get_current_cipher(FStream.native_handle()));
  return name ? name : "";
}

int TTestClient::PeerChainLength() {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(FStream.native_handle());
  return chain ? sk_X509_num(chain) : 0;
}

std::string TTestClient::PeerCertificatePEM() {
  X509* peer = SSL_get1_peer_certificate(FStream.native_handle());
  if (peer == nullptr) return {};
  // The memory BIO owns the bytes data points to, so they are copied into the string before it is
  // freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), peer);
  X509_free(peer);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Hands over a reference of its own, which the caller releases with SSL_SESSION_free.
SSL_SESSION* TTestClient::Session() { return SSL_get1_session(FStream.native_handle()); }

// Takes effect only when called before Handshake.
void TTestClient::OfferSession(SSL_SESSION* session) {
  SSL_set_session(FStream.native_handle(), session);
}

bool TTestClient::SessionReused() { return SSL_session_reused(FStream.native_handle()) == 1; }

#ifndef _WIN32
int ListeningSocketOf(unsigned short port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    int listening = 0;
    socklen_t size = sizeof listening;
    // Skips descriptors that are no sockets, and accepted connections, which share the listener's
    // local port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port)
      return fd;
  }
  return -1;
}
#else
// Windows keeps no list of the sockets of a process to look in.
int ListeningSocketOf(unsigned short) { return -1; }
#endif

std::string RunCurl(unsigned short port, const std::string& args) {
  std::string expanded = args;
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  for (size_t at; (at = expanded.find("{base}")) != std::string::npos;)
    expanded.replace(at, 6, base);
  const std::string command =
      "curl -sk --max-time 20 --tlsv1.2 --tls-max 1.2 --ciphers AES128-GCM-SHA256 " + expanded;
  int exitCode = 0;
  return RunCommand(command, exitCode);
}

}  // namespace ovix
