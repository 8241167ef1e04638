#include "Guid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace ovix {

std::string NewGUIDText() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("No random bytes available for a new identifier");
  // Version 4 (random) and the RFC 4122 variant, as a freshly generated GUID carries them. The
  // bytes are taken as the fields in their written order, so the text is the bytes in hex.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (unsigned char c : b) {
    text += kHex[c >> 4];
    text += kHex[c & 0x0F];
  }
  return text;
}

}  // namespace ovix
