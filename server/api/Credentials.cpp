/*
 * Reduces UTF-8 text to one byte per UTF-16 unit, hashes those bytes with OpenSSL's MD5 and writes
 * the result as hex. Password digests and tokens made from text share this path, so a change to
 * the reduction alters both; only an empty token text leaves it, for a new GUID.
 */
#include "Credentials.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "Guid.h"

namespace ovix {

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The UTF-16 view of the text reduced to one byte per unit, as the stored digests were made.
std::string ASCIIBytesPerUTF16Unit(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;  // bytes of this UTF-8 sequence
    std::size_t units = 1;   // UTF-16 units it stands for
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF)
      length = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      length = 3;
    else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      units = 2;
    }
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = IsContinuation(static_cast<unsigned char>(text[i + k]));
    // Only one byte is consumed on failure, and the next is tried as a new start: E2 82 at the end
    // of the text gives two "?".
    if (!valid) {
      length = 1;
      units = 1;
    }
    out.append(units, '?');
    i += length;
  }
  return out;
}

}  // namespace

std::string MD5HexDigest(std::string_view text) {
  const std::string bytes = ASCIIBytesPerUTF16Unit(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest is not available");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int k = 0; k < size; ++k) {
    hex.push_back(kHex[digest[k] >> 4]);
    hex.push_back(kHex[digest[k] & 0x0F]);
  }
  return hex;
}

std::string PasswordDigest(std::string_view password) { return MD5HexDigest(password); }

std::string NewToken(std::string_view text) {
  return text.empty() ? NewGUIDText() : MD5HexDigest(text);
}

}  // namespace ovix
