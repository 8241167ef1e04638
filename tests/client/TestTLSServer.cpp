/*
 * Gives TLS tests throwaway certificates, temp folders and an HTTPS server on loopback.
 * Certificates travel as PEM text: MakeCertificate signs with an issuer made earlier or with the
 * new key itself, and the result can go into the server's options or, through WriteFile, to disk.
 * The server runs one accept thread plus one thread per connection; these append to the recorded
 * requests and overwrite the negotiated cipher and version under one lock, which the getters take
 * too. Teardown has a fixed order: raise the stop flag, wake and join the accept thread, cut the
 * open connections, then join their threads.
 */
#include "TestTLSServer.h"

#include <sys/socket.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace clienttest {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* KeyFromPEM(const std::string& pem) {
  // The BIO reads straight from pem without copying it. It is freed before the check, which may
  // throw; the caller owns the returned key.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(key != nullptr, "read key");
  return key;
}

X509* CertFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(cert != nullptr, "read certificate");
  return cert;
}

// Consumes the BIO: the text is copied out first, because data points into memory that BIO_free
// releases.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the local extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TTestCertificate MakeCertificate(const std::string& commonName, const std::string& altNames,
                                 const TTestCertificate* issuer, bool isCA) {
  // RSA, because the client's one cipher uses RSA key exchange.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  Check(key != nullptr, "key");
  X509* cert = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  static std::atomic<long> serial{1};
  // The counter fills the last three digits for the first 999 certificates of a run, so their
  // serials differ; the random part makes clashes between runs unlikely. A draw of 123456789
  // leaves 56789, and with counter 1 the serial is 56789001.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + std::random_device{}() % 100000 * 1000);
  // Valid from an hour ago, which tolerates a slightly slow clock, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);

  // Without an issuer the certificate is self-signed: issuerCert and issuerKey then alias cert and
  // key, which is why they are freed separately only when an issuer was parsed.
  X509* issuerCert = issuer ? CertFromPEM(issuer->CertPEM) : cert;
  EVP_PKEY* issuerKey = issuer ? KeyFromPEM(issuer->KeyPEM) : key;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (isCA) {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuerCert, NID_basic_constraints, "CA:FALSE");
  }
  if (!altNames.empty()) AddExtension(cert, issuerCert, NID_subject_alt_name, altNames);
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign");

  TTestCertificate result;
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  result.CertPEM = BioText(certBio);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  result.KeyPEM = BioText(keyBio);

  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

std::string EncryptedKeyPEM(const TTestCertificate& certificate, const std::string& passPhrase) {
  EVP_PKEY* key = KeyFromPEM(certificate.KeyPEM);
  BIO* bio = BIO_new(BIO_s_mem());
  // The outcome is kept in ok so that key and BIO are both released before Check can throw.
  const bool ok = PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passPhrase.data(),
                                                static_cast<int>(passPhrase.size()), nullptr, nullptr) == 1;
  EVP_PKEY_free(key);
  const std::string text = BioText(bio);
  Check(ok, "encrypt key");
  return text;
}

std::filesystem::path WriteFile(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const auto path = dir / name;
  // Replaces a file of the same name. The folder has to exist already, as none is made here.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

TTempDir::TTempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("ovix-client-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    // False means the name was taken, so true proves that this object made the folder and may
    // delete it later. A clash draws two new numbers, up to 100 attempts.
    if (std::filesystem::create_directory(candidate)) {
      FPath = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temp folder");
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload does not throw on a failed removal; an exception leaving a destructor
  // would end the process.
  std::filesystem::remove_all(FPath, ec);
}

// ---------------------------------------------------------------------------------------------

struct TTestTLSServer::TImpl {
  // Shared by a connection's thread and the server's destructor. The socket is closed and Closed
  // is set under Lock, so the destructor cannot shut down a descriptor number that was closed and
  // handed out again.
  struct TLive {
    std::mutex Lock;
    bool Closed = false;
    int FD = -1;
  };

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

TTestTLSServer::TTestTLSServer(TOptions options, THandler handler) : FImpl(std::make_unique<TImpl>()) {
  TImpl& d = *FImpl;
  d.Handler = std::move(handler);
  SSL_CTX* ctx = d.Context.native_handle();
  if (options.MinVersion) SSL_CTX_set_min_proto_version(ctx, options.MinVersion);
  if (options.MaxVersion) SSL_CTX_set_max_proto_version(ctx, options.MaxVersion);
  SSL_CTX_set_cipher_list(ctx, options.CipherList.c_str());
  const std::string chain = options.Certificate.CertPEM + options.Chain;
  d.Context.use_certificate_chain(asio::buffer(chain));
  d.Context.use_private_key(asio::buffer(options.Certificate.KeyPEM), ssl::context::pem);

  // Port 0 lets the system pick a free port, read back below. Listening starts before the thread
  // does, so a client can connect as soon as the constructor returns.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  d.Acceptor.open(endpoint.protocol());
  d.Acceptor.bind(endpoint);
  d.Acceptor.listen();
  FPort = d.Acceptor.local_endpoint().port();

  d.AcceptThread = std::thread([this] {
    TImpl& d = *FImpl;
    while (!d.Stopping) {
      beast::error_code ec;
      tcp::socket socket = d.Acceptor.accept(ec);
      if (ec || d.Stopping) break;
      auto live = std::make_shared<TImpl::TLive>();
      // Noted before the socket moves into the thread, as a moved-from socket no longer holds the
      // descriptor.
      live->FD = socket.native_handle();
      std::lock_guard guard(d.Lock);
      d.Live.push_back(live);
      d.ConnectionThreads.emplace_back(
          [this, s = std::move(socket), live]() mutable { FImpl->Serve(std::move(s), live, FConnections); });
    }
  });
}

void TTestTLSServer::TImpl::Serve(tcp::socket socket, std::shared_ptr<TLive> live, std::atomic<int>& connections) {
  ssl::stream<tcp::socket> stream(std::move(socket), Context);
  beast::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  bool drop = false;
  if (!ec) {
    ++connections;
    {
      std::lock_guard guard(Lock);
      Cipher = SSL_get_cipher_name(stream.native_handle());
      Version = SSL_get_version(stream.native_handle());
    }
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
        std::string name(field.name_string());
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        recorded.Headers.emplace(name, std::string(field.value()));
      }
      {
        std::lock_guard guard(Lock);
        Requests.push_back(recorded);
      }
      const TTestResponse answer = Handler(recorded);
      http::response<http::string_body> response{static_cast<http::status>(answer.Status), 11};
      if (!answer.Reason.empty()) response.reason(answer.Reason);
      response.set(http::field::content_type, answer.ContentType);
      // insert adds a field where set would replace one, so repeated names such as Set-Cookie stay
      // separate.
      for (const auto& [name, value] : answer.Headers) response.insert(name, value);
      response.keep_alive(request.keep_alive());
      response.body() = answer.Body;
      response.prepare_payload();
      http::write(stream, response, ec);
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
      // Shutting down instead of closing wakes a blocked read while the descriptor stays with its
      // socket.
      if (!live->Closed) ::shutdown(live->FD, SHUT_RDWR);
    }
    threads.swap(d.ConnectionThreads);
  }
  // Joined after the lock is released, because a connection thread may still need it to record a
  // request.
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
