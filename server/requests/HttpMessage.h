#pragma once

// The request and answer of one HTTP exchange as the server's request pipeline sees them. The
// HTTPS listener fills a THTTPRequestInfo from the wire and sends what the pipeline left in the
// THTTPResponseInfo; everything in between (authorization, request frame, handlers) works on
// these two plain values and never touches a socket. Neither type is shared between threads: one
// pair lives on the connection thread of one request.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Text.h"

namespace ovix {

// One decoded name=value pair of the query string or of a form body.
struct TParam {
  std::string Name;
  std::string Value;
};

// The decoded parameters in the order they arrived (form body first, then the query).
using TParamList = std::vector<TParam>;

using THeaderList = std::vector<std::pair<std::string, std::string>>;

struct THTTPRequestInfo {
  std::string Method;    // "GET", "POST" or "HEAD"
  std::string Document;  // the path without the query string, percent-decoded, as received
  std::string QueryString;
  std::string UserAgent;
  std::string ContentType;
  std::string RemoteIP;
  unsigned short RemotePort = 0;
  THeaderList Headers;
  TParamList Params;
  bool HasBody = false;  // a body was sent (even an empty one with Content-Length: 0 is "none")
  std::string Body;      // raw body bytes

  // First header of that name, compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : Headers)
      if (SameText(n, name)) return v;
    return {};
  }
};

struct THTTPResponseInfo;

// What a body producer says after each call.
enum class TBodyStep {
  More,    // the piece is part of the body and more follows
  Done,    // the piece is the last part of the body
  Failed,  // the body cannot be finished; the piece is dropped
};

// A body made while it is sent, for answers too large to be held whole (the archive of all
// pictures). Each call appends the next piece to APiece; an empty piece with More is allowed.
// On Failed the producer has logged why and has written into AFailure the answer the request
// would have had if the failure had come before anything was sent (status, text, content type;
// AFailure starts as a copy of the answer without its body). The listener sends that answer when
// no byte of the body has left yet, and otherwise ends the connection without finishing the
// body, so that a client never takes a cut-off body for a whole one. Called on the connection
// thread of the request, one call after the other, never after Done or Failed.
using TBodyProducer = std::function<TBodyStep(std::string& APiece, THTTPResponseInfo& AFailure)>;

struct THTTPResponseInfo {
  int ResponseNo = 200;
  std::string ResponseText;   // reason phrase; empty means the standard phrase of ResponseNo
  std::string ContentType;    // e.g. "application/json"
  std::string CharSet;        // e.g. "utf-8"; sent as the charset parameter of Content-Type
  THeaderList CustomHeaders;  // extra headers, e.g. "Connection"
  bool CloseConnection = false;
  std::string ContentBody;  // the content stream's bytes; empty answers have none
  // When set, the body is made by it while it is sent (chunked) and ContentBody is not used. A
  // handler sets it as its last step, once the answer is certain to be a success. A HEAD request
  // never calls it.
  TBodyProducer BodyProducer;

  void SetHeader(std::string name, std::string value) {
    for (auto& [n, v] : CustomHeaders)
      if (SameText(n, name)) {
        v = std::move(value);
        return;
      }
    CustomHeaders.emplace_back(std::move(name), std::move(value));
  }
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : CustomHeaders)
      if (SameText(n, name)) return v;
    return {};
  }
};

}  // namespace ovix
