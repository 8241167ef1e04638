#include "HttpsServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "HttpCodec.h"
#include "Platform.h"
#include "Text.h"

namespace ovix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using TStream = beast::ssl_stream<beast::tcp_stream>;
using TRequest = http::request<http::string_body>;
using TAnswer = http::response<http::string_body>;

// ---------------------------------------------------------------------------------------------
// TLS context

std::string OpenSSLErrorText() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

[[noreturn]] void ThrowTLS(const std::string& what, const boost::system::error_code& ec) {
  std::string detail = ec ? ec.message() : std::string();
  const std::string queued = OpenSSLErrorText();
  if (!queued.empty())
    detail += (detail.empty() ? "" : " (") + queued + (detail.empty() ? "" : ")");
  throw std::runtime_error(what + (detail.empty() ? "" : ": " + detail));
}

// Every certificate of the intermediate file goes into the presented chain, so that clients
// that only trust the root can still verify the server.
void AddChainCertificates(SSL_CTX* native, const std::string& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
  if (!bio) ThrowTLS("Unable to read intermediate certificate file '" + file + "'", {});
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const long added = SSL_CTX_add1_chain_cert(native, cert);
    X509_free(cert);
    if (added != 1) ThrowTLS("Unable to use intermediate certificate file '" + file + "'", {});
    ++count;
  }
  ERR_clear_error();  // the end of the file reads as a "no start line" error
  if (count == 0) ThrowTLS("No certificate in intermediate certificate file '" + file + "'", {});
}

std::unique_ptr<ssl::context> BuildTLSContext(const THTTPSServer& s) {
  ERR_clear_error();
  auto context = std::make_unique<ssl::context>(ssl::context::tlsv12_server);
  SSL_CTX* native = context->native_handle();
  // TLS 1.2 is the lowest version (older ones are broken) and, unless TLS 1.3 is asked for,
  // also the highest: the installations' clients are pinned to it.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, s.TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  if (SSL_CTX_set_cipher_list(native, s.CipherList.c_str()) != 1)
    ThrowTLS("Unable to set the cipher list '" + s.CipherList + "'", {});
  context->set_verify_mode(ssl::verify_none);

  // The pass phrase must be known before the key is loaded.
  const std::string password = s.GetPassword ? s.GetPassword() : std::string();
  context->set_password_callback(
      [password](std::size_t, ssl::context::password_purpose) { return password; });

  boost::system::error_code ec;
  context->use_certificate_chain_file(s.CertificateFile, ec);
  if (ec) ThrowTLS("Unable to load certificate file '" + s.CertificateFile + "'", ec);
  context->use_private_key_file(s.KeyFile, ssl::context::pem, ec);
  if (ec)
    ThrowTLS(
        "Unable to load private key file '" + s.KeyFile + "' (wrong pass phrase or unreadable key)",
        ec);
  if (SSL_CTX_check_private_key(native) != 1)
    ThrowTLS("Private key file '" + s.KeyFile + "' does not match certificate file '" +
                 s.CertificateFile + "'",
             {});
  if (!s.IntermediateCertificateFile.empty()) {
    context->load_verify_file(s.IntermediateCertificateFile, ec);
    if (ec)
      ThrowTLS(
          "Unable to load intermediate certificate file '" + s.IntermediateCertificateFile + "'",
          ec);
    AddChainCertificates(native, s.IntermediateCertificateFile);
  }
  return context;
}

// ---------------------------------------------------------------------------------------------
// Request and answer conversion

std::string LocalTimeText() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  LocalTime(t, tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string VersionText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

THTTPRequestInfo ToRequestInfo(const TRequest& req, const std::string& remoteIP,
                               unsigned short remotePort) {
  THTTPRequestInfo info;
  info.Method = std::string(req.method_string());
  const std::string_view target = req.target();
  const size_t q = target.find('?');
  info.Document = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) info.QueryString = std::string(target.substr(q + 1));
  info.UserAgent = std::string(req[http::field::user_agent]);
  info.ContentType = std::string(req[http::field::content_type]);
  info.RemoteIP = remoteIP;
  info.RemotePort = remotePort;
  for (const auto& field : req)
    info.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  info.Body = req.body();
  info.HasBody = !info.Body.empty();
  if (IsFormURLEncoded(info.ContentType)) AppendURLEncodedPairs(info.Body, info.Params);
  AppendURLEncodedPairs(info.QueryString, info.Params);
  return info;
}

bool WantsClose(const THTTPResponseInfo& r) {
  return r.CloseConnection || SameText(r.Header("Connection"), "close");
}

// Takes the body out of the response: an archive of all pictures may be tens of megabytes.
// AProblem: the client named application/problem+json, so an error answer without content of
// its own tells its status text in a body too (a reason phrase is lost to many clients and to
// HTTP/2).
TAnswer ToAnswer(THTTPResponseInfo& r, unsigned version, bool close, bool AProblem) {
  TAnswer answer;
  answer.version(version);
  answer.result(static_cast<unsigned>(r.ResponseNo));
  const std::string reason = r.ResponseText.empty() ? StandardReasonPhrase(r.ResponseNo)
                                                    : SafeReasonPhrase(r.ResponseText);
  answer.reason(reason);
  if (AProblem && r.ResponseNo >= 400 && r.ContentBody.empty()) {
    r.ContentType = "application/problem+json";
    r.CharSet.clear();
    r.ContentBody = ProblemJSON(r.ResponseNo, reason);
  }
  if (!r.ContentType.empty())
    answer.set(
        http::field::content_type,
        SafeReasonPhrase(r.ContentType + (r.CharSet.empty() ? "" : "; charset=" + r.CharSet)));
  for (const auto& [name, value] : r.CustomHeaders) {
    if (SameText(name, "Connection") || SameText(name, "Content-Length")) continue;
    answer.set(SafeReasonPhrase(name), SafeReasonPhrase(value));
  }
  if (close) {
    answer.set(http::field::connection, "close");
  } else {
    const std::string connection = r.Header("Connection");
    if (!connection.empty()) answer.set(http::field::connection, SafeReasonPhrase(connection));
  }
  answer.body() = std::move(r.ContentBody);
  // A 204 has no content by definition, so it carries no Content-Length either (RFC 9110).
  if (answer.result() == http::status::no_content && answer.body().empty())
    answer.erase(http::field::content_length);
  else
    answer.prepare_payload();
  return answer;
}

template <typename Fields>
void AppendFields(std::string& text, const Fields& fields, bool maskToken) {
  for (const auto& field : fields) {
    text.append(field.name_string()).append(": ");
    if (maskToken && SameText(field.name_string(), "API-token"))
      text.append(kMaskedSecret);
    else
      text.append(field.value());
    text.append("\r\n");
  }
}

std::string RequestTraffic(const TRequest& req) {
  const std::string_view target = req.target();
  const size_t q = target.find('?');
  std::string text(req.method_string());
  text.append(" ").append(target.substr(0, q));
  if (q != std::string_view::npos)
    text.append("?").append(MaskPasswordParams(target.substr(q + 1)));
  text.append(" ").append(VersionText(req.version())).append("\r\n");
  AppendFields(text, req, true);
  text.append("\r\n").append(BodyForTraffic(req.body(), req[http::field::content_type]));
  return text;
}

std::string AnswerTraffic(const TAnswer& answer, bool headOnly) {
  std::string text = VersionText(answer.version()) + " " + std::to_string(answer.result_int()) +
                     " " + std::string(answer.reason()) + "\r\n";
  AppendFields(text, answer, false);
  text.append("\r\n");
  if (!headOnly) text.append(BodyForTraffic(answer.body(), answer[http::field::content_type]));
  return text;
}

THTTPResponseInfo PlainAnswer(int code) {
  THTTPResponseInfo r;
  r.ResponseNo = code;
  return r;
}

bool IsGracefulClose(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::end_of_stream;
}

// ---------------------------------------------------------------------------------------------
// One client connection, served on its own thread. States, in order:
//   handshake -> (wait for a request -> read it -> answer it)* -> close
// Every wait has its own time-out; any failure ends the connection through Fail.

class TConnection {
 public:
  TConnection(THTTPSServer& server, ssl::context& context, tcp::socket socket)
      : FServer(server), FStream(std::move(socket), context) {
    beast::error_code ec;
    const tcp::endpoint peer = beast::get_lowest_layer(FStream).socket().remote_endpoint(ec);
    if (!ec) {
      FPeerIP = peer.address().to_string();
      FPeerPort = peer.port();
      FPeer = FPeerIP + ":" + std::to_string(peer.port());
    }
  }

  asio::awaitable<void> Run() {
    if (FServer.OnConnect) FServer.OnConnect(FPeerIP);
    Traffic("Stat", "Connected.");
    if (!co_await Handshake()) co_return;
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      if (!co_await WaitForRequest(buffer, first)) co_return;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(FServer.Limits.MaxHeadBytes));
      parser.body_limit(FServer.Limits.MaxBodyBytes);
      Expire(FServer.Timeouts.ReadRequest);
      const beast::error_code ec = co_await ReadRequest(buffer, parser);
      FRequestStart = std::chrono::steady_clock::now();
      if (ec == http::error::header_limit || ec == http::error::body_limit) {
        // The rest of an oversized request is never read, so the connection cannot go on.
        // Answered as the head asked when the head itself was read.
        TRequest none;
        none.version(11);
        THTTPResponseInfo tooLarge = PlainAnswer(413);
        co_await Answer(ec == http::error::body_limit ? parser.get() : none, tooLarge, true, false);
        co_await Close();
        co_return;
      }
      if (ec) co_return Fail("Reading request", ec);
      const TRequest& req = parser.get();
      Traffic("Recv", [&] { return RequestTraffic(req); });
      bool close = false;
      if (!co_await Serve(req, close)) co_return;
      if (close) {
        co_await Close();
        co_return;
      }
    }
  }

 private:
  void Expire(std::chrono::milliseconds timeout) {
    beast::get_lowest_layer(FStream).expires_after(timeout);
  }

  asio::awaitable<bool> Handshake() {
    Expire(FServer.Timeouts.Handshake);
    auto [ec] = co_await FStream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (ec) Fail("TLS handshake", ec);
    co_return !ec;
  }

  // Head, then body. Clients that ask before sending a body (curl does for larger posts) are
  // told to go on, or they would wait a second for nothing.
  asio::awaitable<beast::error_code> ReadRequest(beast::flat_buffer& buffer,
                                                 http::request_parser<http::string_body>& parser) {
    auto [ec, n] = co_await http::async_read_header(FStream, buffer, parser, kNoThrow);
    if (ec || parser.is_done()) co_return ec;
    if (SameText(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> goOn{http::status::continue_, 11};
      std::tie(ec, n) = co_await http::async_write(FStream, goOn, kNoThrow);
      if (ec) co_return ec;
    }
    std::tie(ec, n) = co_await http::async_read(FStream, buffer, parser, kNoThrow);
    co_return ec;
  }

  // Waiting for the first bytes of the next request has a time-out of its own: a kept-alive
  // connection may rest longer between requests than a request may take to arrive.
  asio::awaitable<bool> WaitForRequest(beast::flat_buffer& buffer, bool first) {
    if (buffer.size() > 0) co_return true;
    Expire(first ? FServer.Timeouts.ReadRequest : FServer.Timeouts.KeepAliveIdle);
    auto [ec, n] = co_await FStream.async_read_some(buffer.prepare(4096), kNoThrow);
    if (ec) {
      if (IsGracefulClose(ec)) {
        Graceful();
        Traffic("Stat", "Disconnected.");
      } else {
        Fail(first ? "Reading request" : "Waiting for the next request", ec);
      }
      co_return false;
    }
    buffer.commit(n);
    co_return true;
  }

  // Runs the handler (or refuses the method) and sends the answer. False: the connection died.
  asio::awaitable<bool> Serve(const TRequest& req, bool& close) {
    const http::verb method = req.method();
    THTTPResponseInfo response;
    if (method == http::verb::get || method == http::verb::post || method == http::verb::head) {
      CallHandler(ToRequestInfo(req, FPeerIP, FPeerPort), response);
    } else {
      // Nothing was done, so the answer must not look like a success.
      response = PlainAnswer(405);
      response.SetHeader("Allow", "GET, POST, HEAD");
    }
    close = WantsClose(response) || !req.keep_alive();
    co_return co_await Answer(req, response, close, method == http::verb::head);
  }

  void CallHandler(const THTTPRequestInfo& request, THTTPResponseInfo& response) {
    try {
      if (FServer.OnRequest) FServer.OnRequest(request, response);
    } catch (const std::exception& e) {
      response.ResponseNo = 500;
      response.ResponseText = std::string("Exception: ") + e.what();
      response.ContentBody.clear();
    } catch (...) {
      response.ResponseNo = 500;
      response.ResponseText = "Exception: unknown";
      response.ContentBody.clear();
    }
  }

  asio::awaitable<bool> Answer(const TRequest& req, THTTPResponseInfo& response, bool close,
                               bool headOnly) {
    TAnswer answer = ToAnswer(response, req.version() ? req.version() : 11, close,
                              AcceptsProblemJSON(req[http::field::accept]));
    Traffic("Sent", [&] { return AnswerTraffic(answer, headOnly); });
    Expire(FServer.Timeouts.WriteAnswer);
    const int status = answer.result_int();
    const std::uint64_t bodyBytes = headOnly ? 0 : answer.body().size();
    beast::error_code ec;
    if (headOnly) {
      http::response<http::empty_body> head(std::move(answer.base()));
      std::size_t n;
      std::tie(ec, n) = co_await http::async_write(FStream, head, kNoThrow);
    } else {
      std::size_t n;
      std::tie(ec, n) = co_await http::async_write(FStream, answer, kNoThrow);
    }
    if (FServer.OnAnswered) {
      const std::string_view target = req.target();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - FRequestStart;
      FServer.OnAnswered(PercentDecode(target.substr(0, target.find('?')), false), status,
                         took.count(), ec ? 0 : bodyBytes);
    }
    if (ec) Fail("Writing answer", ec);
    co_return !ec;
  }

  // The server ends the connection: a TLS close, bounded in time, since the peer may never
  // answer its close_notify.
  asio::awaitable<void> Close() {
    Expire(FServer.Timeouts.Handshake);
    co_await FStream.async_shutdown(kNoThrow);
    beast::error_code ec;
    beast::get_lowest_layer(FStream).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(FStream).close();
    Traffic("Stat", "Disconnected.");
  }

  void Graceful() {
    if (FServer.OnException) FServer.OnException(true, "Connection closed gracefully by client");
  }

  // The one reporter of failures. After it, nothing more of this connection is logged.
  void Fail(std::string_view what, const beast::error_code& ec) {
    FTrafficDetached = true;
    const std::string message =
        std::string(what) + ": " +
        (ec == beast::error::timeout ? std::string("timed out") : ec.message());
    if (FServer.OnException) FServer.OnException(false, message);
  }

  template <typename Data>
  void Traffic(std::string_view kind, Data&& data) {
    if (FTrafficDetached || !FServer.OnTraffic) return;
    if (FServer.TrafficWanted && !FServer.TrafficWanted()) return;
    std::string entry = FPeer + " " + std::string(kind) + " " + LocalTimeText() + ": ";
    if constexpr (std::is_invocable_v<Data>)
      entry += data();
    else
      entry += data;
    FServer.OnTraffic(entry);
  }

  THTTPSServer& FServer;
  TStream FStream;
  std::string FPeerIP;
  unsigned short FPeerPort = 0;
  std::string FPeer;
  bool FTrafficDetached = false;
  std::chrono::steady_clock::time_point FRequestStart;
};

// The connection keeps the context it was accepted with: a reload of the certificate replaces
// the listener's context for new connections only.
asio::awaitable<void> ServeConnection(THTTPSServer& server, std::shared_ptr<ssl::context> context,
                                      tcp::socket socket) {
  TConnection connection(server, *context, std::move(socket));
  try {
    co_await connection.Run();
  } catch (const std::exception& e) {
    if (server.OnException) server.OnException(false, e.what());
  }
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// The listener: one accept thread, one thread per connection.

struct TConnectionSlot {
  std::shared_ptr<asio::io_context> Ioc;
  std::thread Thread;
  bool Done = false;  // guarded by FConnectionsLock
};

class THTTPSServer::TImpl {
 public:
  explicit TImpl(THTTPSServer& owner) : FOwner(owner) {}
  ~TImpl() { Deactivate(); }

  void Activate() {
    if (FActive) return;
    // A peer that vanishes while we write must cost an error code, not the process.
    IgnoreBrokenConnections();
    FContext = BuildTLSContext(FOwner);
    FAcceptIoc = std::make_unique<asio::io_context>(1);
    FAcceptor.emplace(*FAcceptIoc);
    try {
      Listen();
    } catch (...) {
      FAcceptor.reset();
      FAcceptIoc.reset();
      FContext.reset();
      throw;
    }
    FRetryTimer.emplace(*FAcceptIoc);
    StartAccept();
    FAcceptThread = std::thread([this] {
      // One failed accept must not end the listener (an exception leaving a thread ends the
      // process); the failing handler is already gone, so running on is safe.
      while (true) {
        try {
          FAcceptIoc->run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
    FActive = true;
  }

  void Deactivate() {
    if (!FActive) return;
    asio::post(*FAcceptIoc, [this] {
      beast::error_code ec;
      FAcceptor->close(ec);
      FRetryTimer->cancel();
    });
    FAcceptThread.join();
    FRetryTimer.reset();
    FAcceptor.reset();
    FAcceptIoc.reset();
    FNextIoc.reset();

    std::list<std::unique_ptr<TConnectionSlot>> slots;
    {
      std::lock_guard lock(FConnectionsLock);
      for (auto& slot : FConnections)
        if (slot->Ioc) slot->Ioc->stop();
      slots.swap(FConnections);
    }
    for (auto& slot : slots) slot->Thread.join();
    slots.clear();
    FContext.reset();
    FActive = false;
  }

  // Throws before anything changes when the files do not make a context, so the old one stays.
  void ReloadTLS() {
    std::shared_ptr<ssl::context> fresh = BuildTLSContext(FOwner);
    if (!FActive) return;  // the next Activate loads the files anyway
    std::lock_guard lock(FContextLock);
    FContext = std::move(fresh);
  }

  bool Active() const { return FActive; }
  unsigned short LocalPort() const { return FActive ? FLocalPort : 0; }

  int ConnectionCount() {
    std::lock_guard lock(FConnectionsLock);
    return RunningLocked();
  }

 private:
  void Listen() {
    beast::error_code ec;
    const auto address = asio::ip::make_address(FOwner.BindAddress, ec);
    if (ec) throw std::runtime_error("Invalid listening address '" + FOwner.BindAddress + "'");
    const tcp::endpoint endpoint(address, FOwner.Port);
    const std::string where = " on port " + std::to_string(FOwner.Port) + ": ";
    FAcceptor->open(endpoint.protocol(), ec);
    if (!ec) FAcceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) FAcceptor->bind(endpoint, ec);
    if (!ec) FAcceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("Unable to listen" + where + ec.message());
    FLocalPort = FAcceptor->local_endpoint().port();
  }

  // Each connection is accepted straight into the io_context of the thread that will serve it.
  void StartAccept() {
    if (!FNextIoc) FNextIoc = std::make_shared<asio::io_context>(1);
    FAcceptor->async_accept(*FNextIoc, [this](beast::error_code ec, tcp::socket socket) {
      OnAccepted(ec, std::move(socket));
    });
  }

  void OnAccepted(const beast::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !FAcceptor->is_open()) return;
    if (ec) {
      // Out of file descriptors and the like: wait a moment instead of spinning.
      FRetryTimer->expires_after(std::chrono::milliseconds(100));
      FRetryTimer->async_wait([this](beast::error_code wait) {
        if (!wait && FAcceptor->is_open()) StartAccept();
      });
      return;
    }
    std::lock_guard lock(FConnectionsLock);
    ReapLocked();
    if (FOwner.MaxConnections > 0 && RunningLocked() >= FOwner.MaxConnections) {
      beast::error_code ignored;
      socket.close(ignored);  // no slot: closed at once, without an answer
      if (FOwner.OnRefused) FOwner.OnRefused();
    } else {
      StartConnectionLocked(std::move(socket));
    }
    StartAccept();
  }

  void StartConnectionLocked(tcp::socket socket) {
    // An answer leaves as a header record and a body record; with Nagle's algorithm the second
    // waits for the client's delayed acknowledgement of the first, about 40 ms per request.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto slot = std::make_unique<TConnectionSlot>();
    slot->Ioc = std::move(FNextIoc);
    TConnectionSlot* raw = slot.get();
    asio::co_spawn(*raw->Ioc, ServeConnection(FOwner, CurrentContext(), std::move(socket)),
                   asio::detached);
    try {
      raw->Thread = std::thread([this, raw, ioc = raw->Ioc] {
        ioc->run();
        std::lock_guard lock(FConnectionsLock);
        raw->Done = true;
        raw->Ioc.reset();
      });
    } catch (const std::system_error&) {
      return;  // no thread to be had: dropping the slot closes the connection unanswered
    }
    FConnections.push_back(std::move(slot));
  }

  void ReapLocked() {
    for (auto it = FConnections.begin(); it != FConnections.end();) {
      if ((*it)->Done) {
        (*it)->Thread.join();
        it = FConnections.erase(it);
      } else {
        ++it;
      }
    }
  }

  int RunningLocked() const {
    int running = 0;
    for (const auto& slot : FConnections) running += slot->Done ? 0 : 1;
    return running;
  }

  THTTPSServer& FOwner;
  std::shared_ptr<ssl::context> CurrentContext() {
    std::lock_guard lock(FContextLock);
    return FContext;
  }

  std::mutex FContextLock;  // FContext is replaced by ReloadTLS while connections are accepted
  std::shared_ptr<ssl::context> FContext;
  std::unique_ptr<asio::io_context> FAcceptIoc;
  std::optional<tcp::acceptor> FAcceptor;
  std::optional<asio::steady_timer> FRetryTimer;
  std::shared_ptr<asio::io_context> FNextIoc;
  std::thread FAcceptThread;
  std::mutex FConnectionsLock;
  std::list<std::unique_ptr<TConnectionSlot>> FConnections;
  bool FActive = false;
  unsigned short FLocalPort = 0;
};

THTTPSServer::THTTPSServer() : FImpl(std::make_unique<TImpl>(*this)) {}
THTTPSServer::~THTTPSServer() = default;
void THTTPSServer::Activate() { FImpl->Activate(); }
void THTTPSServer::Deactivate() { FImpl->Deactivate(); }
void THTTPSServer::ReloadTLS() { FImpl->ReloadTLS(); }
bool THTTPSServer::Active() const { return FImpl->Active(); }
unsigned short THTTPSServer::LocalPort() const { return FImpl->LocalPort(); }
int THTTPSServer::ConnectionCount() const { return FImpl->ConnectionCount(); }

void CheckTLSSettings(const THTTPSServer& ASettings) { BuildTLSContext(ASettings); }

}  // namespace ovix
