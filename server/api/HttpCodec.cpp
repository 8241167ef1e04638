/*
 * Turns the raw text of a request into decoded parameters and judges single header values, makes
 * status texts fit for an answer, and renders bodies for the traffic entries with their secrets
 * hidden. Parameter text is split at "&" and "=" first and percent-decoded afterwards, so an
 * escaped separator stays part of its name or value. BodyForTraffic leads the logging side: it
 * picks one of the two masking functions, or the size text, by the media type. Nothing is kept
 * between calls; the parsing walks string views over the caller's text and copies only what goes
 * into a result.
 */
#include "HttpCodec.h"

#include <ostream>  // boost::core::string_view needs it complete

#include <boost/beast/http/status.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Text.h"

namespace ovix {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; PercentDecode relies on the negative
// value to leave a broken escape alone.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into the same text, so it is valid only as long as the caller's buffer.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls visit(pair) for every non-empty "&"-separated piece of the text.
template <typename Visit>
void ForEachPair(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) visit(pair);
    // Must leave here: npos + 1 wraps to 0, so remove_prefix would drop nothing and the loop would
    // never end.
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

bool IsTextMediaType(std::string_view mediaType) {
  return mediaType.starts_with("text/") || mediaType == "application/json" ||
         mediaType == "application/x-www-form-urlencoded" || mediaType == "application/xml" ||
         mediaType.ends_with("+json");
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plusAsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two more characters after the "%", so an escape cut off by the end of the text is
    // copied literally.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". The output is not scanned again, so "%2541" becomes
        // "%41" and not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        // Skips the "+" rule below: an escaped "%2B" stays a plus sign even where a bare "+" means
        // a blank.
        continue;
      }
    }
    out.push_back(plusAsBlank && c == '+' ? ' ' : c);
  }
  return out;
}

void AppendURLEncodedPairs(std::string_view text, TParamList& params) {
  ForEachPair(text, [&](std::string_view pair) {
    // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c".
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      params.push_back({PercentDecode(pair, true), std::string()});
    } else {
      params.push_back(
          {PercentDecode(pair.substr(0, eq), true), PercentDecode(pair.substr(eq + 1), true)});
    }
  });
}

std::string MediaType(std::string_view contentType) {
  return LowerCase(TrimBlanks(contentType.substr(0, contentType.find(';'))));
}

bool IsFormURLEncoded(std::string_view contentType) {
  return MediaType(contentType) == "application/x-www-form-urlencoded";
}

std::string SafeReasonPhrase(std::string_view statusText) {
  std::string out(statusText);
  for (char& c : out) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would be blanked too, destroying UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

// Counts the codings and remembers whether the last one was "chunked": "gzip, chunked" counts 2
// and fails, ", chunked" counts 1 and passes.
bool IsChunkedAlone(std::string_view transferEncoding) {
  int codings = 0;
  bool chunked = false;
  while (true) {
    const size_t comma = transferEncoding.find(',');
    const std::string_view coding = TrimBlanks(transferEncoding.substr(0, comma));
    // Empty list elements are allowed and mean nothing (RFC 9110, section 5.6.1).
    if (!coding.empty()) {
      ++codings;
      chunked = SameText(coding, "chunked");
    }
    if (comma == std::string_view::npos) break;
    transferEncoding.remove_prefix(comma + 1);
  }
  return codings == 1 && chunked;
}

std::string StandardReasonPhrase(int statusCode) {
  namespace http = boost::beast::http;
  const http::status status = http::int_to_status(static_cast<unsigned>(statusCode));
  // Tested first because Beast has a placeholder text for unknown codes, which would otherwise go
  // out as the reason.
  if (status == http::status::unknown) return {};
  return std::string(http::obsolete_reason(status));
}

bool AcceptsProblemJSON(std::string_view accept) {
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    const std::string_view range = accept.substr(0, comma);
    accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
    if (MediaType(range) != "application/problem+json") continue;
    // Only the weight parameter matters; "q=0" means "not this one".
    bool wanted = true;
    // find gives npos when there are no parameters; min turns that into the length, so substr
    // yields an empty view instead of throwing.
    std::string_view params = range.substr(std::min(range.find(';'), range.size()));
    while (!params.empty()) {
      params.remove_prefix(1);  // the ";"
      const size_t next = params.find(';');
      const std::string_view param = TrimBlanks(params.substr(0, next));
      // Leaves the next ";" at the front, which the remove_prefix(1) at the top of the loop
      // expects.
      params.remove_prefix(next == std::string_view::npos ? params.size() : next);
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      const std::string_view weight = TrimBlanks(param.substr(2));
      double q = 0;
      const auto parsed = std::from_chars(weight.data(), weight.data() + weight.size(), q);
      // A weight that does not parse counts as a refusal, like "q=0"; "q=0.5" accepts. A refused
      // range does not end the search, a later one may still match.
      wanted = parsed.ec == std::errc() && q > 0;
    }
    if (wanted) return true;
  }
  return false;
}

std::string ProblemJSON(int statusCode, std::string_view statusText) {
  nlohmann::ordered_json problem;
  problem["type"] = "about:blank";
  problem["title"] = std::string(statusText);
  problem["status"] = statusCode;
  // The replace handler matters: with the default one, dump throws on bytes that are not UTF-8.
  // The ordered type keeps the members in the order set above.
  return problem.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string MaskPasswordParams(std::string_view urlEncoded) {
  std::string out;
  out.reserve(urlEncoded.size());
  bool first = true;
  // Rebuilt piece by piece rather than with ForEachPair so that empty pieces keep their "&":
  // the entry should show what arrived, minus the secret.
  while (true) {
    const size_t amp = urlEncoded.find('&');
    const std::string_view pair = urlEncoded.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const size_t eq = pair.find('=');
    // The decoded name serves the comparison only, so "pass%77ord=x" is masked as well, while the
    // entry keeps the name as it was spelled.
    const std::string name = PercentDecode(pair.substr(0, eq), true);
    if (eq != std::string_view::npos &&
        (SameText(name, "password") || SameText(name, "API-token"))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kMaskedSecret);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    urlEncoded.remove_prefix(amp + 1);
  }
  return out;
}

std::string MaskTokenMembers(std::string_view json) {
  static constexpr std::string_view kKey = "\"Token\"";
  std::string out;
  out.reserve(json.size());
  size_t pos = 0;
  while (true) {
    const size_t key = json.find(kKey, pos);
    if (key == std::string_view::npos) break;
    size_t i = key + kKey.size();
    while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
    // "Token" without a colon after it is a value and not a member name; it is copied unchanged
    // and the search goes on behind it.
    if (i >= json.size() || json[i] != ':') {
      out.append(json.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;
    while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
    // A value that is not a string, such as null or a number, stays visible.
    if (i >= json.size() || json[i] != '"') {
      out.append(json.substr(pos, i - pos));
      pos = i;
      continue;
    }
    // Looks for the closing quote. A backslash skips two characters, so an escaped quote does not
    // end the value early and expose the rest; the skip may carry end past the length, hence the
    // >= below.
    size_t end = i + 1;
    while (end < json.size() && json[end] != '"') end += (json[end] == '\\') ? 2 : 1;
    out.append(json.substr(pos, i + 1 - pos));
    out.append(kMaskedSecret);
    // An unterminated value is masked to its end: better a short entry than a leaked token.
    if (end >= json.size()) return out;
    // Resumes at the closing quote, which is then copied with the text that follows.
    pos = end;
  }
  out.append(json.substr(pos));
  return out;
}

std::string BodyForTraffic(std::string_view body, std::string_view contentType) {
  if (body.empty()) return {};
  const std::string mediaType = MediaType(contentType);
  // Must come before the text test, which also accepts the form type but would mask JSON members
  // instead of parameters.
  if (mediaType == "application/x-www-form-urlencoded") return MaskPasswordParams(body);
  if (IsTextMediaType(mediaType)) return MaskTokenMembers(body);
  return BodySizeForTraffic(body.size(), contentType);
}

std::string BodySizeForTraffic(std::uint64_t size, std::string_view contentType) {
  const std::string mediaType = MediaType(contentType);
  return std::string("<")
      .append(std::to_string(size))
      .append(" bytes of ")
      .append(mediaType.empty() ? std::string("unknown type") : mediaType)
      .append(">");
}

}  // namespace ovix
