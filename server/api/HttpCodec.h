#pragma once

// The text rules of the HTTPS listener that do not need a socket: decoding what a client sent
// into parameters, making a status text safe to send as a reason phrase, and hiding secrets in
// the traffic entries. Pure functions, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "HttpMessage.h"
#include "Text.h"

namespace ovix {

// Decodes %XX escapes; an escape that is not two hex digits stays as it stands, because a
// stray "%" in a name is more likely meant literally than an error worth refusing.
// plusAsBlank: in query strings and form bodies "+" stands for a blank, in a path it does not.
std::string PercentDecode(std::string_view text, bool plusAsBlank);

// Appends the decoded name=value pairs of a query string or form body, in their order. A pair
// without "=" is a name with an empty value; empty pairs ("a=1&&b=2") are skipped.
void AppendURLEncodedPairs(std::string_view text, TParamList& params);

// The media type of a Content-Type value, lower-cased and without its parameters.
std::string MediaType(std::string_view contentType);

bool IsFormURLEncoded(std::string_view contentType);

// A status text is often built from request input, so a decoded CR or LF in it would split the
// answer and inject headers: every control character becomes a blank.
std::string SafeReasonPhrase(std::string_view statusText);

// Whether a Transfer-Encoding value (the values of all its fields joined by ",") names the
// chunked coding alone: the one transfer coding the listener reads.
bool IsChunkedAlone(std::string_view transferEncoding);

// The standard reason phrase of a status code ("OK", "Not Found"); "" for unknown codes.
std::string StandardReasonPhrase(int statusCode);

// Whether an Accept header value names application/problem+json (a media range of exactly that
// type, with a weight above 0). Wildcards do not count: "*/*", which most clients send, must
// keep today's empty error bodies.
bool AcceptsProblemJSON(std::string_view accept);

// The RFC 9457 body of an error answer: {"type":"about:blank","title":<status text>,
// "status":<code>}, compact; bytes of the title that are not UTF-8 become U+FFFD.
std::string ProblemJSON(int statusCode, std::string_view statusText);

// What replaces a secret in traffic entries.
inline constexpr std::string_view kMaskedSecret = MaskedSecret;  // Text.h

// The query string or form body with the value of every "password" and every "API-token"
// parameter (names compared without regard to case, after decoding) replaced by kMaskedSecret.
std::string MaskPasswordParams(std::string_view urlEncoded);

// A JSON text with the string value of every "Token" member replaced by kMaskedSecret; the
// login answer carries the token this way.
std::string MaskTokenMembers(std::string_view json);

// How a body appears in a traffic entry: text bodies as text (secrets masked), anything else
// as its size and content type, since raw JPEG or zip bytes in a log are noise.
std::string BodyForTraffic(std::string_view body, std::string_view contentType);

// A body not held as text (binary, or made while it was sent) as it appears in a traffic entry:
// "<" + size + " bytes of " + media type + ">".
std::string BodySizeForTraffic(std::uint64_t size, std::string_view contentType);

}  // namespace ovix
