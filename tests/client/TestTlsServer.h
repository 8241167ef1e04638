#pragma once
// A small HTTPS server for the client's tests: listens on 127.0.0.1 at a free port, answers
// each request through a handler and records what it received. Its certificate is made on the
// fly (TestCertificate.h), so nothing is read from fixed paths.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestCertificate.h"

namespace ovix {

namespace clienttest {

struct TRecordedRequest {
  std::string Method;
  std::string Target;
  std::string Body;
  std::map<std::string, std::string> Headers;  // names in lower case
  bool HasHeader(const std::string& lowerName) const { return Headers.count(lowerName) != 0; }
};

struct TTestResponse {
  int Status = 200;
  std::string Reason;  // empty: the standard phrase
  std::string ContentType = "application/json";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Answer as if keeping the connection, then drop it without a word, as a server whose idle
  // time-out struck would.
  bool DropAfterwards = false;
};

class TTestTLSServer {
 public:
  struct TOptions {
    TTestCertificate Certificate;
    std::string Chain;   // further PEM certificates sent after the server's own
    int MinVersion = 0;  // 0: the library's range
    int MaxVersion = 0;
    std::string CipherList = "ALL";  // TLS 1.2 and below
  };
  using THandler = std::function<TTestResponse(const TRecordedRequest&)>;

  TTestTLSServer(TOptions options, THandler handler);
  ~TTestTLSServer();

  unsigned short Port() const { return FPort; }
  std::vector<TRecordedRequest> Requests() const;
  int Connections() const { return FConnections; }  // TLS handshakes that succeeded
  std::string NegotiatedCipher() const;
  std::string NegotiatedVersion() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  unsigned short FPort = 0;
  std::atomic<int> FConnections{0};
};

}  // namespace clienttest

}  // namespace ovix
