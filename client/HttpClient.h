#pragma once
// THTTPClient: the demo client's only road to the API server.
//
// One HTTPS connection (TLS 1.2, cipher "AES128-GCM-SHA256", server certificate verified by
// chain and host name) kept open between requests. Every request carries the same headers,
// among them the token of the last login. A copy of every byte sent and received (after
// decryption) is handed to OnSent / OnReceived, one piece per request and direction, so the
// window can show exactly what went over the wire.
//
// Failures are exceptions, as the window expects: a status of 400 or above raises
// EHTTPProtocolError (status and reason phrase); URL, connection and TLS failures raise
// EHTTPClientError. Nothing is caught here.
//
// Not thread-safe: one object is used from one thread (the window's), one request at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovix {

// The server answered with a status of 400 or above.
class EHTTPProtocolError : public std::runtime_error {
 public:
  EHTTPProtocolError(int AErrorCode, std::string AErrorText);
  int ErrorCode() const { return FErrorCode; }
  const std::string& ErrorText() const { return FErrorText; }

 private:
  int FErrorCode;
  std::string FErrorText;
};

// The request could not be made or completed: bad URL, connection, TLS or certificate failure.
class EHTTPClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parts of an "https://host:port/target" URL.
struct TURLParts {
  std::string Host;    // without the brackets of an IPv6 literal
  std::string Port;    // "443" when the URL names none
  std::string Target;  // path and query, "/" when empty
};

// Throws EHTTPClientError for anything but an https URL with a host.
TURLParts ParseHTTPSURL(const std::string& AURL);

// Percent-encodes every byte but the unreserved characters (letters, digits, "-", ".", "_", "~").
std::string PercentEncode(std::string_view AText);

// Replaces the value of query parameter `AName` in `AText` (a URL or a raw request) with
// asterisks, wherever it follows "?" or "&". Used to keep a password out of sight.
std::string MaskQueryParameter(std::string AText, std::string_view AName);

class THTTPClient {
 public:
  using TRawHandler = std::function<void(const std::string& AData)>;

  THTTPClient();
  ~THTTPClient();  // closes an open connection
  THTTPClient(const THTTPClient&) = delete;
  THTTPClient& operator=(const THTTPClient&) = delete;

  // ARoute, then "?" and the entries joined by "&" when there are any. Each entry is
  // "name=value"; name and value are percent-encoded separately, so a value holding "&", "#",
  // "%", "+" or a blank arrives as it was typed instead of cutting the query apart.
  static std::string BuildURL(const std::string& ARoute,
                              const std::vector<std::string>& AParameters);

  // The parsed body, or none when the body is empty (204) or is not JSON.
  std::optional<nlohmann::ordered_json> GetJSON(const std::string& AURL);
  // The raw body, empty for a 204 answer.
  std::string GetStream(const std::string& AURL);
  // Sends the value compactly as UTF-8; the answer is seen only through OnReceived.
  void PostJSON(const std::string& AURL, const nlohmann::ordered_json& AJSON);

  bool Connected() const;
  void Disconnect();

  // Certificates trusted besides the system's store (for example the server's own self-signed
  // one). Empty: the system's store only. Takes effect from the next connection.
  void SetTrustedCertificateFile(const std::filesystem::path& AFile);

  std::string UserAgent;
  std::string Token;  // sent as "API-token" while not empty
  TRawHandler OnSent;
  TRawHandler OnReceived;

 private:
  struct TConnection;

  std::string Request(const std::string& AMethod, const std::string& AURL,
                      const std::string* ABody);
  // True when an open connection is reused, false when a new one was made.
  bool EnsureConnected(const TURLParts& AParts);

  std::filesystem::path FTrustedFile;
  std::vector<std::pair<std::string, std::string>> FCookies;
  std::unique_ptr<TConnection> FConnection;
};

}  // namespace ovix
