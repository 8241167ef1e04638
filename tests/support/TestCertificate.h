#pragma once

// Certificates, keys and folders made on the spot for the tests, so that nothing is read from
// fixed paths and every test process has its own.

#include <filesystem>
#include <string>

namespace ovix {

struct TTestCertificate {
  std::string CertPEM;
  std::string KeyPEM;  // not encrypted
  // Where MakeTestCertificate wrote them (the key encrypted); empty for one kept in memory.
  std::string CertificateFile;
  std::string KeyFile;
};

// The names a server certificate needs to pass host name checks on loopback, whether the client
// connects to "localhost" or to "127.0.0.1".
inline constexpr char kLoopbackAltNames[] = "DNS:localhost,IP:127.0.0.1";

// A 2048-bit RSA key (the listener's one cipher uses RSA key exchange) and a certificate valid
// for 30 days. altNames as for openssl's subjectAltName ("" for none). Without issuer the
// certificate is self-signed, else signed by it; isCA makes a CA certificate.
TTestCertificate MakeCertificate(const std::string& commonName,
                                 const std::string& altNames = kLoopbackAltNames,
                                 const TTestCertificate* issuer = nullptr, bool isCA = false);

// The certificate's key as PEM encrypted with the pass phrase, as servers keep their keys.
std::string EncryptedKeyPEM(const TTestCertificate& certificate, const std::string& passPhrase);

// A server certificate for CN=localhost with kLoopbackAltNames (a CA certificate for "Test CA
// name" with isCA), written into dir as name.crt and name.key, the key PEM-encrypted with
// passPhrase (not encrypted when it is empty).
TTestCertificate MakeTestCertificate(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& passPhrase, bool isCA = false,
                                     const TTestCertificate* issuer = nullptr);

// Writes text to a fresh file in dir and returns its path.
std::filesystem::path WriteFile(const std::filesystem::path& dir, const std::string& name,
                                const std::string& text);

// The whole file, "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// A new, empty folder "ovix-<tag>-XXXXXX" under the system's temp folder; the caller removes it.
std::filesystem::path MakeTempFolder(const std::string& tag);

// A unique empty folder under the system's temp folder, removed by the destructor.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

}  // namespace ovix
