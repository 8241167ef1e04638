#pragma once

// Certificates and keys made on the spot for the tests, so that nothing is read from fixed paths
// and every test process has its own.

#include <filesystem>
#include <string>

#include "TestFiles.h"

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

}  // namespace ovix
