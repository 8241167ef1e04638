/*
 * Runs a server inside the test process and gives tests two ways to talk to it: a Beast client
 * that turns asynchronous operations into bounded blocking calls, and curl in a process of its
 * own. StartServer generates data, certificate and INI file in the test's folder, points the
 * process-wide configuration at that file and only then builds and starts the manager. The port
 * the listener got is kept in FPort, which Get, Post and Login use to reach it. Server timers come
 * from the manual factory and fire only when a test calls Fire. StopServer must run before the
 * folder is removed, and the destructor keeps that order.
 */
#include "E2EFixture.h"

#include <openssl/rand.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ApiManager.h"
#include "Configuration.h"
#include "TestCertificate.h"
#include "TestProgram.h"
#include "Text.h"

namespace ovix {

namespace e2e {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Bytes outside letters, digits and "-_.~" become "%" plus two hex digits, high half first: a
// space (0x20) gives "%20". The loop takes unsigned char because a negative value would be invalid
// for isalnum and would index kHex out of range.
std::string EncodeQuery(const TParamList& params) {
  auto encode = [](const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  };
  std::string query;
  for (const auto& param : params) {
    if (!query.empty()) query += '&';
    query += encode(param.Name) + "=" + encode(param.Value);
  }
  return query;
}

// The first match wins when a header repeats. A missing header and one with an empty value both
// give "".
std::string TAnswer::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers)
    if (SameText(n, name)) return v;
  return {};
}

// ---- Client ----

class TClient::TImpl {
 public:
  TImpl(unsigned short port, const TClientTLS& tls)
      : Port(port), Context(ssl::context::tls_client) {
    SSL_CTX* native = Context.native_handle();
    SSL_CTX_set_min_proto_version(native, tls.MinVersion);
    SSL_CTX_set_max_proto_version(native, tls.MaxVersion);
    // Old protocol versions need the lowest security level to be offered at all.
    if (tls.MinVersion < 0x0303) SSL_CTX_set_security_level(native, 0);
    // This list governs TLS 1.2 and older; OpenSSL keeps the TLS 1.3 suites in a separate setting,
    // so Ciphers does not narrow a TLS 1.3 connection.
    SSL_CTX_set_cipher_list(native, tls.Ciphers.c_str());
    // The handshake succeeds whatever certificate the server presents, so a successful Open proves
    // nothing about the certificate.
    Context.set_verify_mode(ssl::verify_none);
    // The stream copies the context's settings when it is made, so it comes last.
    Stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(IO, Context);
  }

  // Runs one async operation on the private io_context, bounded by the timeout.
  template <class Start>
  beast::error_code Run(std::chrono::milliseconds timeout, Start start) {
    // Starts as an error, so an operation whose handler never ran cannot pass for a success.
    beast::error_code result = net::error::would_block;
    // The deadline covers operations started after this call, so it has to be set before start.
    // When it passes, the operation ends with beast::error::timeout and the socket is closed.
    beast::get_lowest_layer(*Stream).expires_after(timeout);
    // The handler takes and drops further arguments, so the same Run serves connect and handshake
    // as well as reads and writes, which also report a byte count.
    start([&](beast::error_code ec, auto&&...) { result = ec; });
    // run() leaves the io_context stopped once it is out of work; without restart the next
    // operation's run() would return at once.
    IO.restart();
    IO.run();
    return result;
  }

  unsigned short Port;
  // Members are destroyed in reverse order, so Stream, which works on IO, must stay declared after
  // it.
  net::io_context IO;
  ssl::context Context;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> Stream;
  // Holds bytes read beyond the current answer for the next Send, so it has to live as long as the
  // connection.
  beast::flat_buffer Buffer;
};

TClient::TClient(unsigned short port, TClientTLS tls) : FImpl(std::make_unique<TImpl>(port, tls)) {}

// Closes the socket without a TLS shutdown exchange, and ignores errors because a destructor has
// nobody to report them to.
TClient::~TClient() {
  beast::error_code ignored;
  beast::get_lowest_layer(*FImpl->Stream).socket().close(ignored);
}

// Connect and handshake each get the full Timeout, so with the default 10 seconds Open can take
// about 20.
bool TClient::Open() {
  auto& impl = *FImpl;
  const net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), impl.Port);
  beast::error_code ec;
  // Normally async_connect opens the socket itself. Binding an address or sizing the buffer needs
  // an open socket earlier, hence the manual open; port 0 in the bind lets the system pick the
  // local port.
  if (!SourceAddress.empty() || ReceiveBufferBytes > 0) {
    auto& socket = beast::get_lowest_layer(*impl.Stream).socket();
    socket.open(net::ip::tcp::v4(), ec);
    if (!ec && !SourceAddress.empty()) socket.bind({net::ip::make_address(SourceAddress), 0}, ec);
    if (!ec && ReceiveBufferBytes > 0)
      socket.set_option(net::socket_base::receive_buffer_size(ReceiveBufferBytes), ec);
    if (ec) {
      FError = ec.message();
      return false;
    }
  }
  ec = impl.Run(Timeout, [&](auto handler) {
    beast::get_lowest_layer(*impl.Stream).async_connect(endpoint, handler);
  });
  if (!ec)
    ec = impl.Run(Timeout, [&](auto handler) {
      impl.Stream->async_handshake(ssl::stream_base::client, handler);
    });
  FError = ec ? ec.message() : "";
  return !ec;
}

TAnswer TClient::Send(const std::string& method, const std::string& target,
                      const THeaderList& headers, const std::string& body,
                      const std::string& contentType) {
  auto& impl = *FImpl;
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::user_agent, "e2e-test");
  // set replaces an earlier field of the same name, so callers can override Host and User-Agent,
  // and of a repeated name only the last value is sent.
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!contentType.empty()) request.set(http::field::content_type, contentType);
  if (!body.empty() || method == "POST") request.body() = body;
  // Derives Content-Length from the body, so it must follow the body assignment. A POST with an
  // empty body still sends a length of 0.
  request.prepare_payload();

  TAnswer answer;
  beast::error_code ec =
      impl.Run(Timeout, [&](auto handler) { http::async_write(*impl.Stream, request, handler); });
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit to 64 MiB (67,108,864 bytes); a longer body ends the read with an
  // error.
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a Content-Length but carries no body; without skip the read
  // would wait for those bytes until the timeout.
  if (method == "HEAD") parser.skip(true);
  const auto takeHead = [&] {
    const auto& response = parser.get();
    answer.Status = static_cast<int>(response.result_int());
    answer.Reason = std::string(response.reason());
    for (const auto& field : response)
      answer.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  };
  // Reads in two steps with the same parser and buffer, so body bytes that came along with the
  // head are not lost. The time spent in AfterHead does not count against Timeout, because the
  // second Run sets a new deadline.
  if (!ec && AfterHead) {
    ec = impl.Run(Timeout, [&](auto handler) {
      http::async_read_header(*impl.Stream, impl.Buffer, parser, handler);
    });
    if (ec) {
      answer.Error = ec.message();
      return answer;
    }
    takeHead();
    AfterHead(answer);
    // An answer without a body is complete after its head, and then there is nothing left to read.
    if (!parser.is_done())
      ec = impl.Run(Timeout, [&](auto handler) {
        http::async_read(*impl.Stream, impl.Buffer, parser, handler);
      });
    answer.Body = parser.get().body();
    if (ec) answer.Error = ec.message();
    return answer;
  }
  if (!ec)
    ec = impl.Run(Timeout, [&](auto handler) {
      http::async_read(*impl.Stream, impl.Buffer, parser, handler);
    });
  // Unlike the AfterHead path, a failure here drops a partly received answer: Status stays 0 and
  // only Error is set.
  if (ec) {
    answer.Error = ec.message();
    return answer;
  }
  takeHead();
  answer.Body = parser.get().body();
  return answer;
}

// Tries to read one byte. Data or a timeout means still open; any other error counts as closed. An
// open, silent connection costs the full Timeout, and since the read bypasses Buffer and the
// timeout closes the socket, do not Send on this client afterwards.
bool TClient::ClosedByServer() {
  auto& impl = *FImpl;
  char byte = 0;
  const beast::error_code ec = impl.Run(
      Timeout, [&](auto handler) { impl.Stream->async_read_some(net::buffer(&byte, 1), handler); });
  return ec && ec != beast::error::timeout;
}

// ---- curl ----

TCurlResult RunCurl(const std::vector<std::string>& arguments) {
  // The time limit makes curl give up after 20 seconds, so a silent server cannot hang the test.
  std::string command =
      "curl -s -k --max-time 20 --tlsv1.2 --tls-max 1.2 --ciphers AES128-GCM-SHA256";
  for (const auto& argument : arguments) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  TCurlResult result;
  result.Output = RunCommand(command, result.ExitCode);
  return result;
}

// ---- Timers ----

class TManualTimerFactory::TManualTimer : public TTimer {
 public:
  // Registers itself with the factory and unregisters on destruction, so the factory must outlive
  // its timers.
  explicit TManualTimer(TManualTimerFactory& AOwner) : FOwner(AOwner) {
    FOwner.FTimers.push_back(this);
  }
  ~TManualTimer() override { std::erase(FOwner.FTimers, this); }
  void SetInterval(int AMilliseconds) override { FInterval = AMilliseconds; }
  int Interval() const override { return FInterval; }
  void SetEnabled(bool AEnabled) override { FEnabled = AEnabled; }
  bool Enabled() const override { return FEnabled; }
  void Trigger() { Fire(); }

 private:
  TManualTimerFactory& FOwner;
  // A timer that never got an interval answers to Fire(1000) once it is enabled.
  int FInterval = 1000;
  bool FEnabled = false;
};

std::unique_ptr<TTimer> TManualTimerFactory::CreateTimer() {
  return std::make_unique<TManualTimer>(*this);
}

// The interval must match exactly: Fire(1000) leaves a 30000 timer alone. A timer that a handler
// enables during the call waits for the next Fire.
int TManualTimerFactory::Fire(int AIntervalMilliseconds) {
  // A handler may change the timers, so pick them first.
  std::vector<TManualTimer*> due;
  for (auto* timer : FTimers)
    if (timer->Enabled() && timer->Interval() == AIntervalMilliseconds) due.push_back(timer);
  for (auto* timer : due) timer->Trigger();
  return static_cast<int>(due.size());
}

bool TManualTimerFactory::Enabled(int AIntervalMilliseconds) const {
  for (const auto* timer : FTimers)
    if (timer->Enabled() && timer->Interval() == AIntervalMilliseconds) return true;
  return false;
}

// ---- Server ----

ovix::sample::TSampleOptions TServerOptions::SmallSample() {
  // Gives 2 patients x 1 treatment x 1 slide x 2 wells = 4 wells. StartServer generates the
  // installation anew each time, so larger numbers slow down every test that uses them.
  ovix::sample::TSampleOptions options;
  options.Patients = 2;
  options.TreatmentsPerPatient = 1;
  options.SlidesPerTreatment = 1;
  options.WellsPerSlide = 2;
  options.Runs = 2;
  options.FocalPlanes = 1;
  options.PictureWidth = 32;
  options.PictureHeight = 32;
  return options;
}

namespace {

std::string RandomText(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string text(length, 'x');
  std::vector<unsigned char> bytes(length);
  if (RAND_bytes(bytes.data(), static_cast<int>(length)) != 1)
    throw std::runtime_error("no random bytes");
  // sizeof counts the closing NUL, so the divisor is 57, the number of usable characters. Byte 200
  // gives 200 % 57 = 29, which is 'E'. With letters and digits only, the text can stand in an INI
  // line as it is.
  for (std::size_t i = 0; i < length; ++i) text[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return text;
}

// Takes both line endings: "a\r\nb\n" gives "a" and "b", with no empty line for the final newline.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Counts lines, not occurrences: a line holding the text twice adds 1.
int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int count = 0;
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

TE2ETest::TE2ETest() : FFolder(MakeTempFolder("e2e")), FPassword(RandomText(12)) {}

TE2ETest::~TE2ETest() {
  StopServer();
  TConfiguration::SetIniFileName("");
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(FFolder, ec);
}

// A failed ASSERT leaves only this function, not the test body that called it, so a test that goes
// on may find no running server behind Manager() and Port().
void TE2ETest::StartServer(const TServerOptions& options) {
  ovix::sample::TSampleOptions sample = options.Sample;
  // With EmptyDataFolder the generated files go to "staging", while the INI file still names
  // "data", which is created empty below.
  sample.OutputFolder = (FFolder / (options.EmptyDataFolder ? "staging" : "data")).string();
  sample.WebUserNames = {FUserName};
  for (const std::string& name : options.MoreWebUserNames) sample.WebUserNames.push_back(name);
  sample.Password = FPassword;
  sample.Overwrite = true;  // a test may start a second server in its folder
  std::string error;
  ASSERT_TRUE(ovix::sample::GenerateInstallation(sample, FInstallation, error)) << error;
  std::filesystem::create_directories(DataFolder());

  const std::string passPhrase = RandomText(8);
  const TTestCertificate certificate = MakeTestCertificate(FFolder, "server", passPhrase);
  FCertificateFile = certificate.CertificateFile;

  // Order matters at the end of the file: ExtraConnectionSettings has to follow the [Connection]
  // keys directly, and ExtraIni comes last because it opens sections of its own.
  std::ofstream ini(FFolder / "OvixPublicAPI.ini");
  ini << "[Certificate]\n"
      << "CertificateFile=" << certificate.CertificateFile << "\n"
      << "KeyFile=" << certificate.KeyFile << "\n"
      << "IntermediateCertificateFile=\n"
      << "SelfSignedKeyPassword=" << passPhrase << "\n"
      << "[Log]\n"
      << "LogFile=" << (FFolder / "general.log").string() << "\n"
      << "AuditLogFiles=" << (FFolder / "audit").string() << "\n"
      << "LogLevel=" << options.LogLevel << "\n"
      << "LogRequestValues=" << (options.LogRequestValues ? 1 : 0) << "\n"
      << "AuditRequired=" << (options.AuditRequired ? 1 : 0) << "\n"
      << "[Database]\n"
      << "Path=" << DataFolder().string() << "\n"
      << "BusyTimeout_ms=" << options.BusyTimeout_ms << "\n"
      << "RetryAttempts=" << options.RetryAttempts << "\n"
      << "[Connection]\n"
      << "Port=0\n"
      << "MaxConnections=" << options.MaxConnections << "\n"
      << "TokenExpirationTime_min=" << options.TokenExpirationTime_min << "\n"
      << "RequestsPerSecond=" << options.RequestsPerSecond << "\n"
      << options.ExtraConnectionSettings << options.ExtraIni;
  // Closing flushes the text to disk before the server reads the file.
  ini.close();
  TConfiguration::SetIniFileName((FFolder / "OvixPublicAPI.ini").string());

  FManager = std::make_unique<TAPIManager>(FTimers);
  FManager->Listener().BindAddress = "127.0.0.1";
  // Runs after BindAddress is set, so the callback can still replace it.
  if (options.BeforeStart) options.BeforeStart(*FManager);
  ASSERT_TRUE(FManager->Start());
  // The INI file asks for port 0, so the system chooses one, and the number is known only after
  // Start.
  FPort = FManager->Listener().LocalPort();
  ASSERT_NE(FPort, 0);
}

void TE2ETest::StopServer() {
  // Makes a repeated call harmless, such as the destructor's after a test has already stopped the
  // server.
  if (!FManager) return;
  FManager->Stop();
  FManager.reset();  // frees the database set, the configuration and the general log
}

// A refused connection comes back as Status 0 with Error set, not as an exception. Only params are
// encoded; path goes out as given.
TAnswer TE2ETest::Get(const std::string& path, const TParamList& params, const std::string& token) {
  TClient client(FPort);
  if (!client.Open()) return TAnswer{0, {}, {}, {}, client.Error()};
  THeaderList headers;
  if (!token.empty()) headers.emplace_back("API-token", token);
  const std::string query = EncodeQuery(params);
  return client.Send("GET", query.empty() ? path : path + "?" + query, headers);
}

TAnswer TE2ETest::Post(const std::string& path, const std::string& body, const std::string& token) {
  TClient client(FPort);
  if (!client.Open()) return TAnswer{0, {}, {}, {}, client.Error()};
  THeaderList headers;
  if (!token.empty()) headers.emplace_back("API-token", token);
  return client.Send("POST", path, headers, body, "application/json");
}

std::string TE2ETest::Login() { return Login(FUserName, FPassword); }

// Returns "" for anything but a 200 with a JSON object that has a Token, including no answer at
// all. The false argument makes parse return a discarded value on bad JSON instead of throwing,
// and is_object then rejects it.
std::string TE2ETest::Login(const std::string& user, const std::string& password) {
  const TAnswer answer = Get("/LOGIN", {{"username", user}, {"password", password}});
  if (answer.Status != 200) return {};
  const auto json = nlohmann::json::parse(answer.Body, nullptr, false);
  if (!json.is_object() || !json.contains("Token")) return {};
  return json["Token"].get<std::string>();
}

std::string TE2ETest::LogText() const { return ReadFile(FFolder / "general.log"); }
std::vector<std::string> TE2ETest::LogLines() const { return SplitLines(LogText()); }

// Lines keep their order within a file, but the files come in no particular order, so do not rely
// on order across files. A missing audit folder gives an empty list.
std::vector<std::string> TE2ETest::AuditLines() const {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(FFolder / "audit")) return lines;
  for (const auto& entry : std::filesystem::directory_iterator(FFolder / "audit"))
    if (entry.is_regular_file())  // the audit events have a folder of their own inside
      for (auto& line : SplitLines(ReadFile(entry.path()))) lines.push_back(line);
  return lines;
}

}  // namespace e2e

}  // namespace ovix
