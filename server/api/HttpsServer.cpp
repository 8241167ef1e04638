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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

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
// The most plain text one TLS record carries.
constexpr std::size_t kRecordBytes = 16 * 1024;

using TStream = beast::ssl_stream<tcp::socket>;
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
  // The configured order is the order of preference: a client that lists a cipher without
  // forward secrecy first must still get the forward-secret one the list puts before it.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, s.CipherList.c_str()) != 1)
    ThrowTLS("Unable to set the cipher list '" + s.CipherList + "'", {});
  context->set_verify_mode(ssl::verify_none);

  // A returning client resumes its session, by ticket or by its ID from the cache, instead of
  // a full handshake with its private-key operation, which costs more than a short request.
  // The ticket keys are made anew with every context, so an activation also ends old sessions.
  static constexpr unsigned char kSessionContext[] = "ovix-public-api";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(native, 4096);
  SSL_CTX_set_timeout(native, 7200);
  SSL_CTX_clear_options(native, SSL_OP_NO_TICKET);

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

// The status line and the headers of the answer, without any length.
template <typename Answer>
void SetHead(Answer& answer, const THTTPResponseInfo& r, unsigned version, bool close) {
  answer.version(version);
  answer.result(static_cast<unsigned>(r.ResponseNo));
  const std::string reason = r.ResponseText.empty() ? StandardReasonPhrase(r.ResponseNo)
                                                    : SafeReasonPhrase(r.ResponseText);
  answer.reason(reason);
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
}

// A client that named application/problem+json gets an error answer without content of its own
// with its status text in a body too: a reason phrase is lost to many clients and to HTTP/2.
void AddProblemBody(THTTPResponseInfo& r) {
  if (r.ResponseNo < 400 || !r.ContentBody.empty() || r.BodyProducer) return;
  r.ContentType = "application/problem+json";
  r.CharSet.clear();
  r.ContentBody =
      ProblemJSON(r.ResponseNo, r.ResponseText.empty() ? StandardReasonPhrase(r.ResponseNo)
                                                       : SafeReasonPhrase(r.ResponseText));
}

// Takes the body out of the response: a picture may be megabytes.
TAnswer ToAnswer(THTTPResponseInfo& r, unsigned version, bool close) {
  TAnswer answer;
  SetHead(answer, r, version, close);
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

template <typename Answer>
std::string AnswerHeadTraffic(const Answer& answer) {
  std::string text = VersionText(answer.version()) + " " + std::to_string(answer.result_int()) +
                     " " + std::string(answer.reason()) + "\r\n";
  AppendFields(text, answer, false);
  text.append("\r\n");
  return text;
}

std::string AnswerTraffic(const TAnswer& answer, bool headOnly) {
  std::string text = AnswerHeadTraffic(answer);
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
// What the listener knows of a connection's state, and since when it is in it. The connection
// sets it; the accept thread reads it, and marks the connection evicted when it gives the slot
// to a new one.

enum class TSlotState {
  Arriving,  // its request is not complete: handshake, head or body still on the way
  Answering,
  Resting,  // between two requests, or waiting for the client's close after the last answer
};

struct TSlotActivity {
  std::mutex Lock;
  TSlotState State = TSlotState::Arriving;
  bool Evicted = false;
  std::chrono::steady_clock::time_point Since = std::chrono::steady_clock::now();

  // Each returns false when the slot went to a new connection: the connection must stop.
  bool Enter(TSlotState state) {
    std::lock_guard guard(Lock);
    if (Evicted) return false;
    State = state;
    Since = std::chrono::steady_clock::now();
    return true;
  }
  bool BeginIdle() { return Enter(TSlotState::Resting); }
  bool BeginRequest() { return Enter(TSlotState::Arriving); }
  bool BeginAnswer() { return Enter(TSlotState::Answering); }
};

// ---------------------------------------------------------------------------------------------
// The time-out of a connection's current step. Each step moves the deadline (several times per
// request); the timer is set again only when the deadline comes sooner than it would ring, and
// when it rings before the deadline it is set for the rest. So a request costs no timer system
// call, where a timer per read and write cost several. When the deadline has passed, the socket
// is closed, which ends the step waiting on it.
//
// The watch ends with its connection, and its timer with it, so a connection that is done does
// not keep its thread waiting for the timer; the timer's handler may still run after that, so it
// holds the watch weakly.

class TStepWatch : public std::enable_shared_from_this<TStepWatch> {
 public:
  explicit TStepWatch(tcp::socket& socket) : FSocket(socket), FTimer(socket.get_executor()) {}

  // cancelOnly: at the deadline the wait is cancelled, not the socket closed, so that the
  // connection can still say why it ends (TooSlow).
  void ExpireAt(std::chrono::steady_clock::time_point deadline, bool cancelOnly = false) {
    FDeadline = deadline;
    FCancelOnly = cancelOnly;
    if (FPending && FRingsAt <= deadline) return;  // rings early, then looks again
    Ring(deadline);
  }
  std::chrono::steady_clock::time_point Deadline() const { return FDeadline; }
  bool TimedOut() const { return FTimedOut; }
  bool TooSlow() const { return FTooSlow; }

 private:
  void Ring(std::chrono::steady_clock::time_point at) {
    FRingsAt = at;
    FPending = true;
    FTimer.expires_at(at);  // a wait still pending ends as cancelled, its generation passed
    FTimer.async_wait(
        [watch = weak_from_this(), generation = ++FGeneration](const beast::error_code& ec) {
          if (const auto self = watch.lock()) self->Rang(generation, ec);
        });
  }

  void Rang(unsigned generation, const beast::error_code& ec) {
    if (generation != FGeneration || ec) return;
    FPending = false;
    if (std::chrono::steady_clock::now() < FDeadline) {
      Ring(FDeadline);
      return;
    }
    beast::error_code ignored;
    if (FCancelOnly) {
      FTooSlow = true;
      FSocket.cancel(ignored);
      return;
    }
    FTimedOut = true;
    FSocket.close(ignored);
  }

  tcp::socket& FSocket;
  asio::steady_timer FTimer;
  std::chrono::steady_clock::time_point FDeadline;
  std::chrono::steady_clock::time_point FRingsAt;
  unsigned FGeneration = 0;
  bool FPending = false;
  bool FCancelOnly = false;
  bool FTimedOut = false;
  bool FTooSlow = false;
};

// ---------------------------------------------------------------------------------------------
// One client connection, served on its own thread. States, in order:
//   handshake -> (wait for a request -> read it -> answer it)* -> close
// Every wait has its own time-out; any failure ends the connection through Fail. The handshake
// and the head of the first request share one deadline besides.

class TConnection {
 public:
  TConnection(THTTPSServer& server, ssl::context& context, tcp::socket socket,
              std::shared_ptr<TSlotActivity> activity)
      : FServer(server),
        FStream(std::move(socket), context),
        FWatch(std::make_shared<TStepWatch>(FStream.next_layer())),
        FActivity(std::move(activity)),
        FFirstDeadline(std::chrono::steady_clock::now() + server.Timeouts.FirstRequest) {
    beast::error_code ec;
    const tcp::endpoint peer = FStream.next_layer().remote_endpoint(ec);
    if (!ec) {
      FPeerIP = peer.address().to_string();
      FPeerPort = peer.port();
      FPeer = FPeerIP + ":" + std::to_string(peer.port());
    }
  }

  // OpenSSL drops the session of a connection freed without its own TLS close from the cache,
  // and most connections end by the client's close or an idle time-out, after which there is no
  // socket to send one on: without this the cache would hold almost nothing a client could
  // resume. A session broken by a TLS error is dropped by OpenSSL when the alert is seen.
  ~TConnection() {
    SSL_set_shutdown(FStream.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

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
      if (first)
        ExpireFirst(FServer.Timeouts.ReadRequest);
      else
        Expire(FServer.Timeouts.ReadRequest);
      std::optional<THTTPResponseInfo> refusal;
      const beast::error_code ec = co_await ReadRequest(buffer, parser, first, refusal);
      FRequestStart = std::chrono::steady_clock::now();
      if (ec || refusal) co_return co_await Refuse(parser, ec, std::move(refusal));
      if (!FActivity->BeginAnswer()) co_return;
      const TRequest& req = parser.get();
      // Masked in every entry of this request, its answer included (a path that holds the token
      // comes back in a 404's reason phrase).
      FTrafficToken.assign(req["API-token"]);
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
    FWatch->ExpireAt(std::chrono::steady_clock::now() + timeout);
  }

  // A step before the first request has arrived: its own time-out, or what is left of the
  // first request's deadline when that is shorter.
  void ExpireFirst(std::chrono::milliseconds timeout) {
    FWatch->ExpireAt(std::min(std::chrono::steady_clock::now() + timeout, FFirstDeadline));
  }

  // A request that is not read to its end: the rest of it cannot be told from a next request, so
  // the connection ends, with an answer when the client should learn why (as the head asked,
  // when the head itself was read), and without one when the wire failed.
  asio::awaitable<void> Refuse(http::request_parser<http::string_body>& parser,
                               const beast::error_code& ec,
                               std::optional<THTTPResponseInfo> refusal) {
    std::string report;
    if (refusal) {
      report = "Reading request: " + refusal->ResponseText;
    } else if (ec == http::error::header_limit || ec == http::error::body_limit) {
      refusal = PlainAnswer(413);
    } else if (FWatch->TooSlow()) {
      refusal = PlainAnswer(408);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - FBodyStart;
      char text[96];
      std::snprintf(text, sizeof text, "body too slow, %llu bytes in %.1f s",
                    static_cast<unsigned long long>(FBodyReceived), took.count());
      report = std::string("Reading request: ") + text;
    } else if (IsMalformed(ec)) {
      refusal = PlainAnswer(400);
      report = "Reading request: " + ec.message();
    } else {
      co_return Fail("Reading request", ec);
    }
    if (!FActivity->BeginAnswer()) co_return;
    TRequest none;
    none.version(11);
    bool close = true;
    // A length over the limit is refused as the head ends, before the parser counts it done.
    const bool headRead = parser.is_header_done() || ec == http::error::body_limit;
    const bool answered = co_await Answer(headRead ? parser.get() : none, *refusal, close, false);
    if (!report.empty() && FServer.OnException) FServer.OnException(false, report);
    if (answered) co_await Close();
  }

  // Errors of a head or body that arrived but breaks the rules of HTTP/1.1, as opposed to a
  // wire that failed or a client that left.
  static bool IsMalformed(const beast::error_code& ec) {
    if (ec.category() != beast::error_code(http::error::bad_method).category()) return false;
    switch (static_cast<http::error>(ec.value())) {
      case http::error::bad_line_ending:
      case http::error::bad_method:
      case http::error::bad_target:
      case http::error::bad_version:
      case http::error::bad_field:
      case http::error::bad_value:
      case http::error::bad_content_length:
      case http::error::bad_transfer_encoding:
      case http::error::bad_chunk:
      case http::error::bad_chunk_extension:
      case http::error::bad_obs_fold:
      case http::error::multiple_content_length: return true;
      default: return false;
    }
  }

  // What the parser leaves to its user (RFC 9112): an HTTP/1.1 request names its one Host, and
  // a body in a transfer coding other than chunked alone cannot be delimited, whatever
  // Content-Length stands beside it.
  static std::optional<THTTPResponseInfo> RefusedHead(const TRequest& req) {
    const auto refusal = [](int status, const char* text) {
      THTTPResponseInfo answer = PlainAnswer(status);
      answer.ResponseText = text;
      return answer;
    };
    if (req.version() >= 11) {
      const std::size_t hosts = req.count(http::field::host);
      if (hosts == 0) return refusal(400, "Missing Host header");
      if (hosts > 1) return refusal(400, "More than one Host header");
    }
    if (req.count(http::field::transfer_encoding) > 0) {
      std::string codings;
      for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it)
        codings.append(codings.empty() ? "" : ",").append(it->value());
      if (!IsChunkedAlone(codings)) return refusal(501, "Transfer coding not supported");
    }
    return std::nullopt;
  }

  asio::awaitable<bool> Handshake() {
    ExpireFirst(FServer.Timeouts.Handshake);
    auto [ec] = co_await FStream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (ec) Fail("TLS handshake", ec);
    co_return !ec;
  }

  // Head, then body. Clients that ask before sending a body (curl does for larger posts) are
  // told to go on, or they would wait a second for nothing.
  // The first request's deadline covers its head only; its body then has ReadRequest.
  // A head the listener refuses itself comes back in refusal, its body unread.
  asio::awaitable<beast::error_code> ReadRequest(beast::flat_buffer& buffer,
                                                 http::request_parser<http::string_body>& parser,
                                                 bool first,
                                                 std::optional<THTTPResponseInfo>& refusal) {
    auto [ec, n] = co_await http::async_read_header(FStream, buffer, parser, kNoThrow);
    if (ec) co_return ec;
    refusal = RefusedHead(parser.get());
    if (refusal || parser.is_done()) co_return ec;
    if (first) Expire(FServer.Timeouts.ReadRequest);
    if (SameText(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> goOn{http::status::continue_, 11};
      std::tie(ec, n) = co_await http::async_write(FStream, goOn, kNoThrow);
      if (ec) co_return ec;
    }
    co_return co_await ReadBody(buffer, parser);
  }

  // The body keeps its pace (THTTPSServerLimits) within the request's own time-out: a slot is
  // not held by a client that sends a byte now and then. Too slow ends as TooSlow.
  asio::awaitable<beast::error_code> ReadBody(beast::flat_buffer& buffer,
                                              http::request_parser<http::string_body>& parser) {
    const THTTPSServerLimits& limits = FServer.Limits;
    const auto latest = FWatch->Deadline();
    FBodyStart = std::chrono::steady_clock::now();
    FBodyReceived = 0;
    while (!parser.is_done()) {
      if (limits.MinBodyBytesPerSecond == 0) {
        FWatch->ExpireAt(latest);
      } else {
        const std::chrono::duration<double> behind(
            static_cast<double>(FBodyReceived) / static_cast<double>(limits.MinBodyBytesPerSecond));
        const auto due = FBodyStart + limits.BodyAllowance +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(behind);
        if (due < latest)
          FWatch->ExpireAt(due, true);
        else
          FWatch->ExpireAt(latest);
      }
      auto [ec, n] = co_await http::async_read_some(FStream, buffer, parser, kNoThrow);
      // Late is late, even when the bytes came just as the wait was cancelled.
      if (FWatch->TooSlow()) co_return asio::error::timed_out;
      if (ec) co_return ec;
      FBodyReceived += n;
    }
    co_return beast::error_code{};
  }

  // Waiting for the first bytes of the next request has a time-out of its own: a kept-alive
  // connection may rest longer between requests than a request may take to arrive.
  // Only this wait, between two requests, makes the connection one whose slot a new
  // connection may take.
  asio::awaitable<bool> WaitForRequest(beast::flat_buffer& buffer, bool first) {
    if (buffer.size() > 0) co_return first || FActivity->BeginRequest();
    if (first) {
      ExpireFirst(FServer.Timeouts.ReadRequest);
    } else {
      Expire(FServer.Timeouts.KeepAliveIdle);
      if (!FActivity->BeginIdle()) co_return false;
    }
    auto [ec, n] = co_await FStream.async_read_some(buffer.prepare(4096), kNoThrow);
    if (!first && !FActivity->BeginRequest()) co_return false;  // closed: its slot is taken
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
      response.BodyProducer = nullptr;
    } catch (...) {
      response.ResponseNo = 500;
      response.ResponseText = "Exception: unknown";
      response.ContentBody.clear();
      response.BodyProducer = nullptr;
    }
  }

  asio::awaitable<bool> Answer(const TRequest& req, THTTPResponseInfo& response, bool& close,
                               bool headOnly) {
    if (response.BodyProducer) co_return co_await AnswerProduced(req, response, close, headOnly);
    if (AcceptsProblemJSON(req[http::field::accept])) AddProblemBody(response);
    TAnswer answer = ToAnswer(response, req.version() ? req.version() : 11, close);
    Traffic("Sent", [&] { return AnswerTraffic(answer, headOnly); });
    const int status = answer.result_int();
    const std::uint64_t bodyBytes = headOnly ? 0 : answer.body().size();
    beast::error_code ec;
    if (headOnly) {
      http::response<http::empty_body> head(std::move(answer.base()));
      ec = co_await WriteMessage(head, false);
    } else {
      ec = co_await WriteMessage(answer, false);
    }
    Answered(req, status, ec ? 0 : bodyBytes);
    if (ec) Fail("Writing answer", ec);
    co_return !ec;
  }

  // Tells the owner that an answer has left (or failed to), for the metrics.
  void Answered(const TRequest& req, int status, std::uint64_t bodyBytes) {
    if (!FServer.OnAnswered) return;
    const std::string_view target = req.target();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - FRequestStart;
    FServer.OnAnswered(PercentDecode(target.substr(0, target.find('?')), false), status,
                       took.count(), bodyBytes);
  }

  // An answer whose body is made while it is sent (see the header for the rules).
  asio::awaitable<bool> AnswerProduced(const TRequest& req, THTTPResponseInfo& response,
                                       bool& close, bool headOnly) {
    const unsigned version = req.version() ? req.version() : 11;
    TBodyProducer produce = std::move(response.BodyProducer);
    response.BodyProducer = nullptr;
    response.ContentBody.clear();
    std::string piece;
    TBodyStep step = TBodyStep::More;
    if (!headOnly) {
      THTTPResponseInfo failure = response;
      step = Produce(produce, piece, failure);
      if (step == TBodyStep::Failed) {
        // Nothing has left yet: the failure is an answer like any other.
        failure.BodyProducer = nullptr;
        response = std::move(failure);
        co_return co_await Answer(req, response, close, headOnly);
      }
    }
    const bool chunked = version >= 11;
    // Without chunks the end of the connection is the end of the body.
    if (!chunked && !headOnly) close = true;
    http::response<http::empty_body> head;
    SetHead(head, response, version, close);
    if (chunked) head.chunked(true);
    if (headOnly) {
      Traffic("Sent", [&] { return AnswerHeadTraffic(head); });
      // The header alone: a chunked empty body would still send its last chunk.
      const beast::error_code ec = co_await WriteMessage(head, true);
      Answered(req, head.result_int(), 0);
      if (ec) Fail("Writing answer", ec);
      co_return !ec;
    }

    beast::error_code ec = co_await WriteMessage(head, true);
    std::uint64_t sent = 0;
    std::string chunk;
    while (!ec) {
      if (!piece.empty()) {
        sent += piece.size();
        if (chunked) {
          char size[24];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          chunk.assign(size).append(piece).append("\r\n");
          ec = co_await WriteBytes(chunk);
        } else {
          ec = co_await WriteBytes(piece);
        }
        piece.clear();
        chunk.clear();
        if (ec) break;
      }
      if (step == TBodyStep::Done) break;
      THTTPResponseInfo failure = response;
      step = Produce(produce, piece, failure);
      if (step == TBodyStep::Failed) {
        // Part of the body has left: only an unfinished transfer tells the client the truth.
        Traffic("Sent", [&] {
          return AnswerHeadTraffic(head) +
                 BodySizeForTraffic(sent, head[http::field::content_type]) + " cut off";
        });
        Traffic("Stat", "Disconnected.");
        FTrafficDetached = true;
        Answered(req, head.result_int(), sent);
        beast::error_code ignored;
        FStream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        FStream.next_layer().close(ignored);
        co_return false;
      }
    }
    if (!ec && chunked) ec = co_await WriteBytes("0\r\n\r\n");
    Answered(req, head.result_int(), sent);
    if (ec) {
      Fail("Writing answer", ec);
      co_return false;
    }
    Traffic("Sent", [&] {
      return AnswerHeadTraffic(head) + BodySizeForTraffic(sent, head[http::field::content_type]);
    });
    co_return true;
  }

  // A producer that throws has failed like one that says so.
  static TBodyStep Produce(TBodyProducer& produce, std::string& piece, THTTPResponseInfo& failure) {
    try {
      return produce(piece, failure);
    } catch (const std::exception& e) {
      failure.ResponseNo = 500;
      failure.ResponseText = std::string("Exception: ") + e.what();
    } catch (...) {
      failure.ResponseNo = 500;
      failure.ResponseText = "Exception: unknown";
    }
    failure.ContentBody.clear();
    return TBodyStep::Failed;
  }

  // The head of an answer leaves in one TLS record with as much of the body as fits: written on
  // its own it would cost a record and a send of its own, and the client a wake-up, per answer.
  // Every write is a step of at most one TLS record, and each step has the whole progress
  // time-out: a slow client is served as long as it takes something, a client that takes
  // nothing is let go.
  template <typename Message>
  asio::awaitable<beast::error_code> WriteMessage(Message& message, bool headerOnly) {
    std::string text = HeadText(message);
    if constexpr (std::is_same_v<typename Message::body_type, http::string_body>) {
      if (!headerOnly) {
        const std::string& body = message.body();
        const std::size_t first =
            text.size() < kRecordBytes ? std::min(body.size(), kRecordBytes - text.size()) : 0;
        text.append(body, 0, first);
        const beast::error_code ec = co_await WriteBytes(text);
        if (ec || first == body.size()) co_return ec;
        co_return co_await WriteBytes(std::string_view(body).substr(first));
      }
    }
    co_return co_await WriteBytes(text);
  }

  // The status line and header fields as the serializer writes them.
  template <typename Message>
  static std::string HeadText(Message& message) {
    http::serializer<false, typename Message::body_type, typename Message::fields_type> writer(
        message);
    writer.split(true);
    std::string text;
    beast::error_code ec;
    while (!ec && !writer.is_header_done())
      writer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto buffer : beast::buffers_range_ref(buffers))
          text.append(static_cast<const char*>(buffer.data()), buffer.size());
        writer.consume(beast::buffer_bytes(buffers));
      });
    return text;
  }

  asio::awaitable<beast::error_code> WriteBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      Expire(FServer.Timeouts.WriteAnswer);
      auto [ec, n] = co_await FStream.async_write_some(asio::buffer(bytes), kNoThrow);
      if (ec) co_return ec;
      bytes.remove_prefix(n);
    }
    co_return beast::error_code{};
  }

  // The server ends the connection: a TLS close, bounded in time, since the peer may never
  // answer its close_notify.
  // Waiting for the client's close answers nobody: the slot may go to a new connection.
  asio::awaitable<void> Close() {
    FActivity->BeginIdle();
    Expire(FServer.Timeouts.Handshake);
    co_await FStream.async_shutdown(kNoThrow);
    beast::error_code ec;
    FStream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    FStream.next_layer().close(ec);
    Traffic("Stat", "Disconnected.");
  }

  void Graceful() {
    if (FServer.OnException) FServer.OnException(true, "Connection closed gracefully by client");
  }

  // The one reporter of failures. After it, nothing more of this connection is logged.
  void Fail(std::string_view what, const beast::error_code& ec) {
    FTrafficDetached = true;
    const std::string message =
        std::string(what) + ": " + (FWatch->TimedOut() ? std::string("timed out") : ec.message());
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
    FServer.OnTraffic(MaskSecret(std::move(entry), FTrafficToken));
  }

  THTTPSServer& FServer;
  TStream FStream;
  std::shared_ptr<TStepWatch> FWatch;
  std::shared_ptr<TSlotActivity> FActivity;
  const std::chrono::steady_clock::time_point FFirstDeadline;
  std::string FPeerIP;
  unsigned short FPeerPort = 0;
  std::string FPeer;
  bool FTrafficDetached = false;
  std::string FTrafficToken;  // the API-token of the request being served
  std::chrono::steady_clock::time_point FRequestStart;
  std::chrono::steady_clock::time_point FBodyStart;
  std::uint64_t FBodyReceived = 0;
};

// The connection keeps the context it was accepted with: a reload of the certificate replaces
// the listener's context for new connections only.
asio::awaitable<void> ServeConnection(THTTPSServer& server, std::shared_ptr<ssl::context> context,
                                      tcp::socket socket, std::shared_ptr<TSlotActivity> activity) {
  TConnection connection(server, *context, std::move(socket), std::move(activity));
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
  std::shared_ptr<TSlotActivity> Activity = std::make_shared<TSlotActivity>();
  std::string PeerIP;    // the client's address, "" when unknown
  bool Done = false;     // guarded by FConnectionsLock
  bool Evicted = false;  // guarded by FConnectionsLock; its slot went to a new connection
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
    TakeSpare();
    FAcceptPending = false;
    FListenerFailed = false;
    FFailing = false;
    FRepeatedFailures = 0;
    StartAccept();
    FAcceptThread = std::thread([this] { RunAcceptLoop(); });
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
    ReleaseSpare();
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
  static constexpr auto kAcceptPause = std::chrono::milliseconds(100);
  // Failures in a row within this time are counted, not reported line by line: while the
  // descriptors are used up, every pause ends in a failure.
  static constexpr auto kRepeatReport = std::chrono::seconds(10);

  void Listen() {
    beast::error_code ec;
    const auto address = asio::ip::make_address(FOwner.BindAddress, ec);
    if (ec) throw std::runtime_error("Invalid listening address '" + FOwner.BindAddress + "'");
    const tcp::endpoint endpoint(address, FOwner.Port);
    const std::string where = " on port " + std::to_string(FOwner.Port) + ": ";
    FAcceptor->open(endpoint.protocol(), ec);
    if (!ec && ListenersReuseAddress())
      FAcceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) FAcceptor->bind(endpoint, ec);
    if (!ec) FAcceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("Unable to listen" + where + ec.message());
    FLocalPort = FAcceptor->local_endpoint().port();
  }

  // Everything below runs on the accept thread. A handler that throws leaves run() here; the
  // accept chain is then started again unless an accept or a pause is still pending.
  void RunAcceptLoop() {
    while (true) {
      try {
        FAcceptIoc->run();
        return;
      } catch (const std::exception& e) {
        ReportFailure(std::string("Accepting connections: ") + e.what());
      } catch (...) {
        ReportFailure("Accepting connections: unknown exception");
      }
      if (!FAcceptPending && !FListenerFailed && FAcceptor->is_open()) PauseThenAccept();
    }
  }

  // Each connection is accepted straight into the io_context of the thread that will serve it.
  void StartAccept() {
    try {
      if (!FNextIoc) FNextIoc = std::make_shared<asio::io_context>(1);
      // The io_context makes its epoll, eventfd and timerfd only now, for its first socket.
      FAcceptor->async_accept(*FNextIoc, [this](beast::error_code ec, tcp::socket socket) {
        FAcceptPending = false;
        OnAccepted(ec, std::move(socket));
      });
      FAcceptPending = true;
    } catch (const std::exception& e) {
      // Out of descriptors, most likely: nothing can be served. An io_context that failed
      // half-way is not used again.
      FNextIoc.reset();
      OutOfDescriptors(std::string("Preparing a connection: ") + e.what());
      PauseThenAccept();
    }
  }

  void PauseThenAccept() {
    FRetryTimer->expires_after(kAcceptPause);
    FRetryTimer->async_wait([this](beast::error_code wait) {
      FAcceptPending = false;
      if (!wait && FAcceptor->is_open()) StartAccept();
    });
    FAcceptPending = true;
  }

  // With every descriptor in use nothing else works either, the log included: the spare one is
  // given up so that the connections waiting are told at once (instead of being left to their
  // time-outs) and the failure reaches the log; then it is taken again.
  void OutOfDescriptors(const std::string& AMessage) {
    ReleaseSpare();
    RefuseWaitingConnections();
    ReportFailure(AMessage);
    TakeSpare();
  }

  static bool IsOutOfDescriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors ||
           (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
  }

  void TakeSpare() { FSpare.Take(); }
  void ReleaseSpare() { FSpare.Release(); }

  // Takes every connection that waits to be accepted and closes it; stops at the first that
  // cannot be taken either.
  void RefuseWaitingConnections() {
    beast::error_code ec;
    FAcceptor->non_blocking(true, ec);
    if (ec) return;
    for (int i = 0; i < 1000; ++i) {
      tcp::socket refused = FAcceptor->accept(*FAcceptIoc, ec);
      if (ec) break;
      refused.close(ec);
    }
    FAcceptor->non_blocking(false, ec);
  }

  // Errors of the listening socket itself: no pause can mend them.
  static bool IsListenerFailure(const beast::error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
           ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
           ec == asio::error::fault;
  }

  void OnAccepted(const beast::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !FAcceptor->is_open()) return;
    if (ec) {
      const std::string message = "Accepting a connection: " + ec.message();
      if (IsListenerFailure(ec)) {
        FListenerFailed = true;
        ReportFailure(message + "; no further connections are accepted", true);
        if (FOwner.OnListenerFailed) FOwner.OnListenerFailed(message);
        return;
      }
      if (IsOutOfDescriptors(ec))
        OutOfDescriptors(message);
      else
        ReportFailure(message);
      PauseThenAccept();
      return;
    }
    std::string failure;
    {
      beast::error_code unknown;
      const tcp::endpoint peer = socket.remote_endpoint(unknown);
      std::string peerIP = unknown ? std::string() : peer.address().to_string();
      std::lock_guard lock(FConnectionsLock);
      ReapLocked();
      if (FOwner.MaxConnections > 0 && RunningLocked() >= FOwner.MaxConnections &&
          !TakeSlotLocked(peerIP)) {
        beast::error_code ignored;
        socket.close(ignored);  // no slot: closed at once, without an answer
        if (FOwner.OnRefused) FOwner.OnRefused();
      } else {
        failure = StartConnectionLocked(std::move(socket), std::move(peerIP));
      }
    }
    if (failure.empty()) {
      FFailing = false;  // a connection taken and started ends a run of failures
      FRepeatedFailures = 0;
    } else {
      ReportFailure("Starting a connection: " + failure);
    }
    StartAccept();
  }

  // Returns what went wrong, or "" when the connection runs; a connection that cannot be
  // started is closed unanswered.
  std::string StartConnectionLocked(tcp::socket socket, std::string peerIP) {
    try {
      // An answer leaves as a header record and a body record; with Nagle's algorithm the
      // second waits for the client's delayed acknowledgement of the first, about 40 ms per
      // request.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto slot = std::make_unique<TConnectionSlot>();
      slot->Ioc = std::move(FNextIoc);
      slot->PeerIP = std::move(peerIP);
      TConnectionSlot* raw = slot.get();
      asio::co_spawn(*raw->Ioc,
                     ServeConnection(FOwner, CurrentContext(), std::move(socket), raw->Activity),
                     asio::detached);
      // Dropping the slot on a failure below destroys its io_context, and with it the
      // connection.
      raw->Thread = std::thread([this, raw, ioc = raw->Ioc] {
        ioc->run();
        std::lock_guard lock(FConnectionsLock);
        raw->Done = true;
        raw->Ioc.reset();
      });
      FConnections.push_back(std::move(slot));
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Gives a slot to the new connection from newcomerIP by stopping, where it waits, the
  // connection the rules of the header name (resting first, then one whose request is late).
  // False when there is none.
  bool TakeSlotLocked(const std::string& newcomerIP) {
    // A connection may change its state between the look and the take; then look again. Each
    // look costs one lock per slot, and a connection changes state a few times per request,
    // so a few looks are plenty.
    for (int look = 0; look < 4; ++look) {
      const TTakeOver choice = ChooseSlotLocked(newcomerIP);
      if (choice.Slot == nullptr) return false;
      {
        std::lock_guard guard(choice.Slot->Activity->Lock);
        TSlotActivity& activity = *choice.Slot->Activity;
        if (activity.State != choice.State || activity.Since != choice.Since) continue;
        activity.Evicted = true;
      }
      choice.Slot->Evicted = true;
      choice.Slot->Ioc->stop();
      return true;
    }
    return false;
  }

  struct TTakeOver {
    TConnectionSlot* Slot = nullptr;
    TSlotState State = TSlotState::Resting;
    std::chrono::steady_clock::time_point Since;
  };

  TTakeOver ChooseSlotLocked(const std::string& newcomerIP) {
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, int> held;  // slots per client address
    for (const auto& slot : FConnections)
      if (!slot->Done && !slot->Evicted) ++held[slot->PeerIP];
    TTakeOver resting, arriving;
    int arrivingHeld = 0;
    for (const auto& slot : FConnections) {
      if (slot->Done || slot->Evicted) continue;
      std::lock_guard guard(slot->Activity->Lock);
      const TSlotState state = slot->Activity->State;
      const auto since = slot->Activity->Since;
      if (state == TSlotState::Resting) {
        if (resting.Slot == nullptr || since < resting.Since) resting = {slot.get(), state, since};
      } else if (state == TSlotState::Arriving) {
        const auto grace = slot->PeerIP == newcomerIP ? FOwner.SlotGrace.SameAddress
                                                      : FOwner.SlotGrace.OtherAddress;
        if (now - since <= grace) continue;
        const int count = held[slot->PeerIP];
        if (arriving.Slot == nullptr || count > arrivingHeld ||
            (count == arrivingHeld && since < arriving.Since)) {
          arriving = {slot.get(), state, since};
          arrivingHeld = count;
        }
      }
    }
    return resting.Slot != nullptr ? resting : arriving;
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
    for (const auto& slot : FConnections) running += slot->Done || slot->Evicted ? 0 : 1;
    return running;
  }

  // While failures follow each other without a connection started in between, one line per
  // kRepeatReport says how many there were; AAlways reports at once whatever came before.
  void ReportFailure(const std::string& AMessage, bool AAlways = false) {
    const auto now = std::chrono::steady_clock::now();
    if (!AAlways && FFailing && now - FLastFailureReport < kRepeatReport) {
      ++FRepeatedFailures;
      return;
    }
    std::string message = AMessage;
    if (FRepeatedFailures > 0)
      message +=
          " (and " + std::to_string(FRepeatedFailures) + " more failures since the last report)";
    FFailing = true;
    FLastFailureReport = now;
    FRepeatedFailures = 0;
    try {
      if (FOwner.OnException) FOwner.OnException(false, message);
    } catch (...) {
      // Reporting must not be what stops the listener.
    }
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
  TSpareDescriptor FSpare;  // held back for when all the others are in use
  // Accept thread only:
  bool FAcceptPending = false;  // an accept or a pause is under way
  bool FListenerFailed = false;
  bool FFailing = false;  // the last accept, or start of a connection, failed
  std::chrono::steady_clock::time_point FLastFailureReport;
  int FRepeatedFailures = 0;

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
