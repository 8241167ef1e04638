// The HTTPS listener over real TLS on a loopback port, with a trivial handler.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "HttpsServer.h"
#include "TestProgram.h"
#include "TestTls.h"

namespace ovix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

const std::string kPass = "Pa55word";

// End of stream, a reset and a cut TLS stream all count as a close. A time-out or would_block
// means that the connection may still be open, so these two do not.
bool ClosedByPeer(const beast::error_code& ec) {
  return ec && ec != beast::error::timeout && ec != asio::error::would_block;
}

// Holds every "/slow" request in its handler until released: a connection in the middle of
// making its answer, for as long as a test needs one.
class TSlowAnswers {
 public:
  void Hold(const THTTPRequestInfo& ARequest) {
    if (ARequest.Document != "/slow") return;
    std::unique_lock lock(FGate);
    FOpened.wait_for(lock, 20s, [&] { return FOpen; });
  }
  void Release() {
    {
      std::lock_guard lock(FGate);
      FOpen = true;
    }
    FOpened.notify_all();
  }
  // Holds the requests that come next again.
  void Shut() {
    std::lock_guard lock(FGate);
    FOpen = false;
  }

 private:
  std::mutex FGate;
  std::condition_variable FOpened;
  bool FOpen = false;
};

// Runs a THTTPSServer in the test's own process. The server calls its callbacks on connection
// threads; they store what they get in the lists below under FMutex, and the test waits for
// entries with WaitFor. Directory and certificate are made once and shared by the whole suite.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory must exist before the certificate files are written into it. It stays until
    // the last test of the suite has ended.
    Dir = new TTempDir;
    Cert = MakeTestCertificate(Dir->Path(), "server", kPass);
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }

  void SetUp() override {
    Server.CertificateFile = Cert.CertificateFile;
    Server.KeyFile = Cert.KeyFile;
    Server.GetPassword = [] { return kPass; };
    Server.BindAddress = "127.0.0.1";
    // Port 0 lets the system choose a free port, so tests do not collide with other programs;
    // Start returns the port that was chosen.
    Server.Port = 0;
    Handler = [](const THTTPRequestInfo&, THTTPResponseInfo& res) {
      res.ContentType = "application/json";
      res.CharSet = "utf-8";
      res.SetHeader("Connection", "keep-alive");
      res.ContentBody = R"({"ok":true})";
    };
    // Handler is looked up at each request, so a test can change the behaviour by assigning it. It
    // is read without a lock, so assign it while no request is running.
    Server.OnRequest = [this](const THTTPRequestInfo& req, THTTPResponseInfo& res) {
      {
        // The lock covers the list only. Held during Handler, a handler that blocks would stop the
        // other connections and the test's own waits.
        std::lock_guard lock(FMutex);
        Requests.push_back(req);
      }
      Handler(req, res);
    };
    Server.OnConnect = [this](const std::string& ip) { Record(Connects, ip); };
    // The flag becomes a prefix of the text, so that a test can check both with one comparison.
    Server.OnException = [this](bool graceful, const std::string& message) {
      Record(Exceptions, (graceful ? "graceful: " : "error: ") + message);
    };
    Server.OnTraffic = [this](const std::string& entry) { Record(Traffic, entry); };
    Server.TrafficWanted = [this] { return WantTraffic.load(); };
  }

  unsigned short Start() {
    Server.Activate();
    return Server.LocalPort();
  }

  // Takes the list as an argument, so a test can have a list of its own filled under the same lock
  // and wait for it with WaitFor. The notification comes after the unlock, so the woken thread
  // does not run into the lock.
  void Record(std::vector<std::string>& list, const std::string& text) {
    {
      std::lock_guard lock(FMutex);
      list.push_back(text);
    }
    FChanged.notify_all();
  }

  // Events arrive on connection threads, possibly after the client saw the close.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(FMutex);
    // The condition runs while FMutex is held, so it must not call RequestCount or anything else
    // that locks it. The 20 seconds are an upper limit; a condition that already holds returns at
    // once.
    return FChanged.wait_for(lock, 20s, done);
  }
  bool WaitForException(const std::string& text) {
    return WaitFor([&] {
      for (const auto& e : Exceptions)
        if (e.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // A request is stored before its handler makes the answer, so a client that has received its
  // answer finds the request counted here without waiting.
  size_t RequestCount() {
    std::lock_guard lock(FMutex);
    return Requests.size();
  }

  static TTempDir* Dir;
  static TTestCertificate Cert;

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<THTTPRequestInfo> Requests;
  std::vector<std::string> Connects, Exceptions, Traffic;
  // Written by the test and read on connection threads, hence atomic.
  std::atomic<bool> WantTraffic{false};
  std::function<void(const THTTPRequestInfo&, THTTPResponseInfo&)> Handler;
  THTTPSServer Server;  // last: destroyed first, before what its threads write to
};

TTempDir* TransportTest::Dir = nullptr;
TTestCertificate TransportTest::Cert;

TEST_F(TransportTest, OnlyTLS12WithTheOneCipherIsAccepted) {
  const unsigned short port = Start();
  struct Case {
    const char* name;
    TClientTLS tls;
    bool accepted;
  } cases[] = {
      {"TLS 1.2 AES128-GCM-SHA256", {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256"}, true},
      {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"}, false},
      {"TLS 1.2 other cipher",
       {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384:AES256-SHA256"},
       false},
      {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"}, false},
  };
  int refused = 0;
  for (const auto& c : cases) {
    TTestClient client(c.tls);
    const beast::error_code ec = client.Open(port);
    EXPECT_EQ(!ec, c.accepted) << c.name << ": " << ec.message();
    if (c.accepted) {
      const auto res = client.Exchange(http::verb::get, "/x");
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->result_int(), 200u);
    } else {
      ++refused;
    }
  }
  EXPECT_TRUE(WaitFor([&] {
    int n = 0;
    for (const auto& e : Exceptions) n += e.starts_with("error: TLS handshake: ") ? 1 : 0;
    return n == refused;
  }));
  if (HasPosixShell()) {
    EXPECT_EQ(RunCurl(port, "-o /dev/null -w '%{http_code}' {base}/x"), "200");
  }
}

// The configured order is the order of preference, whatever order the client lists.
TEST_F(TransportTest, TheServersCipherOrderWins) {
  Server.CipherList = "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256";
  const unsigned short port = Start();
  struct {
    const char* Offered;
    const char* Agreed;
  } const cases[] = {
      {"AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"AES128-GCM-SHA256", "AES128-GCM-SHA256"},
  };
  for (const auto& c : cases) {
    TTestClient client({TLS1_2_VERSION, TLS1_2_VERSION, c.Offered});
    ASSERT_FALSE(client.Open(port)) << c.Offered;
    EXPECT_EQ(client.CipherName(), c.Agreed) << c.Offered;
    EXPECT_TRUE(client.Exchange(http::verb::get, "/x")) << c.Offered;
  }
}

TEST_F(TransportTest, StartFailsWithAClearMessage) {
  asio::io_context ioc;
  // This acceptor binds and listens in its constructor and holds its port until the test ends,
  // which makes the port busy for the last case.
  asio::ip::tcp::acceptor busy(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short busyPort = busy.local_endpoint().port();
  struct Case {
    const char* name;
    std::function<void(THTTPSServer&)> spoil;
    std::string message;
  } cases[] = {
      {"wrong pass phrase", [](THTTPSServer& s) { s.GetPassword = [] { return "wrong"; }; },
       "wrong pass phrase"},
      {"missing certificate", [](THTTPSServer& s) { s.CertificateFile += ".missing"; },
       "Unable to load certificate file"},
      {"busy port", [busyPort](THTTPSServer& s) { s.Port = busyPort; },
       "Unable to listen on port " + std::to_string(busyPort)},
  };
  for (const auto& c : cases) {
    // A server for each case, so that what one case spoils does not carry over to the next.
    THTTPSServer server;
    server.CertificateFile = Cert.CertificateFile;
    server.KeyFile = Cert.KeyFile;
    server.GetPassword = [] { return kPass; };
    server.BindAddress = "127.0.0.1";
    server.Port = 0;
    // Runs after the good settings are in place and changes one of them, so the failure can be put
    // down to that one.
    c.spoil(server);
    try {
      server.Activate();
      ADD_FAILURE() << c.name << ": started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
    // A start that throws must leave the server inactive, not half started.
    EXPECT_FALSE(server.Active()) << c.name;
  }
}

TEST_F(TransportTest, RequestIsParsedIntoTheRequestInfo) {
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));

  // The target mixes the rules of path and query. A plus stays in the path but means a blank in
  // the query, "%2B" gives a real plus, the empty piece in "&&" is dropped, and "%zz" is kept.
  http::request<http::string_body> get{http::verb::get, "/Get/A%20b+c?x=1%2B2&y=a+b&z&&w=%zz", 11};
  get.set(http::field::user_agent, "UA/1");
  get.set("api-token", "T1");
  ASSERT_FALSE(client.Send(get));
  TTestClient::TResponse res;
  ASSERT_FALSE(client.Receive(res));

  const std::string utf8Body = "{\"LastName\":\"M\xC3\xBCller\"}";
  ASSERT_TRUE(client.Exchange(http::verb::post, "/form?q=2&password=query", "b=1&password=p%26",
                              "application/x-www-form-urlencoded"));
  ASSERT_TRUE(client.Exchange(http::verb::post, "/json?q=3", utf8Body, "application/json"));

  // Guards the indexes below. All three answers have been received, so no server thread is adding
  // to Requests and it can be read without the lock.
  ASSERT_EQ(RequestCount(), 3u);
  const THTTPRequestInfo& g = Requests[0];
  EXPECT_EQ(g.Method, "GET");
  EXPECT_EQ(g.Document, "/Get/A b+c");
  // The query string itself is kept as sent, with its escapes and the empty piece; decoding shows
  // only in Params.
  EXPECT_EQ(g.QueryString, "x=1%2B2&y=a+b&z&&w=%zz");
  EXPECT_EQ(g.UserAgent, "UA/1");
  // The header was sent as "api-token", so the lookup must ignore letter case.
  EXPECT_EQ(g.Header("API-TOKEN"), "T1");
  EXPECT_EQ(g.RemoteIP, "127.0.0.1");
  EXPECT_FALSE(g.HasBody);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"x", "1+2"}, {"y", "a b"}, {"z", ""}, {"w", "%zz"}};
  ASSERT_EQ(g.Params.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g.Params[i].Name, expected[i].first);
    EXPECT_EQ(g.Params[i].Value, expected[i].second);
  }

  const THTTPRequestInfo& f = Requests[1];
  // The body's pairs come first, so code that takes the first match for "password" gets the value
  // from the body. The escaped ampersand in "p%26" belongs to the value and does not start a new
  // pair.
  EXPECT_EQ(f.Method, "POST");
  ASSERT_EQ(f.Params.size(), 4u);  // body pairs, then query pairs
  EXPECT_EQ(f.Params[0].Name + "=" + f.Params[0].Value, "b=1");
  EXPECT_EQ(f.Params[1].Name + "=" + f.Params[1].Value, "password=p&");
  EXPECT_EQ(f.Params[2].Name + "=" + f.Params[2].Value, "q=2");
  EXPECT_EQ(f.Params[3].Name + "=" + f.Params[3].Value, "password=query");

  const THTTPRequestInfo& j = Requests[2];
  EXPECT_TRUE(j.HasBody);
  EXPECT_EQ(j.Body, utf8Body);
  EXPECT_EQ(j.ContentType, "application/json");
  // A JSON body is not turned into parameters; the one entry comes from the query.
  ASSERT_EQ(j.Params.size(), 1u);
  EXPECT_EQ(j.Params[0].Name, "q");
}

TEST_F(TransportTest, StatusTextIsTheReasonPhraseWithoutControlCharacters) {
  Handler = [](const THTTPRequestInfo& req, THTTPResponseInfo& res) {
    // The request itself chooses the answer: its first parameter is the status, the second the
    // text. at() and stoi throw when the first is missing or no number, so each target below
    // starts with a code.
    res.ResponseNo = std::stoi(req.Params.at(0).Value);
    res.ResponseText = req.Params.size() > 1 ? req.Params[1].Value : "";
    res.ContentType = "application/json";
    res.CharSet = "utf-8";
    res.SetHeader("Connection", "keep-alive");
  };
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  // Without a text the server fills in the standard phrase of the code. CR and LF in a text arrive
  // as two blanks.
  struct Case {
    const char* target;
    unsigned code;
    const char* reason;
  } cases[] = {
      {"/?code=201&text=Patient+added", 201, "Patient added"},
      {"/?code=400&text=Unknown+user:+x%0D%0AInjected:+1", 400, "Unknown user: x  Injected: 1"},
      {"/?code=204", 204, "No Content"},
      {"/?code=200", 200, "OK"},
      {"/?code=503&text=No+Ovix+Database+is+available", 503, "No Ovix Database is available"},
  };
  for (const auto& c : cases) {
    const auto res = client.Exchange(http::verb::get, c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->result_int(), c.code) << c.target;
    EXPECT_EQ(res->reason(), c.reason) << c.target;
    EXPECT_EQ((*res)[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ((*res)[http::field::connection], "keep-alive");
    // If the line break had got through, the client would have read the rest of the text as a
    // header named "Injected".
    EXPECT_EQ(res->count("Injected"), 0u);
    EXPECT_EQ(res->body(), "");
  }
}

TEST_F(TransportTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  const unsigned short port = Start();
  TTestClient client;
  ASSERT_FALSE(client.Open(port));
  for (int i = 0; i < 3; ++i) {
    const auto res = client.Exchange(http::verb::get, "/r" + std::to_string(i));
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body(), R"({"ok":true})");
  }
  EXPECT_EQ(RequestCount(), 3u);
  // curl reports how many new connections each transfer needed: the second reuses the first's.
  if (!HasPosixShell()) return;
  EXPECT_EQ(RunCurl(port,
                    "-o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' "
                    "{base}/a {base}/b"),
            "200 1\n200 0\n");
  EXPECT_TRUE(WaitFor([&] { return Connects.size() == 2; }));
  EXPECT_EQ(Connects[0], "127.0.0.1");
}

TEST_F(TransportTest, HeadSendsTheHeadersOnly) {
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  const auto head = client.Exchange(http::verb::head, "/x");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200u);
  // The length is that of the body a GET would bring: {"ok":true} has 11 bytes.
  EXPECT_EQ((*head)[http::field::content_length], "11");
  EXPECT_EQ(head->body(), "");
  // Body bytes after the HEAD answer would corrupt the next answer on the connection.
  const auto get = client.Exchange(http::verb::get, "/x");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body(), R"({"ok":true})");
  ASSERT_EQ(RequestCount(), 2u);
  EXPECT_EQ(Requests[0].Method, "HEAD");
}

TEST_F(TransportTest, OtherMethodsAreRefusedWith405AndNotProcessed) {
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  // The three requests go over one connection, so a refusal with 405 must leave it usable for the
  // next request and for the GET after the loop.
  for (const http::verb verb : {http::verb::put, http::verb::delete_, http::verb::options}) {
    const auto res = client.Exchange(verb, "/GET/PATIENTS");
    ASSERT_TRUE(res) << verb;
    EXPECT_EQ(res->result_int(), 405u) << verb;
    EXPECT_EQ((*res)[http::field::allow], "GET, POST, HEAD") << verb;
  }
  EXPECT_TRUE(client.Exchange(http::verb::get, "/x"));
  // The handler saw the GET alone; the refused requests were answered before they reached it.
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(TransportTest, OversizedRequestsAre413AndClose) {
  const unsigned short port = Start();
  // The second case sends no body at all. The announced length, one byte over the limit, is enough
  // for the refusal.
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"head over 16 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n"},
      {"body over 1 MiB", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(1024 * 1024 + 1) + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    TTestClient client;
    ASSERT_FALSE(client.Open(port)) << c.name;
    ASSERT_FALSE(client.WriteRaw(c.request)) << c.name;
    TTestClient::TResponse res;
    ASSERT_FALSE(client.Receive(res)) << c.name;
    EXPECT_EQ(res.result_int(), 413u) << c.name;
    // The server has not read the refused request to its end. On a connection kept open, the
    // remaining bytes would be taken for the next request.
    EXPECT_EQ(res[http::field::connection], "close") << c.name;
    EXPECT_TRUE(ClosedByPeer(client.ReadUntilClosed())) << c.name;
  }
  EXPECT_EQ(RequestCount(), 0u);

  // The limits themselves are allowed.
  TTestClient client;
  ASSERT_FALSE(client.Open(port));
  const auto res =
      client.Exchange(http::verb::post, "/", std::string(1024 * 1024, 'b'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  ASSERT_EQ(RequestCount(), 1u);
  EXPECT_EQ(Requests[0].Body.size(), 1024u * 1024u);
}

// What the parser lets through but HTTP/1.1 forbids, and what it cannot parse at all, is
// answered by the listener itself and ends the connection: the rest of such a request cannot be
// told from a next one. No handler sees it.
TEST_F(TransportTest, RequestsBreakingTheRulesAreAnsweredAndClose) {
  const unsigned short port = Start();
  struct {
    const char* Name;
    std::string Request;
    unsigned Status;
    std::string Reason;
  } const cases[] = {
      {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\n\r\n", 400, "Missing Host header"},
      {"two Host headers", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "More than one Host header"},
      {"unknown coding beside a length",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5"
       "\r\n\r\nhello",
       501, "Transfer coding not supported"},
      {"a coding before chunked",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\n"
       "hello\r\n0\r\n\r\n",
       501, "Transfer coding not supported"},
      {"chunked after a length",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked"
       "\r\n\r\nhello",
       400, "Bad Request"},
      {"request line of one word", "GARBAGE\r\n\r\n", 400, "Bad Request"},
      {"request line with a bad version", "GET /x HTTP/x.y\r\nHost: x\r\n\r\n", 400, "Bad Request"},
      {"header line without a colon", "GET /x HTTP/1.1\r\nHost: x\r\nNo colon\r\n\r\n", 400,
       "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestClient client;
    ASSERT_FALSE(client.Open(port));
    ASSERT_FALSE(client.WriteRaw(c.Request));
    TTestClient::TResponse res;
    ASSERT_FALSE(client.Receive(res));
    EXPECT_EQ(res.result_int(), c.Status);
    EXPECT_EQ(res.reason(), c.Reason);
    EXPECT_EQ(res[http::field::connection], "close");
    EXPECT_TRUE(ClosedByPeer(client.ReadUntilClosed()));
  }
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_TRUE(WaitForException("error: Reading request: Missing Host header"));
  EXPECT_TRUE(WaitForException("error: Reading request: bad method"));

  // The answer's body follows the client's Accept, as every error answer's does.
  TTestClient problem;
  ASSERT_FALSE(problem.Open(port));
  ASSERT_FALSE(problem.WriteRaw("GET /x HTTP/1.1\r\nAccept: application/problem+json\r\n\r\n"));
  TTestClient::TResponse res;
  ASSERT_FALSE(problem.Receive(res));
  EXPECT_EQ(res.body(), R"({"type":"about:blank","title":"Missing Host header","status":400})");

  // What the rules allow: HTTP/1.0 without Host, a chunked body.
  for (const std::string request :
       {"GET /old HTTP/1.0\r\n\r\n",
        "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello"
        "\r\n0\r\n\r\n"}) {
    TTestClient client;
    ASSERT_FALSE(client.Open(port));
    ASSERT_FALSE(client.WriteRaw(request));
    TTestClient::TResponse ok;
    ASSERT_FALSE(client.Receive(ok)) << request;
    EXPECT_EQ(ok.result_int(), 200u) << request;
  }
  ASSERT_EQ(RequestCount(), 2u);
  EXPECT_EQ(Requests[1].Body, "hello");
}

TEST_F(TransportTest, ConnectionBeyondMaxConnectionsIsClosedAtOnce) {
  Server.MaxConnections = 10;
  const unsigned short port = Start();
  std::vector<std::unique_ptr<TTestClient>> clients;
  // These connections complete the handshake but send no request. None of them rests between two
  // requests, so the eleventh finds no slot to take over.
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<TTestClient>());
    ASSERT_FALSE(clients.back()->Open(port)) << i;
  }
  TTestClient eleventh;
  // The TCP connection itself succeeds, because the system completes it for the listening socket.
  // The refusal shows in the handshake.
  ASSERT_FALSE(eleventh.Connect(port));
  const beast::error_code refused = eleventh.Handshake();
  EXPECT_TRUE(ClosedByPeer(refused)) << refused.message();
  {
    std::lock_guard lock(FMutex);
    // A connection turned away is not announced through OnConnect.
    EXPECT_EQ(Connects.size(), 10u);
  }

  // A freed slot takes a new client again.
  clients.back()->Shutdown();
  clients.pop_back();
  // The server notices the close on its own thread, so the count drops a little after the client
  // has gone.
  ASSERT_TRUE(WaitFor([&] { return Server.ConnectionCount() < 10; }));
  TTestClient next;
  ASSERT_FALSE(next.Open(port));
  EXPECT_TRUE(next.Exchange(http::verb::get, "/x"));
}

TEST_F(TransportTest, StalledConnectionsAreClosedByTheirTimeout) {
  Handler = [](const THTTPRequestInfo& req, THTTPResponseInfo& res) {
    if (req.Document == "/big") res.ContentBody.assign(64 * 1024 * 1024, 'x');
  };
  // Only the phase under test has a short time-out, so a slow machine cannot trip another one.
  const THTTPSServerTimeouts slow{20s, 20s, 20s, 20s};
  const auto only = [&](std::chrono::milliseconds THTTPSServerTimeouts::*phase) {
    THTTPSServerTimeouts t = slow;
    t.*phase = 300ms;
    return t;
  };
  struct Case {
    const char* name;
    THTTPSServerTimeouts timeouts;
    std::function<void(TTestClient&)> stall;
    const char* message;
  } cases[] = {
      {"no TLS handshake", only(&THTTPSServerTimeouts::Handshake), [](TTestClient&) {},
       "error: TLS handshake: timed out"},
      {"no request", only(&THTTPSServerTimeouts::ReadRequest),
       [](TTestClient& c) { ASSERT_FALSE(c.Handshake()); }, "error: Reading request: timed out"},
      {"half a request", only(&THTTPSServerTimeouts::ReadRequest),
       [](TTestClient& c) {
         ASSERT_FALSE(c.Handshake());
         ASSERT_FALSE(c.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n"));
       },
       "error: Reading request: timed out"},
      {"idle after a request", only(&THTTPSServerTimeouts::KeepAliveIdle),
       [](TTestClient& c) {
         ASSERT_FALSE(c.Handshake());
         ASSERT_TRUE(c.Exchange(http::verb::get, "/x"));
       },
       "error: Waiting for the next request: timed out"},
      {"answer never read", only(&THTTPSServerTimeouts::WriteAnswer),
       [](TTestClient& c) {
         ASSERT_FALSE(c.Handshake());
         http::request<http::string_body> req{http::verb::get, "/big", 11};
         ASSERT_FALSE(c.Send(req));
       },
       "error: Writing answer: timed out"},
  };
  for (const auto& c : cases) {
    // Wine does not end a send that is pending when its socket is closed, so a write that the
    // peer never reads outlasts its time-out there (Windows itself ends it).
    if (std::string(c.name) == "answer never read" && RunningUnderWine()) continue;
    Server.Deactivate();
    Server.Timeouts = c.timeouts;
    const unsigned short port = Start();
    TTestClient client;
    ASSERT_FALSE(client.Connect(port)) << c.name;
    c.stall(client);
    EXPECT_TRUE(WaitForException(c.message)) << c.name;
    if (std::string(c.name) != "answer never read") {
      EXPECT_TRUE(ClosedByPeer(client.ReadUntilClosed())) << c.name;
    }
  }
}

TEST_F(TransportTest, ClientCloseIsReportedAsGraceful) {
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  ASSERT_TRUE(client.Exchange(http::verb::get, "/x"));
  client.Shutdown();
  EXPECT_TRUE(WaitForException("graceful: Connection closed gracefully by client"));
  std::lock_guard lock(FMutex);
  // One close gives one report; it must not be followed by an error for the same connection.
  EXPECT_EQ(Exceptions.size(), 1u);
}

TEST_F(TransportTest, TrafficEntriesMaskSecretsAndSummarizeBinaryBodies) {
  Handler = [](const THTTPRequestInfo& req, THTTPResponseInfo& res) {
    // Chooses between an answer with a secret in its JSON and a binary one, so both ways of
    // logging an answer are used.
    res.ContentType = req.Document == "/image" ? "image/jpeg" : "application/json";
    res.ContentBody =
        req.Document == "/image" ? std::string(1000, '\xFF') : R"({"Token":"ABCDEF0123456789"})";
  };
  WantTraffic = true;
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  // Secrets travel in four places in this test: the query, a request header, a form body and the
  // answer's JSON. Each has a value of its own, so that a leak can be traced to its place.
  http::request<http::string_body> login{http::verb::get, "/LOGIN?username=web&password=Sesame1",
                                         11};
  login.set("API-token", "TOKEN0123");
  ASSERT_FALSE(client.Send(login));
  TTestClient::TResponse res;
  ASSERT_FALSE(client.Receive(res));
  // Masking applies to the log entry; the client must receive the real token.
  EXPECT_EQ(res.body(), R"({"Token":"ABCDEF0123456789"})");
  ASSERT_TRUE(client.Exchange(http::verb::post, "/form", "password=Sesame2",
                              "application/x-www-form-urlencoded"));
  ASSERT_TRUE(client.Exchange(http::verb::get, "/image"));
  client.Shutdown();
  // The disconnect entry is the last of the connection. Once it is there nothing more is added,
  // and the list can be read without the lock.
  ASSERT_TRUE(WaitFor([&] {
    return !Traffic.empty() && Traffic.back().find("Disconnected.") != std::string::npos;
  }));

  std::string all;
  int recv = 0, sent = 0, stat = 0;
  for (const auto& e : Traffic) {
    all += e + "\n";
    // The comparison adds 1 for an entry that contains the word and 0 otherwise.
    recv += e.find(" Recv ") != std::string::npos;
    sent += e.find(" Sent ") != std::string::npos;
    stat += e.find(" Stat ") != std::string::npos;
    EXPECT_TRUE(e.starts_with("127.0.0.1:")) << e;
  }
  EXPECT_EQ(recv, 3);
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(stat, 2);
  for (const char* secret : {"Sesame1", "Sesame2", "TOKEN0123", "ABCDEF0123456789"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  EXPECT_NE(all.find("password=*****"), std::string::npos);
  EXPECT_NE(all.find("<1000 bytes of image/jpeg>"), std::string::npos);
}

TEST_F(TransportTest, NoTrafficEntriesWhileNobodyWantsThem) {
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  ASSERT_TRUE(client.Exchange(http::verb::get, "/x"));
  client.Shutdown();
  // That no entry was made can be judged only when the connection is over, so the test first waits
  // for the report of its end.
  EXPECT_TRUE(WaitForException("graceful"));
  std::lock_guard lock(FMutex);
  EXPECT_TRUE(Traffic.empty());
}

TEST_F(TransportTest, HandlerExceptionIsAnswered500WithItsMessage) {
  Handler = [](const THTTPRequestInfo&, THTTPResponseInfo& res) {
    // Set before the exception to show that what a failed handler has prepared is thrown away: the
    // body below must be empty.
    res.ContentBody = "partial";
    throw std::runtime_error("boom");
  };
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  const auto res = client.Exchange(http::verb::get, "/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500u);
  EXPECT_EQ(res->reason(), "Exception: boom");
  EXPECT_EQ(res->body(), "");
}

TEST_F(TransportTest, CloseConnectionAnswerSaysCloseAndCloses) {
  Handler = [](const THTTPRequestInfo&, THTTPResponseInfo& res) {
    res.ResponseNo = 404;
    res.SetHeader("Connection", "keep-alive");
    // This wins over the keep-alive header the handler has just set; the answer must announce the
    // close that follows.
    res.CloseConnection = true;
  };
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  const auto res = client.Exchange(http::verb::get, "/nowhere");
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)[http::field::connection], "close");
  EXPECT_TRUE(ClosedByPeer(client.ReadUntilClosed()));
}

TEST_F(TransportTest, IntermediateCertificateCompletesThePresentedChain) {
  const std::string caPass = "CaPass12345!x";
  // The last argument makes this certificate an authority. The leaf after it is signed with it and
  // has a different pass phrase, the one that GetPassword returns.
  const TTestCertificate ca = MakeTestCertificate(Dir->Path(), "ca", caPass, true);
  const TTestCertificate leaf = MakeTestCertificate(Dir->Path(), "leaf", kPass, false, &ca);
  Server.CertificateFile = leaf.CertificateFile;
  Server.KeyFile = leaf.KeyFile;
  Server.IntermediateCertificateFile = ca.CertificateFile;
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  // Leaf and intermediate make two. The server's certificate file holds the leaf, so the second
  // one shows that the intermediate file was added to what the server presents.
  EXPECT_EQ(client.PeerChainLength(), 2);
  EXPECT_TRUE(client.Exchange(http::verb::get, "/x"));
}

TEST_F(TransportTest, DeactivateClosesOpenConnectionsAndActivateListensAgain) {
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  ASSERT_TRUE(client.Exchange(http::verb::get, "/x"));
  Server.Deactivate();
  EXPECT_FALSE(Server.Active());
  // Checked without waiting: by the time Deactivate returns, the connections must be gone, not
  // merely asked to end.
  EXPECT_EQ(Server.ConnectionCount(), 0);
  EXPECT_TRUE(ClosedByPeer(client.ReadUntilClosed()));

  TTestClient again;
  // The same server object is started a second time and may listen on another port, hence the new
  // call of Start.
  ASSERT_FALSE(again.Open(Start()));
  EXPECT_TRUE(again.Exchange(http::verb::get, "/x"));
}

// A body producer that hands out the given pieces, one per call, and then ends, or fails when
// failAfter pieces are out. Counts its calls.
struct TPieces {
  std::vector<std::string> Pieces;
  // The default is larger than any number of pieces, so the producer does not fail unless a test
  // says so.
  size_t FailAfter = SIZE_MAX;
  // Shared, because the producer works on copies of the members. The test and all producers made
  // from this object count in the same place.
  std::shared_ptr<std::atomic<int>> Calls = std::make_shared<std::atomic<int>>(0);

  TBodyProducer Producer() const {
    // The position belongs to one producer and is shared by its copies. A new call of Producer
    // starts again at the first piece, so one TPieces can serve several requests.
    auto next = std::make_shared<size_t>(0);
    return [pieces = Pieces, failAfter = FailAfter, calls = Calls, next](
               std::string& piece, THTTPResponseInfo& failure) {
      ++*calls;
      // Tested before a piece is handed out. With FailAfter 2 the first two calls deliver and the
      // third fails; with 0 nothing is ever delivered.
      if (*next == failAfter) {
        failure.ResponseNo = 503;
        failure.ResponseText = "Not now";
        return TBodyStep::Failed;
      }
      piece += pieces[(*next)++];
      // Done comes together with the last piece, not in a call after it, so four pieces take four
      // calls. There must be at least one piece unless FailAfter is 0.
      return *next == pieces.size() ? TBodyStep::Done : TBodyStep::More;
    };
  }
};

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

// A body made while it is sent leaves in chunks; HEAD answers the same headers without making
// any of it; a client without chunks gets the body up to the end of the connection.
TEST_F(TransportTest, ProducedBodyIsSentChunkedAndHeadMakesNone) {
  // The empty second piece must not end the body. In chunked coding a chunk of length zero marks
  // the end, so it may not be sent as one.
  TPieces pieces{{"first", "", std::string(200 * 1024, 'x'), "last"}};
  Handler = [&](const THTTPRequestInfo&, THTTPResponseInfo& res) {
    res.ContentType = "images/zip";
    res.SetHeader("Connection", "keep-alive");
    res.BodyProducer = pieces.Producer();
  };
  const unsigned short port = Start();
  TTestClient client;
  ASSERT_FALSE(client.Open(port));
  const auto get = client.Exchange(http::verb::get, "/all");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->result_int(), 200u);
  EXPECT_EQ(get->body(), Joined(pieces.Pieces));
  EXPECT_EQ((*get)[http::field::transfer_encoding], "chunked");
  // The length is not known when the headers leave, and a chunked message must not state one.
  EXPECT_EQ(get->count(http::field::content_length), 0u);
  EXPECT_EQ((*get)[http::field::content_type], "images/zip");
  EXPECT_EQ((*get)[http::field::connection], "keep-alive");
  EXPECT_EQ(pieces.Calls->load(), 4);

  const auto head = client.Exchange(http::verb::head, "/all");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_EQ((*head)[http::field::transfer_encoding], "chunked");
  // HEAD cannot give a length either, since finding it would mean making the body.
  EXPECT_EQ(head->count(http::field::content_length), 0u);
  EXPECT_EQ((*head)[http::field::content_type], "images/zip");
  EXPECT_EQ(pieces.Calls->load(), 4) << "HEAD made a piece of the body";
  // Nothing of a body followed the HEAD answer: the next answer reads clean.
  const auto again = client.Exchange(http::verb::get, "/all");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), Joined(pieces.Pieces));

  // HTTP/1.0 knows no chunks: the body ends with the connection, closed politely (a close
  // without the TLS close would fail the read as truncated).
  TTestClient old;
  ASSERT_FALSE(old.Open(port));
  ASSERT_FALSE(old.WriteRaw("GET /all HTTP/1.0\r\nHost: x\r\n\r\n"));
  TTestClient::TResponse res;
  ASSERT_FALSE(old.Receive(res));
  // Without a length or chunks the client takes what comes until the close, so the whole body must
  // have been sent before the connection ends.
  EXPECT_EQ(res.body(), Joined(pieces.Pieces));
  EXPECT_EQ(res.count(http::field::transfer_encoding), 0u);
  EXPECT_EQ(res[http::field::connection], "close");
  EXPECT_TRUE(ClosedByPeer(old.ReadUntilClosed()));
}

// Before the first byte a failure is an answer like any other and the connection goes on; after
// it the transfer is left unfinished and the connection ends, so the client cannot take the part
// for the whole.
TEST_F(TransportTest, ProducerFailureIsAnAnswerBeforeTheFirstByteAndACutAfterIt) {
  struct Case {
    const char* name;
    TPieces pieces;
    bool answered;
  } cases[] = {
      {"fails at once", {{"never"}, 0}, true},
      {"fails after the first piece", {{"first", std::string(64 * 1024, 'y'), "never"}, 2}, false},
  };
  for (const auto& c : cases) {
    // Assigned while the server is down: the first pass has not started it yet, and each pass ends
    // with Deactivate. The other path returns a plain body, which shows whether the connection
    // still works.
    Handler = [&](const THTTPRequestInfo& req, THTTPResponseInfo& res) {
      res.ContentType = "application/json";
      res.SetHeader("Connection", "keep-alive");
      if (req.Document == "/all") {
        res.ContentType = "images/zip";
        res.BodyProducer = c.pieces.Producer();
      } else {
        res.ContentBody = "plain";
      }
    };
    const unsigned short port = Start();
    TTestClient client;
    ASSERT_FALSE(client.Open(port)) << c.name;
    http::request<http::string_body> req{http::verb::get, "/all", 11};
    ASSERT_FALSE(client.Send(req)) << c.name;
    TTestClient::TResponse res;
    const beast::error_code ec = client.Receive(res);
    if (c.answered) {
      ASSERT_FALSE(ec) << c.name << ": " << ec.message();
      EXPECT_EQ(res.result_int(), 503u) << c.name;
      EXPECT_EQ(res.reason(), "Not now") << c.name;
      EXPECT_EQ(res.body(), "") << c.name;
      // The failure replaces status and text; the content type the handler had set stays.
      EXPECT_EQ(res[http::field::content_type], "images/zip") << c.name;
      const auto next = client.Exchange(http::verb::get, "/plain");
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->body(), "plain") << c.name;
    } else {
      // The connection ended under the body, without a TLS close.
      EXPECT_TRUE(ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
          << c.name << ": " << ec.message();
    }
    // Ends the connection threads before Exceptions is examined, so that no report can come in
    // later. It also lets the next pass replace Handler.
    Server.Deactivate();
    std::lock_guard lock(FMutex);
    // A producer that fails is an expected outcome, whether it is answered or cut off, and must
    // not be reported as a server error.
    for (const auto& e : Exceptions) EXPECT_FALSE(e.starts_with("error: ")) << c.name << ": " << e;
  }
}

// The write time-out is one of progress: an answer that takes longer than it in all is sent to a
// client that keeps taking it, and a client that takes nothing is let go.
TEST_F(TransportTest, ProgressTimeOutEndsOnlyAClientThatTakesNothing) {
  // Wine does not end a send that is pending when its socket is closed (Windows itself does).
  if (RunningUnderWine()) GTEST_SKIP() << "Wine keeps a pending send past its socket's close";
  Server.Timeouts = {20s, 20s, 20s, 300ms};
  Handler = [](const THTTPRequestInfo& req, THTTPResponseInfo& res) {
    auto count = std::make_shared<int>(0);
    if (req.Document == "/slow") {
      // 12 pieces 60 ms apart: more than twice the time-out for the whole answer.
      res.BodyProducer = [count](std::string& piece, THTTPResponseInfo&) {
        std::this_thread::sleep_for(60ms);
        piece.assign(1024, static_cast<char>('a' + *count));
        return ++*count == 12 ? TBodyStep::Done : TBodyStep::More;
      };
    } else {
      // Endless for a client that never reads: far more than the socket buffers hold.
      res.BodyProducer = [count](std::string& piece, THTTPResponseInfo&) {
        piece.assign(1 << 20, 'z');
        return ++*count == 1024 ? TBodyStep::Done : TBodyStep::More;
      };
    }
  };
  const unsigned short port = Start();
  TTestClient reader;
  ASSERT_FALSE(reader.Open(port));
  const auto start = std::chrono::steady_clock::now();
  const auto slow = reader.Exchange(http::verb::get, "/slow");
  ASSERT_TRUE(slow);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(slow->body().size(), 12u * 1024u);
  EXPECT_EQ(slow->body().substr(11 * 1024), std::string(1024, 'l'));

  TTestClient stalled;
  ASSERT_FALSE(stalled.Open(port));
  http::request<http::string_body> req{http::verb::get, "/endless", 11};
  ASSERT_FALSE(stalled.Send(req));
  EXPECT_TRUE(WaitForException("error: Writing answer: timed out"));
  // Its slot is free again; the reader's connection is still there.
  for (int i = 0; i < 200 && Server.ConnectionCount() > 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Server.ConnectionCount(), 1);
}

// A returning client skips the full handshake: its session is resumed from a ticket, or, for a
// client that takes no tickets, from the server's session cache. A session the server no longer
// knows (the listener was activated anew) costs a full handshake, not the connection.
TEST_F(TransportTest, ReturningClientResumesItsSession) {
  for (const bool tickets : {true, false}) {
    SCOPED_TRACE(tickets ? "ticket" : "session cache");
    TClientTLS tls;
    // Decides which of the two ways of resuming is tested; the rest of the test is the same for
    // both.
    tls.Tickets = tickets;
    unsigned short port = Start();
    SSL_SESSION* session = nullptr;
    {
      TTestClient first(tls);
      ASSERT_FALSE(first.Open(port));
      EXPECT_FALSE(first.SessionReused());
      ASSERT_TRUE(first.Exchange(http::verb::get, "/x"));
      // The session outlives the client it came from. The test keeps it for two later connections
      // and frees it after the second.
      session = first.Session();
      first.Shutdown();
    }
    ASSERT_NE(session, nullptr);
    // The first connection is over on the server's side too, as a returning client's would be.
    for (int i = 0; i < 200 && Server.ConnectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Server.ConnectionCount(), 0);
    {
      TTestClient returning(tls);
      // Must come before Open, because a client offers its session in the first message of the
      // handshake.
      returning.OfferSession(session);
      ASSERT_FALSE(returning.Open(port));
      EXPECT_TRUE(returning.SessionReused());
      const auto res = returning.Exchange(http::verb::get, "/x");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body(), R"({"ok":true})");
      returning.Shutdown();
    }
    // Stopping and starting the server makes it forget its sessions, while the client still holds
    // the old one. That is the situation of the next block.
    Server.Deactivate();
    port = Start();
    {
      TTestClient stale(tls);
      stale.OfferSession(session);
      ASSERT_FALSE(stale.Open(port));
      // The full handshake took place although an old session was offered; the request after it
      // shows that the connection works.
      EXPECT_FALSE(stale.SessionReused());
      EXPECT_TRUE(stale.Exchange(http::verb::get, "/x"));
      stale.Shutdown();
    }
    SSL_SESSION_free(session);
    Server.Deactivate();
  }
}

// ---- Connection slots ----

// Ten kept-alive connections rest between requests; a newcomer takes the slot of the one that has
// rested longest, not of the oldest connection, and nobody else is disturbed.
TEST_F(TransportTest, NewConnectionTakesTheSlotOfTheLongestResting) {
  Server.MaxConnections = 10;
  const unsigned short port = Start();
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<TTestClient>());
    ASSERT_FALSE(clients.back()->Open(port)) << i;
    ASSERT_TRUE(clients.back()->Exchange(http::verb::get, "/x")) << i;
    std::this_thread::sleep_for(2ms);
  }
  TTestClient eleventh;
  ASSERT_FALSE(eleventh.Open(port));
  EXPECT_TRUE(eleventh.Exchange(http::verb::get, "/eleventh"));
  EXPECT_TRUE(ClosedByPeer(clients[0]->ReadUntilClosed()));
  // The eleventh's thread marks it resting once it has seen its answer written; on a loaded
  // machine that may come after the others below are answered again, and then one of them would
  // have rested longer. A moment's wait lets it mark itself first.
  std::this_thread::sleep_for(200ms);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(clients[i]->Exchange(http::verb::get, "/x")) << i;
  EXPECT_EQ(Server.ConnectionCount(), 10);

  // Now the eleventh has rested longest, though it is the newest connection. A connection rests
  // once its thread has seen its answer written, which on a loaded machine may come well after
  // the client read it: until then every slot is busy and a newcomer is closed.
  std::unique_ptr<TTestClient> twelfth;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(20ms);
    twelfth = std::make_unique<TTestClient>();
    if (!twelfth->Open(port) && twelfth->Exchange(http::verb::get, "/twelfth")) break;
    twelfth.reset();
  }
  EXPECT_TRUE(twelfth);
  EXPECT_TRUE(ClosedByPeer(eleventh.ReadUntilClosed()));
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(clients[i]->Exchange(http::verb::get, "/x")) << i;
  // A slot taken over is no failure of the connection that lost it.
  std::lock_guard lock(FMutex);
  for (const std::string& e : Exceptions) EXPECT_EQ(e.rfind("error: ", 0), std::string::npos) << e;
}

// Connections that are in the middle of something keep their slots: the newcomer is closed at
// once, as when no connection rests.
TEST_F(TransportTest, BusyConnectionsKeepTheirSlots) {
  TSlowAnswers slow;
  Handler = [&](const THTTPRequestInfo& req, THTTPResponseInfo&) { slow.Hold(req); };
  const auto release = [&] { slow.Release(); };
  struct TCase {
    const char* Name;
    std::function<void(TTestClient&)> Occupy;
  } const cases[] = {
      {"before its first request", [](TTestClient&) {}},
      {"reading a request body",
       [](TTestClient& c) {
         ASSERT_FALSE(c.WriteRaw("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
       }},
      {"making its answer",
       [](TTestClient& c) {
         ASSERT_FALSE(c.Send(http::request<http::string_body>{http::verb::get, "/slow", 11}));
       }},
  };
  Server.MaxConnections = 10;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    slow.Shut();
    const unsigned short port = Start();
    std::vector<std::unique_ptr<TTestClient>> clients;
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<TTestClient>());
      ASSERT_FALSE(clients.back()->Open(port)) << i;
      c.Occupy(*clients.back());
    }
    TTestClient eleventh;
    ASSERT_FALSE(eleventh.Connect(port));
    const beast::error_code refused = eleventh.Handshake();
    EXPECT_TRUE(ClosedByPeer(refused)) << refused.message();
    EXPECT_EQ(Server.ConnectionCount(), 10);
    // The handlers end before the gate closes again for the next case.
    release();
    Server.Deactivate();
  }
}

// When every slot is taken, a connection whose request is late gives way to a newcomer: first
// one resting between requests, then the longest waiting one of the address holding the most
// slots, once it has waited out the grace that holds against the newcomer's address. Whoever
// loses the slot is closed; every other holder is still served.
TEST_F(TransportTest, LateRequestsGiveTheirSlotsAway) {
  TSlowAnswers slow;
  Handler = [&](const THTTPRequestInfo& req, THTTPResponseInfo&) { slow.Hold(req); };
  const auto release = [&] { slow.Release(); };
  // What a holder does with its slot, and how it is served to the end when it keeps it.
  struct THold {
    std::function<void(TTestClient&)> Occupy;
    std::function<std::optional<TTestClient::TResponse>(TTestClient&)> Finish;
  };
  const auto receive = [](TTestClient& c) -> std::optional<TTestClient::TResponse> {
    TTestClient::TResponse res;
    if (c.Receive(res)) return std::nullopt;
    return res;
  };
  const THold tcpOnly{[](TTestClient&) {},
                      [](TTestClient& c) -> std::optional<TTestClient::TResponse> {
                        if (c.Handshake()) return std::nullopt;
                        return c.Exchange(http::verb::get, "/late");
                      }};
  const THold silentTLS{[](TTestClient& c) { ASSERT_FALSE(c.Handshake()); },
                        [](TTestClient& c) { return c.Exchange(http::verb::get, "/late"); }};
  const THold halfHead{[](TTestClient& c) {
                         ASSERT_FALSE(c.Handshake());
                         ASSERT_FALSE(c.WriteRaw("GET /late HTTP/1.1\r\nHost: x\r\n"));
                       },
                       [&](TTestClient& c) -> std::optional<TTestClient::TResponse> {
                         if (c.WriteRaw("\r\n")) return std::nullopt;
                         return receive(c);
                       }};
  const THold halfBody{
      [](TTestClient& c) {
        ASSERT_FALSE(c.Handshake());
        ASSERT_FALSE(c.WriteRaw("POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"));
      },
      [&](TTestClient& c) -> std::optional<TTestClient::TResponse> {
        if (c.WriteRaw("def")) return std::nullopt;
        return receive(c);
      }};
  const THold resting{[](TTestClient& c) {
                        ASSERT_FALSE(c.Handshake());
                        ASSERT_TRUE(c.Exchange(http::verb::get, "/first"));
                      },
                      [](TTestClient& c) { return c.Exchange(http::verb::get, "/again"); }};
  const THold answering{
      [](TTestClient& c) {
        ASSERT_FALSE(c.Handshake());
        ASSERT_FALSE(c.Send(http::request<http::string_body>{http::verb::get, "/slow", 11}));
      },
      [&](TTestClient& c) {
        release();
        return receive(c);
      }};
  struct THolder {
    const char* Address;
    const THold* Hold;
  };
  const THTTPSServerSlotGrace shortGraces{100ms, 200ms};
  struct TCase {
    const char* Name;
    THTTPSServerSlotGrace Grace;
    std::vector<THolder> Holders;  // oldest first
    const char* Newcomer;
    int Taken;  // the holder whose slot the newcomer gets; -1: the newcomer is closed
  } const cases[] = {
      {"the address with most slots loses its longest waiting",
       shortGraces,
       {{"127.0.0.3", &silentTLS}, {"127.0.0.1", &silentTLS}, {"127.0.0.1", &silentTLS}},
       "127.0.0.2",
       1},
      {"a resting connection goes before a late one",
       shortGraces,
       {{"127.0.0.1", &silentTLS}, {"127.0.0.1", &silentTLS}, {"127.0.0.3", &resting}},
       "127.0.0.2",
       2},
      {"no handshake yet",
       shortGraces,
       {{"127.0.0.1", &tcpOnly}, {"127.0.0.1", &tcpOnly}},
       "127.0.0.2",
       0},
      {"half a head",
       shortGraces,
       {{"127.0.0.1", &halfHead}, {"127.0.0.1", &halfHead}},
       "127.0.0.2",
       0},
      {"body still arriving",
       shortGraces,
       {{"127.0.0.1", &halfBody}, {"127.0.0.3", &silentTLS}},
       "127.0.0.2",
       0},
      {"connections being answered keep their slots",
       shortGraces,
       {{"127.0.0.1", &answering}, {"127.0.0.1", &answering}},
       "127.0.0.2",
       -1},
      {"within the grace against another address",
       {20s, 20s},
       {{"127.0.0.1", &silentTLS}, {"127.0.0.1", &silentTLS}},
       "127.0.0.2",
       -1},
      {"within the grace against the same address",
       {100ms, 20s},
       {{"127.0.0.1", &silentTLS}, {"127.0.0.1", &silentTLS}},
       "127.0.0.1",
       -1},
      {"past the grace against the same address",
       shortGraces,
       {{"127.0.0.1", &silentTLS}, {"127.0.0.1", &silentTLS}},
       "127.0.0.1",
       0},
      {"the grace depends on the newcomer's address",
       {20s, 100ms},
       {{"127.0.0.2", &silentTLS}, {"127.0.0.1", &silentTLS}},
       "127.0.0.1",
       1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    slow.Shut();
    Server.MaxConnections = static_cast<int>(c.Holders.size());
    Server.SlotGrace = c.Grace;
    const unsigned short port = Start();
    std::vector<std::unique_ptr<TTestClient>> holders;
    for (const THolder& h : c.Holders) {
      holders.push_back(std::make_unique<TTestClient>());
      holders.back()->SourceAddress = h.Address;
      ASSERT_FALSE(holders.back()->Connect(port));
      h.Hold->Occupy(*holders.back());
      std::this_thread::sleep_for(5ms);  // "longest waiting" must not be a tie
    }
    // Every grace that is not 20 s has passed.
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(Server.ConnectionCount(), Server.MaxConnections);
    TTestClient newcomer;
    newcomer.SourceAddress = c.Newcomer;
    ASSERT_FALSE(newcomer.Connect(port));
    if (c.Taken < 0) {
      const beast::error_code refused = newcomer.Handshake();
      EXPECT_TRUE(ClosedByPeer(refused)) << refused.message();
    } else {
      ASSERT_FALSE(newcomer.Handshake());
      EXPECT_TRUE(newcomer.Exchange(http::verb::get, "/newcomer"));
    }
    for (size_t i = 0; i < holders.size(); ++i) {
      if (static_cast<int>(i) == c.Taken) {
        EXPECT_TRUE(ClosedByPeer(holders[i]->ReadUntilClosed())) << i;
      } else {
        const auto res = c.Holders[i].Hold->Finish(*holders[i]);
        EXPECT_TRUE(res && res->result_int() == 200u) << i;
      }
    }
    release();
    Server.Deactivate();
  }
  // A slot taken over is no failure of the connection that lost it.
  std::lock_guard lock(FMutex);
  for (const std::string& e : Exceptions) EXPECT_EQ(e.rfind("error: ", 0), std::string::npos) << e;
}

// A body must keep its pace once its head is read; a late one is answered 408 and closed.
TEST_F(TransportTest, BodyThatFallsBehindIs408AndCloses) {
  Server.Limits.MinBodyBytesPerSecond = 1024;
  Server.Limits.BodyAllowance = 300ms;
  const unsigned short port = Start();
  const std::string head = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n";
  struct {
    const char* Name;
    std::function<beast::error_code(TTestClient&)> Send;
  } const late[] = {
      {"stops after a few bytes", [&](TTestClient& c) { return c.WriteRaw(head + "abc"); }},
      {"a byte now and then",
       [&](TTestClient& c) {
         // Twenty bytes a second for longer than the allowance; then the client waits, so it
         // does not write into a connection the server has closed.
         beast::error_code ec = c.WriteRaw(head);
         for (int i = 0; i < 10 && !ec; ++i) {
           std::this_thread::sleep_for(50ms);
           ec = c.WriteRaw("x");
         }
         return ec;
       }},
  };
  for (const auto& c : late) {
    SCOPED_TRACE(c.Name);
    TTestClient client;
    ASSERT_FALSE(client.Open(port));
    c.Send(client);
    TTestClient::TResponse res;
    ASSERT_FALSE(client.Receive(res));
    EXPECT_EQ(res.result_int(), 408u);
    EXPECT_EQ(res[http::field::connection], "close");
    EXPECT_TRUE(ClosedByPeer(client.ReadUntilClosed()));
  }
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_TRUE(WaitForException("error: Reading request: body too slow, "));

  // A body at four times the pace, in pieces, is read to its end.
  TTestClient client;
  ASSERT_FALSE(client.Open(port));
  ASSERT_FALSE(client.WriteRaw(head));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(250ms);
    ASSERT_FALSE(client.WriteRaw(std::string(1024, static_cast<char>('a' + i))));
  }
  TTestClient::TResponse res;
  ASSERT_FALSE(client.Receive(res));
  EXPECT_EQ(res.result_int(), 200u);
  ASSERT_EQ(RequestCount(), 1u);
  EXPECT_EQ(Requests[0].Body.size(), 4096u);
}

// The handshake and the head of the first request share one deadline; the body after it, and
// the requests after the first, do not.
TEST_F(TransportTest, FirstRequestHasItsOwnDeadline) {
  EXPECT_EQ(THTTPSServerTimeouts{}.FirstRequest, 10s);
  THTTPSServerTimeouts timeouts{20s, 20s, 20s, 20s};
  timeouts.FirstRequest = 1s;
  Server.Timeouts = timeouts;
  const unsigned short port = Start();
  struct TCase {
    const char* Name;
    std::function<void(TTestClient&)> Stall;
    const char* Message;
  } const cases[] = {
      {"no TLS handshake", [](TTestClient&) {}, "error: TLS handshake: timed out"},
      {"no request", [](TTestClient& c) { ASSERT_FALSE(c.Handshake()); },
       "error: Reading request: timed out"},
      // Each line arrives well within the phase's time-out, the whole head does not.
      {"a head sent line by line",
       [](TTestClient& c) {
         ASSERT_FALSE(c.Handshake());
         beast::error_code ec = c.WriteRaw("GET /late HTTP/1.1\r\nHost: x\r\n");
         for (int i = 0; i < 25 && !ec; ++i) {
           std::this_thread::sleep_for(100ms);
           ec = c.WriteRaw("X-Line: " + std::to_string(i) + "\r\n");
         }
         if (!ec) c.WriteRaw("\r\n");
       },
       "error: Reading request: timed out"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestClient client;
    ASSERT_FALSE(client.Connect(port));
    c.Stall(client);
    EXPECT_TRUE(WaitForException(c.Message));
    EXPECT_TRUE(ClosedByPeer(client.ReadUntilClosed()));
  }
  EXPECT_EQ(RequestCount(), 0u);

  // A head in time, then a slow body; then a second request after a rest longer than the
  // first request's deadline.
  TTestClient client;
  ASSERT_FALSE(client.Open(port));
  ASSERT_FALSE(client.WriteRaw("POST /slowbody HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n"));
  for (const char* part : {"ab", "cd", "ef"}) {
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(client.WriteRaw(part));
  }
  TTestClient::TResponse response;
  ASSERT_FALSE(client.Receive(response));
  EXPECT_EQ(response.result_int(), 200u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(client.Exchange(http::verb::get, "/second"));
  ASSERT_EQ(RequestCount(), 2u);
  EXPECT_EQ(Requests[0].Body, "abcdef");
}

// ---- Accept failures ----

// A listening socket that fails cannot be mended by waiting: the listener says so once, and a
// new activation listens again.
// The listening socket is found among the descriptors of the process (/proc/self/fd) and shut
// down, which makes a POSIX accept fail with EINVAL: Linux only.
#ifndef _WIN32
TEST_F(TransportTest, FailedListeningSocketIsReportedAndEndsAccepting) {
  std::vector<std::string> failures;
  Server.OnListenerFailed = [&](const std::string& reason) { Record(failures, reason); };
  const unsigned short port = Start();
  const int fd = ListeningSocketOf(port);
  ASSERT_GE(fd, 0);
  // Shut down, a listening socket refuses every further accept with EINVAL.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_TRUE(WaitFor([&] { return !failures.empty(); }));
  EXPECT_EQ(failures[0], "Accepting a connection: Invalid argument");
  EXPECT_TRUE(WaitForException(
      "error: Accepting a connection: Invalid argument; no further connections are accepted"));
  std::this_thread::sleep_for(300ms);  // no retry follows
  {
    std::lock_guard lock(FMutex);
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(Exceptions.size(), 1u);
  }
  Server.Deactivate();
  TTestClient client;
  ASSERT_FALSE(client.Open(Start()));
  EXPECT_TRUE(client.Exchange(http::verb::get, "/x"));
}
#endif

}  // namespace

}  // namespace ovix
