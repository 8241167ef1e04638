/*
 * Builds RSA keys and X.509 certificates with OpenSSL and hands them on as PEM text, so callers
 * hold no OpenSSL objects. MakeCertificate signs with the new key itself or with one parsed back
 * from an issuer's PEM; MakeTestCertificate calls it and writes the pair to disk. A failed Check
 * throws, and the unique_ptr aliases then release what was built so far.
 */
#include "TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>

namespace ovix {

namespace fs = std::filesystem;

namespace {

// The free function is a template argument, so the deleter has no state and each alias below is
// tied to the one call that matches its type.
template <typename T, void (*F)(T*)>
struct TFree {
  void operator()(T* p) const { F(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The BIO reads pem's bytes in place without copying them, so pem must outlive it.
TBio ReadBio(const std::string& pem) {
  TBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Check(bio != nullptr, "memory");
  return bio;
}

TKey KeyFromPEM(const std::string& pem) {
  // The temporary BIO lives until the end of this statement, long enough for the parse. No pass
  // phrase is supplied, so the PEM must be unencrypted; OpenSSL's default callback would otherwise
  // ask for one on the terminal.
  TKey key(PEM_read_bio_PrivateKey(ReadBio(pem).get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read key");
  return key;
}

TCert CertFromPEM(const std::string& pem) {
  TCert cert(PEM_read_bio_X509(ReadBio(pem).get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "read certificate");
  return cert;
}

// Whatever write puts into a memory BIO, as text.
template <typename Write>
std::string PEMText(Write write, const char* what) {
  TBio bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr && write(bio.get()) == 1, what);
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length before the BIO is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extensions that depend on the subject or issuer take them from this context; for a self-signed
  // certificate both are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TTestCertificate MakeCertificate(const std::string& commonName, const std::string& altNames,
                                 const TTestCertificate* issuer, bool isCA) {
  TKey key(EVP_RSA_gen(2048));
  Check(key != nullptr, "generate key");
  TCert cert(X509_new());
  Check(cert != nullptr, "new certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  // Distinct serials, also across the processes of one run: a client that has seen one
  // certificate of an issuer must not take another for it.
  static std::atomic<long> serial{1};
  // The counter fills the low digits and the random part starts at the thousands: counter 7 and
  // random remainder 42 give 42007.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   serial++ + std::random_device{}() % 100000 * 1000);
  // Both times are offsets in seconds from now. Starting an hour back keeps the certificate valid
  // for a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);

  // Declared outside the if because signer points into issuerCert and the key is needed until
  // X509_sign.
  TKey issuerKey;
  TCert issuerCert;
  if (issuer) {
    issuerKey = KeyFromPEM(issuer->KeyPEM);
    issuerCert = CertFromPEM(issuer->CertPEM);
  }
  // When self-signed, the signer is the certificate being built, so its subject must be set before
  // it is copied as the issuer name.
  X509* signer = issuer ? issuerCert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCA) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
  }
  if (!altNames.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  // The signature covers the fields and extensions set above, so this comes last. X509_sign
  // returns the signature's length, 0 on failure, hence the test for above zero.
  Check(X509_sign(cert.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "sign");

  TTestCertificate result;
  result.CertPEM =
      PEMText([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }, "write certificate");
  result.KeyPEM = PEMText(
      [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      },
      "write key");
  return result;
}

std::string EncryptedKeyPEM(const TTestCertificate& certificate, const std::string& passPhrase) {
  // The plain key is parsed and written again under AES-256-CBC; the certificate passed in stays
  // unchanged.
  const TKey key = KeyFromPEM(certificate.KeyPEM);
  return PEMText(
      [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), EVP_aes_256_cbc(),
                                        reinterpret_cast<const unsigned char*>(passPhrase.data()),
                                        static_cast<int>(passPhrase.size()), nullptr, nullptr);
      },
      "encrypt key");
}

TTestCertificate MakeTestCertificate(const fs::path& dir, const std::string& name,
                                     const std::string& passPhrase, bool isCA,
                                     const TTestCertificate* issuer) {
  TTestCertificate result = isCA ? MakeCertificate("Test CA " + name, "", issuer, true)
                                 : MakeCertificate("localhost", kLoopbackAltNames, issuer);
  result.CertificateFile = WriteFile(dir, name + ".crt", result.CertPEM).string();
  // Only the file gets the encrypted key. result.KeyPEM stays plain, so the result can serve as
  // issuer for another certificate.
  result.KeyFile =
      WriteFile(dir, name + ".key",
                passPhrase.empty() ? result.KeyPEM : EncryptedKeyPEM(result, passPhrase))
          .string();
  return result;
}

}  // namespace ovix
