/*
 * Gives the transport tests throwaway certificates and a TLS client whose asynchronous steps look
 * synchronous. Certificates are written as PEM files, and an issuer's files are read back to sign
 * the next certificate, so a CA must be made before the certificates it signs. The client sends
 * each network step through one helper that sets a time limit and runs the event loop until the
 * step is done. It has to connect and shake hands before it sends or receives. A separate function
 * runs curl as a second, independent client.
 */
#include "Testtls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;

namespace {

// The freeing function is a template argument, so the deleter has no state and the owning pointer
// stays as small as a plain one.
template <typename T, void (*F)(T*)>
struct TFree {
  void operator()(T* p) const { F(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

TKey ReadKey(const std::string& file, const std::string& pass) {
  FILE* f = std::fopen(file.c_str(), "r");
  Check(f != nullptr, "open key");
  // With no callback, OpenSSL takes the last argument as the pass phrase itself, ending at a zero
  // byte. It is not used for an unencrypted key.
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(pass.c_str()));
  // Closed before the check, so a key that cannot be read does not leave the file open when Check
  // throws.
  std::fclose(f);
  Check(key != nullptr, "read key");
  return TKey(key);
}

TCert ReadCert(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  Check(f != nullptr, "open cert");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  Check(cert != nullptr, "read cert");
  return TCert(cert);
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some extensions are built from the issuer and subject, so both are set before the value is
  // parsed. A self-signed certificate is passed as its own issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

}  // namespace

TTestCertificate MakeTestCertificate(const fs::path& dir, const std::string& name,
                                     const std::string& passPhrase, bool isCA,
                                     const TTestCertificate* issuer,
                                     const std::string& issuerPassPhrase) {
  TKey key(EVP_RSA_gen(2048));
  Check(key != nullptr, "generate key");
  TCert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Shared by all calls in the process, so two certificates from the same issuer do not get the
  // same serial number.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past tolerates small clock differences. The certificate ends 30 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = isCA ? "Test CA " + name : "localhost";
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);

  TKey issuerKey;
  TCert issuerCert;
  if (issuer) {
    issuerKey = ReadKey(issuer->KeyFile, issuerPassPhrase);
    issuerCert = ReadCert(issuer->CertificateFile);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), subject);
  }
  X509* signer = issuer ? issuerCert.get() : cert.get();
  AddExtension(cert.get(), signer, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "CA:FALSE");
  if (!isCA) AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Signing comes last because the signature covers everything set above; a later change would
  // make it invalid. X509_sign returns the signature's length, or 0 on failure.
  Check(X509_sign(cert.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "sign");

  TTestCertificate out{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
  FILE* f = std::fopen(out.CertificateFile.c_str(), "w");
  Check(f && PEM_write_X509(f, cert.get()) == 1, "write cert");
  std::fclose(f);
  f = std::fopen(out.KeyFile.c_str(), "w");
  Check(f != nullptr, "open key file");
  // An empty pass phrase writes the key unencrypted; any other encrypts it with AES-256. ReadKey
  // needs the same pass phrase to use this certificate as an issuer.
  const bool wrote =
      passPhrase.empty()
          ? PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1
          : PEM_write_PrivateKey(f, key.get(), EVP_aes_256_cbc(),
                                 reinterpret_cast<const unsigned char*>(passPhrase.data()),
                                 static_cast<int>(passPhrase.size()), nullptr, nullptr) == 1;
  std::fclose(f);
  Check(wrote, "write key");
  return out;
}

TTempDir::TTempDir() {
  std::random_device rd;
  // The process number and a random number keep tests running at the same time out of each other's
  // folders.
  FPath = fs::temp_directory_path() /
          ("ovix-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(FPath);
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The overload with an error code is used so that a failed removal does not throw from the
  // destructor.
  fs::remove_all(FPath, ec);
}

// ---------------------------------------------------------------------------------------------

namespace {
// Applies to each step on its own, not to a whole exchange.
constexpr auto kStepLimit = std::chrono::seconds(20);

ssl::context MakeClientContext(const TClientTLS& tls) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, tls.MinVersion);
  SSL_CTX_set_max_proto_version(native, tls.MaxVersion);
  // OpenSSL keeps the TLS 1.3 suites apart from the older ciphers, so the highest allowed version
  // decides which list Ciphers goes into.
  if (tls.MaxVersion >= TLS1_3_VERSION) {
    SSL_CTX_set_ciphersuites(native, tls.Ciphers.c_str());
  } else if (SSL_CTX_set_cipher_list(native, tls.Ciphers.c_str()) != 1) {
    throw std::runtime_error("client cipher list " + tls.Ciphers);
  }
  // The test certificates lead to no authority the system knows, so the client accepts whatever
  // the server shows.
  context.set_verify_mode(ssl::verify_none);
  return context;
}
}  // namespace

TTestClient::TTestClient(TClientTLS tls)
    : FContext(MakeClientContext(tls)), FStream(FIoc, FContext) {}

// Starts one operation and returns its error code once the loop has nothing left to do. The
// handler writes to a local variable, which works because run() returns only after the handler has
// been called. The time limit must be set before the operation starts.
template <typename Start>
beast::error_code TTestClient::RunOp(Start start) {
  beast::error_code result = asio::error::would_block;
  beast::get_lowest_layer(FStream).expires_after(kStepLimit);
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  // Once run() has finished its work the context counts as stopped. Without the restart, the
  // second step would return at once with would_block.
  FIoc.restart();
  FIoc.run();
  return result;
}

beast::error_code TTestClient::Connect(unsigned short port) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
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
  // Sets Content-Length from the body, so the server knows where the request ends.
  req.prepare_payload();
  return RunOp([&](auto done) { http::async_write(FStream, req, done); });
}

beast::error_code TTestClient::Receive(TResponse& response, bool headOnly) {
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may state a length but has no body. Without this the parser would wait for one
  // until the time limit.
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
  // An error code counts as true when it holds an error, so a failed send or receive gives
  // nullopt.
  if (Send(std::move(req))) return std::nullopt;
  TResponse response;
  if (Receive(response, method == http::verb::head)) return std::nullopt;
  return response;
}

// Throws away what arrives and returns the error that ended the reading. A server that stays open
// but silent ends it too, with a timeout, so callers must look at the code to tell the two apart.
beast::error_code TTestClient::ReadUntilClosed() {
  char byte;
  while (true) {
    const beast::error_code ec =
        RunOp([&](auto done) { FStream.async_read_some(asio::buffer(&byte, 1), done); });
    if (ec) return ec;
  }
}

void TTestClient::Shutdown() {
  // The result is dropped because the peer may already have closed the connection; the socket is
  // closed either way.
  RunOp([&](auto done) { FStream.async_shutdown(done); });
  beast::error_code ignored;
  beast::get_lowest_layer(FStream).socket().close(ignored);
}

int TTestClient::PeerChainLength() {
  // On the client side this chain includes the server's own certificate. It belongs to the
  // connection and must not be freed.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(FStream.native_handle());
  return chain ? sk_X509_num(chain) : 0;
}

std::string RunCurl(unsigned short port, const std::string& args) {
  std::string expanded = args;
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // Replaces every "{base}", which is six characters long. The inserted text does not contain the
  // placeholder, so the loop ends.
  for (size_t at; (at = expanded.find("{base}")) != std::string::npos;)
    expanded.replace(at, 6, base);
  // The version is held at TLS 1.2 because the named cipher belongs to it. The arguments pass
  // through the shell, so quoting is up to the caller.
  const std::string command =
      "curl -sk --max-time 20 --tlsv1.2 --tls-max 1.2 --ciphers AES128-GCM-SHA256 " + expanded;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  // Only standard output is collected, and curl's exit code is not passed on, so a failed request
  // usually shows as empty text.
  return out;
}
