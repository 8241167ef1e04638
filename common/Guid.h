#pragma once

#include <string>

namespace ovix {

// A fresh random GUID as 32 upper-case hex digits without separators: the first field as 8
// digits, the second and third as 4 each, then the 8 final bytes as 2 each. The 122 random bits
// come from OpenSSL's RAND_bytes because the text serves as a login token; throws
// std::runtime_error in the unlikely case that the generator cannot deliver.
std::string NewGUIDText();

}  // namespace ovix
