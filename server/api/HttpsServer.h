#pragma once

// THTTPSServer: the HTTPS listener of the API server. It accepts TLS 1.2 connections (and
// TLS 1.3 ones when set so), where the cipher list's order, not the client's, decides; serves
// each client connection on a thread of its own (at most MaxConnections at once), parses every
// request into a THTTPRequestInfo, hands it to the request handler and sends back what the
// handler left in the THTTPResponseInfo. Keep-alive: one connection serves its requests one
// after the other. A returning client resumes its TLS session (session cache and tickets)
// instead of a full handshake.
//
// An answer with a body producer (THTTPResponseInfo::BodyProducer) is sent with chunked transfer
// encoding, piece by piece as the producer makes them; to an HTTP/1.0 client without chunks, and
// then the end of the connection ends the body. Its first piece is made before the status line
// is sent, so a failure there is still answered as the producer says; a later failure ends the
// connection without the last chunk and without a TLS close, so the client sees a cut-off
// transfer. A HEAD request gets the headers of the GET (Transfer-Encoding: chunked, no length)
// without the producer ever being called.
//
// Every wait on the wire has a time-out, because a client that stalls would otherwise hold one
// of the few connection slots for ever: each connection thread runs its own io_context and
// drives its reads and writes as async operations, under one deadline per step that a single
// timer watches. A new connection has FirstRequest, handshake included, to send the head of its
// first request.
//
// Connection slots. When all MaxConnections slots are taken, a new connection takes the slot of
// a connection that is not being answered, closed without a word:
//  1. the kept-alive connection that has waited longest for its next request (or for the
//     client's close after the last answer), as a client of keep-alive must expect of an idle
//     connection;
//  2. else a connection whose request is not complete yet (TLS handshake, no whole head, body
//     still arriving), from the client address that holds the most slots, the one waiting
//     longest, once it has waited longer than SlotGrace.OtherAddress when the newcomer comes
//     from another address, or SlotGrace.SameAddress when from the same one.
// Only when there is none is the new connection closed at once, without an answer. So a flood
// from one address cannot keep the clients of other addresses out, while a burst from one
// address does not turn its own connections over before they could send their requests.
// A body must keep coming besides: see THTTPSServerLimits::MinBodyBytesPerSecond.
//
// Requests the listener refuses itself, before any handler sees them, and after which the
// connection is closed: a head that cannot be parsed (400), an HTTP/1.1 request without one Host
// header (400), a transfer coding other than chunked alone (501), a head or body over its limit
// (413), a body that comes too slowly (408).
//
// Accepting never stops for a passing fault: an accept that fails (out of file descriptors, a
// connection reset before it was taken) or a connection that cannot be started is reported
// through OnException, the connection is closed, and accepting goes on after a short pause.
// Only a listening socket that itself fails ends accepting; OnListenerFailed says so.
//
// Error answers (status 400 and above, without content of their own) of a request whose Accept
// header names application/problem+json get an RFC 9457 body with their status text; those of
// any other request stay empty. A 204 answer has no Content-Length.
//
// Thread-safety: configure the public fields, then call Activate and Deactivate from one thread
// (the main thread). The handlers are called on connection threads, several at once, and
// OnException and OnListenerFailed also on the accept thread; they must be thread-safe
// themselves. Deactivate waits until every connection thread has ended, so no
// handler runs after it returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HttpMessage.h"

namespace ovix {

struct THTTPSServerTimeouts {
  std::chrono::milliseconds Handshake{30'000};
  std::chrono::milliseconds ReadRequest{30'000};    // head and body of one request
  std::chrono::milliseconds KeepAliveIdle{60'000};  // waiting for the next request
  // Progress while an answer is sent: the client must take some of it within this time, again
  // and again, however long the whole answer takes.
  std::chrono::milliseconds WriteAnswer{30'000};
  // From the accept to the end of the head of the first request, TLS handshake included; the
  // phases above still bound each step within it.
  std::chrono::milliseconds FirstRequest{10'000};
};

// File descriptors one connection costs: its socket, and its own event loop's epoll, eventfd
// and timerfd.
inline constexpr int DescriptorsPerConnection = 4;

struct THTTPSServerLimits {
  size_t MaxHeadBytes = 16 * 1024;
  size_t MaxBodyBytes = 1024 * 1024;
  // Once its head is read, a body must arrive at this pace at least, after an allowance for the
  // client to begin: byte n is due BodyAllowance + n / MinBodyBytesPerSecond after the head.
  // When it is late, the answer is 408 and the connection closes. 0: no pace, only ReadRequest.
  size_t MinBodyBytesPerSecond = 1024;
  std::chrono::milliseconds BodyAllowance{3'000};
};

// How long a connection whose request is not complete keeps its slot against newcomers (see
// "Connection slots" above): longer than a handshake and a request take on a clinic's network,
// and, against its own address, long enough that a burst cannot turn itself over.
struct THTTPSServerSlotGrace {
  std::chrono::milliseconds OtherAddress{200};
  std::chrono::milliseconds SameAddress{2'000};
};

class THTTPSServer {
 public:
  using TRequestHandler = std::function<void(const THTTPRequestInfo&, THTTPResponseInfo&)>;
  using TConnectHandler = std::function<void(const std::string& peerIP)>;
  // graceful: the client closed its end in the normal way between requests; otherwise message
  // says what ended the connection (reset, failed TLS handshake, time-out, ...).
  using TExceptionHandler = std::function<void(bool graceful, const std::string& message)>;
  // One traffic entry: peer address and port, "Recv", "Sent" or "Stat", time and data, with
  // passwords and tokens already masked.
  using TTrafficHandler = std::function<void(const std::string& entry)>;
  using TPasswordSource = std::function<std::string()>;
  // Accepting has stopped for good (the listening socket failed); reason says why.
  using TListenerFailedHandler = std::function<void(const std::string& reason)>;
  // One answer sent (or its sending failed): the request's path ("" when its head could not be
  // read), the status, the seconds from the end of reading the head to the end of writing, and
  // the body bytes sent.
  using TAnsweredHandler = std::function<void(const std::string& path, int status, double seconds,
                                              std::uint64_t bodyBytes)>;

  // --- settings, read by Activate ---------------------------------------------------------
  std::string CertificateFile;
  std::string KeyFile;
  std::string IntermediateCertificateFile;       // empty: none; else completes the presented chain
  TPasswordSource GetPassword;                   // pass phrase of the private key
  std::string CipherList = "AES128-GCM-SHA256";  // OpenSSL cipher list of TLS 1.2
  bool TLS13 = false;  // also offer TLS 1.3, with OpenSSL's standard suites
  std::string BindAddress = "0.0.0.0";
  unsigned short Port = 4000;  // 0 picks a free port, see LocalPort
  int MaxConnections = 10;     // 0 or less: no limit
  THTTPSServerTimeouts Timeouts;
  THTTPSServerLimits Limits;
  THTTPSServerSlotGrace SlotGrace;

  // --- events -----------------------------------------------------------------------------
  TRequestHandler OnRequest;
  TConnectHandler OnConnect;
  TExceptionHandler OnException;
  TTrafficHandler OnTraffic;
  // Asked before each entry is built, so that entries cost nothing while nobody logs them.
  std::function<bool()> TrafficWanted;
  // Called on the accept thread, after OnException has reported the failure.
  TListenerFailedHandler OnListenerFailed;
  TAnsweredHandler OnAnswered;
  // A connection closed at once, unanswered, because MaxConnections were busy. Called on the
  // accepting thread, which waits for it: keep it short.
  std::function<void()> OnRefused;

  THTTPSServer();
  ~THTTPSServer();  // deactivates
  THTTPSServer(const THTTPSServer&) = delete;
  THTTPSServer& operator=(const THTTPSServer&) = delete;

  // Builds the TLS context (certificate, key with the pass phrase, intermediate chain), binds
  // the port and starts accepting. Throws std::runtime_error with a clear message when any of
  // it fails (wrong pass phrase, unreadable file, port in use); the listener stays inactive.
  void Activate();
  // Closes the listening socket and every open connection, and waits for their threads.
  void Deactivate();
  // Reads the certificate, key (with the pass phrase) and intermediate files again into a new
  // TLS context, which the connections accepted from then on use; open connections keep theirs.
  // Throws std::runtime_error as Activate does, and then the context in use stays. Call it on
  // the thread that activates.
  void ReloadTLS();
  bool Active() const;
  // The bound port while active (useful with Port = 0).
  unsigned short LocalPort() const;
  // Connections holding a slot (one whose slot went to a new connection no longer counts).
  int ConnectionCount() const;

 private:
  class TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// ---------------------------------------------------------------------------------------------
// Checking a set-up without listening (--check): builds the TLS context from the settings of
// the given listener exactly as Activate would, and drops it again. Throws the same
// std::runtime_error as Activate when the certificate, the key with its pass phrase, the match
// of the two or the intermediate file fails.
void CheckTLSSettings(const THTTPSServer& ASettings);

}  // namespace ovix
