#pragma once

// Password and token helpers of the login. The installation's Users table stores the password as
// the digest that MD5HexDigest makes, so this exact form (one byte per UTF-16 unit, "?" for every
// unit above 127, upper-case hex) is a file format, not a choice: change it and no user can log in.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace ovix {

// MD5 (RFC 1321) of the text taken as 7-bit ASCII, one byte per UTF-16 unit of the text, every unit
// above 127 replaced by '?'; 32 upper-case hexadecimal digits. The text is UTF-8; a byte that does
// not start a valid UTF-8 sequence counts as one unit above 127.
std::string MD5HexDigest(std::string_view text);

// The digest stored in the Users table for this password.
std::string PasswordDigest(std::string_view password);

// MD5HexDigest of the text, or a fresh random GUID text (32 upper-case hex digits) when the text is
// empty. Login asks for the latter: a token must not be derivable from anything the client knows.
std::string NewToken(std::string_view text);

}  // namespace ovix
