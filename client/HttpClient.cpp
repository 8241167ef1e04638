/*
 * Turns a URL into one HTTPS exchange over a connection that is kept and reused. GetJSON,
 * GetStream and PostJSON all end in Request, which splits the URL, builds the request text, asks
 * EnsureConnected for a live connection, writes, and reads the answer through a reader that copies
 * the decrypted bytes. Token, cookies and trusted file belong to the client and outlive a
 * connection; socket, TLS state and read buffer belong to the connection and go with it. Cookies
 * are stored and a closing connection is dropped before an error status is thrown, so the client
 * stays usable after the exception.
 */
#include "HttpClient.h"

#include <charconv>
#include <chrono>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ApiVocabulary.h"
#include "Text.h"

namespace ovix {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The base class is built first and copies AErrorText into the message, so moving the text into
// FErrorText afterwards loses nothing. Status 404 with reason "Not Found" reads "HTTP/1.1 404 Not
// Found" in what().
EHTTPProtocolError::EHTTPProtocolError(int AErrorCode, std::string AErrorText)
    : std::runtime_error("HTTP/1.1 " + std::to_string(AErrorCode) + " " + AErrorText),
      FErrorCode(AErrorCode),
      FErrorText(std::move(AErrorText)) {}

// ---------------------------------------------------------------------------------------------
// URL helpers

TURLParts ParseHTTPSURL(const std::string& AURL) {
  constexpr std::string_view scheme = "https://";
  // substr stops at the end of a shorter text, so a URL of fewer than eight characters is refused
  // here instead of being read out of range.
  if (!SameText(std::string_view(AURL).substr(0, scheme.size()), scheme))
    throw EHTTPClientError("Not an https URL: " + AURL);
  const std::size_t authorityStart = scheme.size();
  const std::size_t targetStart = AURL.find_first_of("/?", authorityStart);
  const std::string authority = AURL.substr(authorityStart, targetStart - authorityStart);

  TURLParts parts;
  std::string portText;
  // An IPv6 literal holds colons of its own, so the brackets must decide where the host ends:
  // "[::1]:8443" gives host "::1" and port "8443".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw EHTTPClientError("Invalid host in URL: " + AURL);
    parts.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw EHTTPClientError("Invalid host in URL: " + AURL);
      portText = authority.substr(close + 2);
    }
  } else {
    // With no colon, npos makes substr take the whole authority as host. "host:" leaves portText
    // empty and so falls back to 443 below.
    const std::size_t colon = authority.rfind(':');
    parts.Host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (parts.Host.empty()) throw EHTTPClientError("No host in URL: " + AURL);
  if (portText.empty()) {
    parts.Port = "443";
  } else {
    // Parsing into an unsigned refuses a sign, the end check refuses trailing characters as in
    // "80x", and a number too big for the type comes back in ec.
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc{} || end != portText.data() + portText.size() || port == 0 || port > 65535)
      throw EHTTPClientError("Invalid port in URL: " + AURL);
    parts.Port = portText;
  }
  parts.Target = targetStart == std::string::npos ? "/" : AURL.substr(targetStart);
  if (parts.Target.front() == '?') parts.Target.insert(0, "/");
  return parts;
}

std::string PercentEncode(std::string_view AText) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(AText.size());
  for (const char c : AText) {
    // A char may be negative for bytes above 127, which isalnum must not be given and which would
    // index outside the hex table. The bytes C3 A9 become "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0x0F];
    }
  }
  return out;
}

std::string MaskQueryParameter(std::string AText, std::string_view AName) {
  const std::string key = std::string(AName) + "=";
  std::size_t at = 0;
  while ((at = AText.find(key, at)) != std::string::npos) {
    // Requires a separator in front of the name, so a longer name that merely ends in AName is
    // left alone. The test for zero keeps at - 1 inside the text.
    const bool isParameter = at > 0 && (AText[at - 1] == '?' || AText[at - 1] == '&');
    const std::size_t valueStart = at + key.size();
    if (!isParameter) {
      at = valueStart;
      continue;
    }
    // In a raw request the value can end at the blank before the HTTP version, in a URL at "&",
    // "#" or the end of the text. BuildURL percent-encodes these characters inside values, so they
    // cannot cut a value short.
    std::size_t valueEnd = AText.find_first_of("& #\r\n", valueStart);
    if (valueEnd == std::string::npos) valueEnd = AText.size();
    // A fixed mask, so not even the length of the secret shows.
    AText.replace(valueStart, valueEnd - valueStart, "********");
    // Goes on behind the eight asterisks, so a text with the parameter several times has each
    // value masked and the loop moves forward.
    at = valueStart + 8;
  }
  return AText;
}

std::string THTTPClient::BuildURL(const std::string& ARoute,
                                  const std::vector<std::string>& AParameters) {
  std::string url = ARoute;
  for (std::size_t i = 0; i < AParameters.size(); ++i) {
    url += i == 0 ? '?' : '&';
    const std::string& entry = AParameters[i];
    // The first "=" separates name from value, and later ones belong to the value: "name=a=b"
    // becomes "name=a%3Db". An entry without "=" is encoded whole.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      url += PercentEncode(entry);
    } else {
      url += PercentEncode(std::string_view(entry).substr(0, eq));
      url += '=';
      url += PercentEncode(std::string_view(entry).substr(eq + 1));
    }
  }
  return url;
}

// ---------------------------------------------------------------------------------------------
// The connection

namespace {

// Copies every byte read through it, after decryption, into a sink: the raw capture of answers.
template <class TNextLayer>
class TCapturingReader {
 public:
  using executor_type = typename TNextLayer::executor_type;

  // Holds references alone, so stream and sink must outlive the reader. In Request all three are
  // used within one pass of the loop.
  TCapturingReader(TNextLayer& ANext, std::string& ASink) : FNext(ANext), FSink(ASink) {}
  executor_type get_executor() { return FNext.get_executor(); }

  // Beast asks a synchronous stream for both forms of read_some; this one turns the error code of
  // the other into an exception.
  template <class TMutableBufferSequence>
  std::size_t read_some(const TMutableBufferSequence& ABuffers) {
    beast::error_code ec;
    const std::size_t n = read_some(ABuffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class TMutableBufferSequence>
  std::size_t read_some(const TMutableBufferSequence& ABuffers, beast::error_code& AError) {
    const std::size_t n = FNext.read_some(ABuffers, AError);
    std::size_t left = n;
    // The bytes fill the buffers in order and the last one perhaps partly. With 700 bytes in two
    // buffers of 512, the sink gets 512 and then 188.
    for (const auto b : beast::buffers_range_ref(ABuffers)) {
      if (left == 0) break;
      const std::size_t take = std::min(left, b.size());
      FSink.append(static_cast<const char*>(b.data()), take);
      left -= take;
    }
    return n;
  }

 private:
  TNextLayer& FNext;
  std::string& FSink;
};

bool IsIPAddress(const std::string& AHost) {
  beast::error_code ec;
  asio::ip::make_address(AHost, ec);
  return !ec;
}

std::string Describe(const beast::error_code& AError) {
  std::string text = AError.message();
  if (AError.category() == asio::error::get_ssl_category()) {
    // OpenSSL's own text names the failing step, e.g. "certificate verify failed".
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(AError.value())))
      text = reason;
  }
  return text;
}

// Produces the complete request as one string, so that a retry sends identical bytes and OnSent is
// given exactly what was written.
std::string SerializeRequest(http::request<http::string_body>& ARequest) {
  std::string out;
  http::request_serializer<http::string_body> serializer{ARequest};
  beast::error_code ec;
  while (!serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& ABuffers) {
      for (const auto b : beast::buffers_range_ref(ABuffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      // Tells the serializer that these bytes are done; without it next() would offer the same
      // buffers again and the loop would not end.
      serializer.consume(beast::buffer_bytes(ABuffers));
    });
    if (ec) throw EHTTPClientError("Cannot write request: " + ec.message());
  }
  return out;
}

// The TLS settings live in the context, which every new connection copies when it is made.
ssl::context MakeClientContext(const std::filesystem::path& ATrustedFile) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* ctx = context.native_handle();
  // Minimum and maximum are equal, which pins the version. The cipher list below governs TLS 1.2
  // and older, so a later version would not be bound by it.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, "AES128-GCM-SHA256") != 1)
    throw EHTTPClientError("The TLS library offers no AES128-GCM-SHA256 cipher");
  context.set_default_verify_paths();
  // The file adds to the system's store loaded above. A file that cannot be loaded stops the
  // connection instead of being passed over.
  if (!ATrustedFile.empty()) {
    beast::error_code ec;
    context.load_verify_file(ATrustedFile.string(), ec);
    if (ec)
      throw EHTTPClientError("Cannot load trusted certificates from " + ATrustedFile.string() +
                             ": " + Describe(ec));
  }
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

// One TCP and TLS connection to one host and port. The constructor only prepares it; Open must
// succeed before it is used, and Disconnect calls Close before destroying it.
struct THTTPClient::TConnection {
  TConnection(const std::filesystem::path& ATrustedFile, const TURLParts& AParts)
      : Context(MakeClientContext(ATrustedFile)),
        Stream(IO, Context),
        Host(AParts.Host),
        Port(AParts.Port) {
    // Host name (or address) checked by OpenSSL as part of the chain verification.
    X509_VERIFY_PARAM* param = SSL_get0_param(Stream.native_handle());
    // An address is compared with the address entries of the certificate, a name with its host
    // names. The name is also sent in the handshake so that a server with several certificates can
    // pick one; that extension does not take addresses.
    if (IsIPAddress(Host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, Host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, Host.c_str(), 0);
      // The macro SSL_set_tlsext_host_name hides a C cast; this is the call it stands for.
      SSL_ctrl(Stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(Host.c_str()));
    }
  }

  void Open() {
    const std::string where = Host + ":" + Port;
    beast::error_code ec;
    tcp::resolver resolver(IO);
    const auto endpoints = resolver.resolve(Host, Port, ec);
    if (ec) throw EHTTPClientError("Cannot resolve " + where + ": " + Describe(ec));
    // Tries the resolved addresses in turn until one accepts, so ec reports a failure only when
    // none did.
    asio::connect(Stream.next_layer(), endpoints, ec);
    if (ec) throw EHTTPClientError("Cannot connect to " + where + ": " + Describe(ec));
    Stream.handshake(ssl::stream_base::client, ec);
    if (ec) {
      std::string text = "TLS handshake with " + where + " failed: " + Describe(ec);
      // The handshake error says merely that verification failed; the verify result adds the
      // cause, such as an expired or self-signed certificate.
      const long verify = SSL_get_verify_result(Stream.native_handle());
      if (verify != X509_V_OK)
        text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      throw EHTTPClientError(text);
    }
  }

  // False when the server has closed its end (or sent anything unasked) since the last answer:
  // a kept-alive connection must then be opened anew before it is used again.
  bool Usable() {
    tcp::socket& socket = Stream.next_layer();
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return false;
    char byte = 0;
    // Looks without taking: only "nothing to read yet" means the connection is still idle.
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    // Must be noted before the next call overwrites ec. A waiting byte, an end of file or an error
    // all count as not idle; then blocking mode is restored for the reads and writes in Request.
    const bool idle = ec == asio::error::would_block;
    socket.non_blocking(false, ec);
    return idle && !ec;
  }

  // Sends close_notify and gives the server a moment to answer it; never blocks for long.
  void Close() {
    beast::error_code ec;
    if (Stream.next_layer().is_open()) {
      // Started asynchronously because a blocking shutdown could wait for the server without
      // limit; run_for caps the wait at 500 ms. The restart is needed since a context that ran out
      // of work stays stopped.
      Stream.async_shutdown([](const beast::error_code&) {});
      IO.restart();
      IO.run_for(std::chrono::milliseconds(500));
      Stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      Stream.next_layer().close(ec);
      // Lets an unanswered shutdown finish as cancelled before the stream goes away.
      IO.restart();
      IO.poll();
    }
  }

  // Members are built in this order and destroyed in reverse: the stream refers to IO and Context,
  // so both must come before it.
  asio::io_context IO;
  ssl::context Context;
  ssl::stream<tcp::socket> Stream;
  // Keeps bytes read beyond the end of one answer for the next read, which is why it belongs to
  // the connection and not to a single request.
  beast::flat_buffer Buffer;
  std::string Host;
  std::string Port;
};

THTTPClient::THTTPClient() = default;

THTTPClient::~THTTPClient() { Disconnect(); }

// Tells that a connection object is held; whether the server still keeps its end open is found out
// by Usable at the next request.
bool THTTPClient::Connected() const { return FConnection != nullptr; }

void THTTPClient::Disconnect() {
  if (FConnection) FConnection->Close();
  FConnection.reset();
}

void THTTPClient::SetTrustedCertificateFile(const std::filesystem::path& AFile) {
  FTrustedFile = AFile;
  // The trusted file is read when a connection is built, so the open one is dropped to make the
  // new setting count.
  Disconnect();
}

bool THTTPClient::EnsureConnected(const TURLParts& AParts) {
  if (FConnection && (FConnection->Host != AParts.Host || FConnection->Port != AParts.Port ||
                      !FConnection->Usable()))
    Disconnect();
  if (FConnection) return true;
  // Kept in a local until Open returns: if it throws, FConnection stays empty and the next request
  // starts afresh.
  auto connection = std::make_unique<TConnection>(FTrustedFile, AParts);
  connection->Open();
  FConnection = std::move(connection);
  return false;
}

std::string THTTPClient::Request(const std::string& AMethod, const std::string& AURL,
                                 const std::string* ABody) {
  const TURLParts parts = ParseHTTPSURL(AURL);

  http::request<http::string_body> request{http::string_to_verb(AMethod), parts.Target, 11};
  const bool defaultPort = parts.Port == "443";
  // Puts back the brackets that ParseHTTPSURL removed. Host "::1" with port 8443 is sent as
  // "[::1]:8443", while port 443 is left out.
  const std::string host =
      parts.Host.find(':') != std::string::npos ? "[" + parts.Host + "]" : parts.Host;
  request.set(http::field::host, defaultPort ? host : host + ":" + parts.Port);
  request.set(http::field::user_agent, UserAgent);
  request.set(http::field::connection, "keep-alive");
  request.set(http::field::content_type, "application/json; charset=utf-8");
  request.set(http::field::accept, "*/*");
  if (!Token.empty()) request.set(ApiKey::APIToken, Token);
  if (!FCookies.empty()) {
    std::string cookie;
    for (const auto& [name, value] : FCookies)
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    request.set(http::field::cookie, cookie);
  }
  if (ABody) request.body() = *ABody;
  // Derives Content-Length from the body, so it must follow the body assignment and precede
  // serialization.
  request.prepare_payload();
  const std::string wire = SerializeRequest(request);

  // A kept-alive connection can be closed by the server at the very moment it is reused. A GET
  // that then fails before any answer arrived was never served, so it is sent once more on a
  // new connection; a POST is not, as it might have been.
  const bool mayRetry = AMethod == "GET" || AMethod == "HEAD";
  std::optional<http::response_parser<http::string_body>> parser;
  for (int attempt = 1;; ++attempt) {
    const bool reused = EnsureConnected(parts);
    TConnection& c = *FConnection;
    const std::string where = c.Host + ":" + c.Port;
    // A failure on a brand-new connection is not the race described above, so it is reported at
    // once.
    const bool retry = reused && mayRetry && attempt == 1;

    beast::error_code ec;
    asio::write(c.Stream, asio::buffer(wire), ec);
    // Called before the error check, so a failed sending is shown too and a retried request
    // appears twice.
    if (OnSent) OnSent(wire);
    if (ec) {
      Disconnect();
      if (retry) continue;
      throw EHTTPClientError("Cannot send to " + where + ": " + Describe(ec));
    }

    std::string received;
    // A parser serves a single message, so each attempt gets a new one.
    parser.emplace();
    parser->body_limit(boost::none);  // image archives can be large
    // An answer to HEAD may state a length without sending a body; the read would otherwise wait
    // for bytes that do not come.
    if (AMethod == "HEAD") parser->skip(true);
    TCapturingReader<ssl::stream<tcp::socket>> reader(c.Stream, received);
    http::read(reader, c.Buffer, *parser, ec);
    if (OnReceived && !received.empty()) OnReceived(received);
    if (ec) {
      Disconnect();
      // One received byte is enough to rule out the retry, since the server has then begun to
      // answer.
      if (retry && received.empty()) continue;
      throw EHTTPClientError("Cannot read the answer from " + where + ": " + Describe(ec));
    }
    break;
  }

  auto response = parser->release();
  const auto [cookiesBegin, cookiesEnd] = response.equal_range(http::field::set_cookie);
  for (auto field = cookiesBegin; field != cookiesEnd; ++field) {
    const std::string text(field->value());
    // "sid=abc; Path=/" is stored as name "sid" and value "abc"; what follows the first semicolon
    // is dropped.
    const std::string pair = text.substr(0, text.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = pair.substr(0, eq);
    // Removes an older value first, so a name stands once in the Cookie header and the latest
    // value wins.
    std::erase_if(FCookies, [&](const auto& ACookie) { return ACookie.first == name; });
    FCookies.emplace_back(name, pair.substr(eq + 1));
  }
  if (!response.keep_alive()) Disconnect();

  const int status = static_cast<int>(response.result_int());
  if (status >= 400) throw EHTTPProtocolError(status, std::string(response.reason()));
  return std::move(response.body());
}

std::optional<nlohmann::ordered_json> THTTPClient::GetJSON(const std::string& AURL) {
  const std::string text = Request("GET", AURL, nullptr);
  if (text.empty()) return std::nullopt;
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Tells invalid text from the valid JSON value null, which is returned as a value that holds
  // null.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string THTTPClient::GetStream(const std::string& AURL) {
  return Request("GET", AURL, nullptr);
}

void THTTPClient::PostJSON(const std::string& AURL, const nlohmann::ordered_json& AJSON) {
  // dump() writes UTF-8; a string that is not valid UTF-8 is replaced rather than refused.
  const std::string body =
      AJSON.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  Request("POST", AURL, &body);
}

}  // namespace ovix
