// The demo client's core: configuration, URL building, sample counters and the HTTPS layer
// against a local TLS server.

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "ClientConfiguration.h"
#include "HttpClient.h"
#include "RequestCounters.h"
#include "TestTlsServer.h"

namespace ovix {

using namespace clienttest;

// ---------------------------------------------------------------------------------------------
// Configuration

struct TConfigCase {
  // Becomes the last part of the test's name through the lambda at the end of the instantiation,
  // so it must be unique in its suite and hold only characters that GoogleTest allows in a name.
  const char* Name;
  const char* IniText;  // nullptr: no file at all
  // The whole URL, so one comparison covers scheme, host and port, with the defaults for whatever
  // the text leaves out.
  const char* BaseURL;
  const char* CAFileName;  // expected file name of CAFile, "" when unset
};

class ClientConfigurationTest : public ::testing::TestWithParam<TConfigCase> {};

TEST_P(ClientConfigurationTest, ReadsServerSection) {
  const TConfigCase& c = GetParam();
  TTempDir dir;
  // The path is built whether or not the file gets written: "NoFile" hands the constructor a path
  // with nothing behind it, while "EmptyFile" gives it a real file of zero bytes. Both must end in
  // the defaults.
  const auto ini = dir.Path() / TClientConfiguration::FileName;
  if (c.IniText) WriteFile(dir.Path(), TClientConfiguration::FileName, c.IniText);
  const TClientConfiguration config(ini);
  EXPECT_EQ(config.GetBaseURL(), c.BaseURL);
  // The file names only demo-ca.pem, and the result must be that name joined to the folder of the
  // ini file, not to the current folder. The certificate itself is not created here, so reading
  // the configuration may not depend on its existence.
  if (*c.CAFileName) {
    EXPECT_EQ(config.CAFile(), dir.Path() / c.CAFileName);
  } else {
    EXPECT_TRUE(config.CAFile().empty());
  }
}

// Each text bends one rule. "NamesIgnoreCase" also has CRLF line ends and blanks around the equals
// sign. "BadPortGivesDefault" holds 40a0, which must give 4000 and not the leading 40.
// "OtherSectionIgnored" has an address under [Client] and an empty [Server], so the address must
// stay 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientConfigurationTest,
    ::testing::Values(TConfigCase{"NoFile", nullptr, "https://127.0.0.1:4000", ""},
                      TConfigCase{"EmptyFile", "", "https://127.0.0.1:4000", ""},
                      TConfigCase{"BothKeys", "[Server]\nServerIP=10.1.2.3\nServerPort=4443\n",
                                  "https://10.1.2.3:4443", ""},
                      TConfigCase{"NamesIgnoreCase",
                                  "[server]\r\nserverip = host.example\r\nSERVERPORT = 81\r\n",
                                  "https://host.example:81", ""},
                      TConfigCase{"FirstKeyWins", "[Server]\nServerPort=4001\nServerPort=4002\n",
                                  "https://127.0.0.1:4001", ""},
                      TConfigCase{"BadPortGivesDefault", "[Server]\nServerPort=40a0\n",
                                  "https://127.0.0.1:4000", ""},
                      TConfigCase{"OtherSectionIgnored", "[Client]\nServerIP=10.9.9.9\n[Server]\n",
                                  "https://127.0.0.1:4000", ""},
                      TConfigCase{"CAFileBesideIni", "[Server]\nCAFile=demo-ca.pem\n",
                                  "https://127.0.0.1:4000", "demo-ca.pem"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// Instance() takes no path, so the only way to steer it is the current folder of the process. It
// hands out one shared object, so this test relies on no earlier call in the same process having
// loaded settings from elsewhere.
TEST(ClientConfigurationInstanceTest, ReadsTheFileInTheCurrentFolder) {
  TTempDir dir;
  // The name is spelled out here instead of taken from FileName, so a change of that constant
  // fails this test.
  WriteFile(dir.Path(), "OvixDemoClient.ini", "[Server]\nServerIP=192.168.7.7\nServerPort=4100\n");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  const std::string url = TClientConfiguration::Instance()->GetBaseURL();
  // Put back before the first check and before `dir` ends, because the current folder belongs to
  // the whole process and later tests would otherwise start in the temporary one.
  std::filesystem::current_path(previous);
  EXPECT_EQ(url, "https://192.168.7.7:4100");
  EXPECT_EQ(TClientConfiguration::Instance(), TClientConfiguration::Instance());
}

// ---------------------------------------------------------------------------------------------
// URLs

struct TURLCase {
  const char* Name;
  // Raw "name=value" entries, not yet encoded; BuildURL has to find the border between name and
  // value itself.
  std::vector<std::string> Parameters;
  const char* Expected;
};

class BuildURLTest : public ::testing::TestWithParam<TURLCase> {};

// The path stays the same in all cases, so a difference can come only from the parameters.
TEST_P(BuildURLTest, JoinsEncodedParameters) {
  EXPECT_EQ(THTTPClient::BuildURL("/GET/IMAGE", GetParam().Parameters), GetParam().Expected);
}

// The first equals sign of an entry divides it and later ones belong to the value: "a=b=c" gives
// a=b%3Dc. Names are encoded too, as n%25me shows. A blank becomes %20 while a plus sign becomes
// %2B, so the two can't be confused, and UTF-8 text is encoded byte by byte: the two bytes C3 BC
// give %C3%BC.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildURLTest,
    ::testing::Values(
        TURLCase{"NoParameters", {}, "/GET/IMAGE"},
        TURLCase{"TwoEntries", {"a=1", "b=2"}, "/GET/IMAGE?a=1&b=2"},
        // The window's sample values are all unreserved: they go out exactly as written.
        TURLCase{
            "SampleValuesUnchanged",
            {"embryoID=D2012.03.04_S0005_I006-2", "imageTime=11.1000003814697", "maxDiff=10",
             "focalPlane=-2", "imageOverlay=true", "patientIDx=QX-B-6604182957_41877.3925160374",
             "x=a~b"},
            "/GET/IMAGE?embryoID=D2012.03.04_S0005_I006-2&imageTime=11.1000003814697&maxDiff=10"
            "&focalPlane=-2&imageOverlay=true&patientIDx=QX-B-6604182957_41877.3925160374&x=a~b"},
        TURLCase{"ReservedCharactersInValue",
                 {"username=Dr Ann", "password=p&ss#w%rd+1"},
                 "/GET/IMAGE?username=Dr%20Ann&password=p%26ss%23w%25rd%2B1"},
        TURLCase{"EqualsSignInValueAndName", {"a=b=c", "n%me=1"}, "/GET/IMAGE?a=b%3Dc&n%25me=1"},
        TURLCase{"EmptyValueKeepsName", {"annotationName="}, "/GET/IMAGE?annotationName="},
        TURLCase{"Utf8BytesEncoded", {"name=J\xC3\xBCrgen"}, "/GET/IMAGE?name=J%C3%BCrgen"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The mask is eight stars whatever the length of the value, even for an empty one, so it doesn't
// show how long the password was. A value ends at the next ampersand or blank, which keeps
// "HTTP/1.1" in a request line. The name counts only directly after a question mark or ampersand:
// "oldpassword" and the text without a query stay as they are.
TEST(MaskQueryParameterTest, HidesOnlyThatParameter) {
  const struct {
    std::string Text;
    std::string Expected;
  } cases[] = {
      {"https://h:1/LOGIN?username=ann&password=s%26cret",
       "https://h:1/LOGIN?username=ann&password=********"},
      {"GET /LOGIN?password=abc&username=ann HTTP/1.1\r\nHost: h\r\n",
       "GET /LOGIN?password=********&username=ann HTTP/1.1\r\nHost: h\r\n"},
      {"/LOGIN?username=ann&password=", "/LOGIN?username=ann&password=********"},
      {"/X?oldpassword=abc&mypassword=1", "/X?oldpassword=abc&mypassword=1"},
      {"no query password=abc", "no query password=abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MaskQueryParameter(c.Text, "password"), c.Expected) << c.Text;
}

// The brackets of an IPv6 address are dropped from the host, and a missing port becomes 443. The
// refused URLs cover a scheme other than https, an empty host, and ports that are zero, above
// 65535 (70000) or not all digits (4x).
TEST(ParseHTTPSURLTest, SplitsAndRefuses) {
  const TURLParts p = ParseHTTPSURL("https://127.0.0.1:4000/GET/PATIENT?patientID=1");
  EXPECT_EQ(p.Host, "127.0.0.1");
  EXPECT_EQ(p.Port, "4000");
  EXPECT_EQ(p.Target, "/GET/PATIENT?patientID=1");
  const TURLParts v6 = ParseHTTPSURL("https://[::1]/");
  EXPECT_EQ(v6.Host, "::1");
  EXPECT_EQ(v6.Port, "443");
  for (const char* bad : {"http://127.0.0.1:4000/", "https://:4000/", "https://h:0/",
                          "https://h:70000/", "https://h:4x/", "ftp://h/"})
    EXPECT_THROW(ParseHTTPSURL(bad), EHTTPClientError) << bad;
}

// ---------------------------------------------------------------------------------------------
// Counters

TEST(RequestCountersTest, ImageByTimeStepsInSinglePrecision) {
  // The counter adds up in float, and the text shows it: the float nearest to 11.1 prints as
  // 11.1000003814697 with 15 digits, where a double would print 11.1. A change to double would
  // alter the requests the window sends. The first call already returns a stepped value, not the
  // start value.
  TRequestCounters counters;
  const char* expected[] = {"11.1000003814697", "12.2000007629395", "13.3000011444092"};
  for (const char* e : expected) EXPECT_EQ(FormatGeneral15(counters.NextImageByTime()), e);
}

// Two calls of the one counter must leave the other at its first value, and two calls of the other
// must not move the first: it goes on with its third value, 13.3.
TEST(RequestCountersTest, ImageTimeCountsOnItsOwn) {
  TRequestCounters counters;
  counters.NextImageByTime();
  counters.NextImageByTime();
  EXPECT_EQ(FormatGeneral15(counters.NextImageTime()), "11.1000003814697");
  EXPECT_EQ(FormatGeneral15(counters.NextImageTime()), "12.2000007629395");
  EXPECT_EQ(FormatGeneral15(counters.NextImageByTime()), "13.3000011444092");
}

// The first value has to be 1, the imageRun that the sample request of btnGetImageByRun carries on
// its first click.
TEST(RequestCountersTest, RunsCountFromOne) {
  TRequestCounters counters;
  EXPECT_EQ(counters.NextRun(), 1);
  EXPECT_EQ(counters.NextRun(), 2);
  EXPECT_EQ(counters.NextRun(), 3);
}

// Fifteen significant digits without trailing zeros. 150.25 is exact in binary and stays short,
// while 0.1f widened to double shows its rounding error as 0.100000001490116.
TEST(FormatGeneral15Test, GeneralFormat) {
  EXPECT_EQ(FormatGeneral15(10.0f), "10");
  EXPECT_EQ(FormatGeneral15(150.25), "150.25");
  EXPECT_EQ(FormatGeneral15(-2), "-2");
  EXPECT_EQ(FormatGeneral15(0.1f), "0.100000001490116");
}

// ---------------------------------------------------------------------------------------------
// HTTPS layer

namespace {

// Certificates are slow to make; every test of one process shares them.
struct TCerts {
  TTestCertificate ServerIP = MakeCertificate("127.0.0.1", "IP:127.0.0.1");
  TTestCertificate Localhost = MakeCertificate("localhost", "DNS:localhost");
  TTestCertificate WrongHost = MakeCertificate("elsewhere.invalid", "DNS:elsewhere.invalid");
  // Must stay above Leaf: members are initialized in the order of their declaration, and Leaf is
  // made with a pointer to this one.
  TTestCertificate CA = MakeCertificate("Test CA", "", nullptr, true);
  TTestCertificate Leaf = MakeCertificate("127.0.0.1", "IP:127.0.0.1", &CA);
};

const TCerts& Certs() {
  // Built at the first call and kept until the process ends, so the references and pointers to
  // certificates in the case tables below stay valid.
  static const TCerts certs;
  return certs;
}

TTestTLSServer::THandler Answer(TTestResponse response) {
  // Captures the response by value, because the handler is called long after this function's
  // argument is gone. The request is ignored: whatever the target, the answer is the same.
  return [response](const TRecordedRequest&) { return response; };
}

// With the reason left empty, a 404 is expected to reach the caller as "Not Found"; see the test
// of the error statuses.
TTestResponse Reply(int status, std::string reason = "", std::string body = "",
                    std::string contentType = "application/json") {
  TTestResponse r;
  r.Status = status;
  r.Reason = std::move(reason);
  r.Body = std::move(body);
  r.ContentType = std::move(contentType);
  return r;
}

TTestResponse Json(std::string body) { return Reply(200, "", std::move(body)); }

TTestTLSServer::TOptions ServerWith(const TTestCertificate& cert) {
  TTestTLSServer::TOptions options;
  options.Certificate = cert;
  return options;
}

// A client that trusts exactly `trusted` (on top of the system's store) and records raw data.
struct TRecordingClient {
  // The callbacks capture `this`, so an object of this type must stay where it was built; the
  // tests keep it as a local variable and never copy or move it.
  explicit TRecordingClient(const TTestCertificate& trusted) {
    Trusted = WriteFile(Dir.Path(), "trusted.pem", trusted.CertPEM);
    Client.SetTrustedCertificateFile(Trusted);
    Client.UserAgent = "Test Agent 1";
    Client.OnSent = [this](const std::string& data) { Sent.push_back(data); };
    Client.OnReceived = [this](const std::string& data) { Received.push_back(data); };
  }
  // Declared before Client and so destroyed after it: the folder with the certificate file
  // outlasts the client that was given its path.
  TTempDir Dir;
  std::filesystem::path Trusted;
  THTTPClient Client;
  // One entry for each callback. The POST test counts on a whole request, head and body, arriving
  // in a single entry.
  std::vector<std::string> Sent;
  std::vector<std::string> Received;
};

std::string URL(const TTestTLSServer& server, const std::string& target,
                const std::string& host = "127.0.0.1") {
  return "https://" + host + ":" + std::to_string(server.Port()) + target;
}

}  // namespace

TEST(HTTPClientTest, GetSendsTheFixedHeadersAndNoTokenWhileEmpty) {
  // B comes before A on purpose: a JSON type that sorts its keys would turn them round and fail
  // the comparison of the dump.
  TTestTLSServer server(ServerWith(Certs().ServerIP), Answer(Json(R"({"B":1,"A":[true,null]})")));
  TRecordingClient c(Certs().ServerIP);

  const auto value = c.Client.GetJSON(URL(server, "/GET/PATIENTS"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), R"({"B":1,"A":[true,null]})");  // order as received

  // Set between two requests of the same client, so the token must be read afresh for each request
  // and not fixed when the connection opens.
  c.Client.Token = "tok-123";
  c.Client.GetJSON(URL(server, "/GET/PATIENTS"));

  const auto requests = server.Requests();
  // ASSERT and not EXPECT, since the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  const TRecordedRequest& first = requests[0];
  EXPECT_EQ(first.Method, "GET");
  EXPECT_EQ(first.Target, "/GET/PATIENTS");
  EXPECT_EQ(first.Headers.at("user-agent"), "Test Agent 1");
  EXPECT_EQ(first.Headers.at("connection"), "keep-alive");
  EXPECT_EQ(first.Headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.Headers.at("accept"), "*/*");
  EXPECT_EQ(first.Headers.at("host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_FALSE(first.HasHeader("api-token"));
  EXPECT_EQ(requests[1].Headers.at("api-token"), "tok-123");
  EXPECT_EQ(server.Connections(), 1) << "the connection is kept alive between requests";
}

TEST(HTTPClientTest, BodiesByStatus) {
  struct {
    const char* Name;
    TTestResponse Response;
    bool ExpectJSON;
    // The JPEG case gives its length, 6, explicitly: built from the bare literal, the string would
    // end at the zero byte after FF D8, and a client that cut the body there would pass.
    std::string ExpectStream;
  } cases[] = {
      {"NoContent", Reply(204, "No patients found"), false, ""},
      {"NotJSON", Reply(200, "", "hello {", "text/plain"), false, "hello {"},
      {"JPEGBytes", Reply(200, "", std::string("\xFF\xD8\x00\x01\xFF\xD9", 6), "image/jpeg"), false,
       std::string("\xFF\xD8\x00\x01\xFF\xD9", 6)},
      {"JSON", Json(R"({"Token":"x"})"), true, R"({"Token":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestTLSServer server(ServerWith(Certs().ServerIP), Answer(c.Response));
    TRecordingClient client(Certs().ServerIP);
    // A 204 and a body that isn't JSON both give an empty result rather than an exception; the
    // caller can't tell them apart by this value.
    EXPECT_EQ(client.Client.GetJSON(URL(server, "/x")).has_value(), c.ExpectJSON);
    // A second request for the same answer. GetStream returns the body unchanged whatever its
    // content type, JSON included, and an empty string for the 204.
    EXPECT_EQ(client.Client.GetStream(URL(server, "/x")), c.ExpectStream);
  }
}

TEST(HTTPClientTest, StatusFromFourHundredRaisesProtocolErrorFromEveryCall) {
  for (const auto& [status, reason] :
       std::vector<std::pair<int, std::string>>{{400, "Missing parameter: Expected ('PatientID')"},
                                                {401, "Token expired"},
                                                {404, ""},
                                                {503, "busy"}}) {
    SCOPED_TRACE(status);
    TTestTLSServer server(ServerWith(Certs().ServerIP), Answer(Reply(status, reason)));
    TRecordingClient c(Certs().ServerIP);
    const std::string expectedText = reason.empty() ? "Not Found" : reason;
    const std::function<void()> calls[] = {
        [&] { c.Client.GetJSON(URL(server, "/a")); },
        [&] { c.Client.GetStream(URL(server, "/a")); },
        [&] { c.Client.PostJSON(URL(server, "/a"), nlohmann::ordered_json::object()); },
    };
    // All three calls share one client, so the test also shows that a refusal leaves it fit for
    // the next request.
    for (const auto& call : calls) {
      try {
        call();
        // Reached only if the call returned normally. An exception of another type isn't caught
        // here and fails the test by itself.
        ADD_FAILURE() << "no error raised";
      } catch (const EHTTPProtocolError& e) {
        EXPECT_EQ(e.ErrorCode(), status);
        EXPECT_EQ(e.ErrorText(), expectedText);
      }
    }
    // The refusal still reached the owner as raw data.
    ASSERT_FALSE(c.Received.empty());
    EXPECT_TRUE(c.Received.back().starts_with("HTTP/1.1 " + std::to_string(status)));
  }
}

TEST(HTTPClientTest, PostSendsCompactUtf8BodyAndCapturesRawTraffic) {
  TTestTLSServer server(ServerWith(Certs().ServerIP), Answer(Reply(201, "Patient added")));
  TRecordingClient c(Certs().ServerIP);
  // The ordered type keeps the fields as they are added, which makes the exact comparison with the
  // body on the wire possible.
  nlohmann::ordered_json body;
  body["PatientIDx"] = "7395";
  body["FirstName"] = "J\xC3\xBCrgen";
  body["GestationalSacs"] = 1;
  c.Client.PostJSON(URL(server, "/POST/PATIENT"), body);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string wireBody =
      "{\"PatientIDx\":\"7395\",\"FirstName\":\"J\xC3\xBCrgen\",\"GestationalSacs\":1}";
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Body, wireBody);
  // Counted in bytes, not characters: the u-umlaut takes two, so this body of 62 characters needs
  // a length of 63.
  EXPECT_EQ(requests[0].Headers.at("content-length"), std::to_string(wireBody.size()));

  ASSERT_EQ(c.Sent.size(), 1u);
  EXPECT_TRUE(c.Sent[0].starts_with("POST /POST/PATIENT HTTP/1.1\r\n")) << c.Sent[0];
  EXPECT_NE(c.Sent[0].find("\r\nUser-Agent: Test Agent 1\r\n"), std::string::npos);
  EXPECT_TRUE(c.Sent[0].ends_with("\r\n\r\n" + wireBody));
  ASSERT_EQ(c.Received.size(), 1u);
  EXPECT_TRUE(c.Received[0].starts_with("HTTP/1.1 201 Patient added\r\n")) << c.Received[0];
}

TEST(HTTPClientTest, ReopensAConnectionTheServerDropped) {
  TTestTLSServer server(ServerWith(Certs().ServerIP), Answer([] {
                          auto r = Json("{}");
                          // The server closes the connection after every reply, so at the second
                          // call the client holds one that is already dead and must open another
                          // without the caller noticing.
                          r.DropAfterwards = true;
                          return r;
                        }()));
  TRecordingClient c(Certs().ServerIP);
  EXPECT_TRUE(c.Client.GetJSON(URL(server, "/a")).has_value());
  EXPECT_TRUE(c.Client.GetJSON(URL(server, "/b")).has_value());
  // Exactly two, so reconnecting didn't send a request twice. Two connections here stand against
  // the single one in the keep-alive test above.
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HTTPClientTest, KeepsCookies) {
  TTestTLSServer server(ServerWith(Certs().ServerIP), Answer([] {
                          auto r = Json("{}");
                          r.Headers = {{"Set-Cookie", "session=abc; Path=/; Secure"}};
                          return r;
                        }()));
  TRecordingClient c(Certs().ServerIP);
  c.Client.GetJSON(URL(server, "/a"));
  c.Client.GetJSON(URL(server, "/b"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].HasHeader("cookie"));
  // Only the name and value go back; Path and Secure are instructions to the client and not part
  // of the Cookie header.
  EXPECT_EQ(requests[1].Headers.at("cookie"), "session=abc");
}

TEST(HTTPClientTest, SpeaksOnlyTLS12WithItsOneCipher) {
  // The server would take anything; the client still gets its one choice.
  TTestTLSServer server(ServerWith(Certs().ServerIP), Answer(Json("{}")));
  TRecordingClient c(Certs().ServerIP);
  c.Client.GetJSON(URL(server, "/a"));
  // With no limits set at the server, the version is the client's doing: two sides that both
  // offered TLS 1.3 would have agreed on that.
  EXPECT_EQ(server.NegotiatedVersion(), "TLSv1.2");
  EXPECT_EQ(server.NegotiatedCipher(), "AES128-GCM-SHA256");
}

TEST(HTTPClientTest, RefusesServersItCannotVerifyOrAgreeWith) {
  struct {
    const char* Name;
    // A reference into the shared certificates, which outlive the table.
    const TTestCertificate& Served;
    // Further certificates for the server to send along. In "UntrustedChain" it sends the CA
    // itself, and the client must still refuse: a CA counts only if the client was told to trust
    // it, not because the server presents it.
    std::string Chain;
    const TTestCertificate* Trusted;  // nullptr: the system's store only
    std::string Host;
    // Zero sets no bound. "ServerOnlyTLS13" raises the lower one above the client's single
    // version, and "ServerWithoutTheCipher" stays at TLS 1.2 but offers a different cipher, so
    // each leaves nothing in common with the client.
    int ServerMin = 0, ServerMax = 0;
    std::string ServerCiphers = "ALL";
    bool Succeeds;
  } cases[] = {
      {"SelfSignedTrusted", Certs().ServerIP, "", &Certs().ServerIP, "127.0.0.1", 0, 0, "ALL",
       true},
      {"ChainToTrustedCA", Certs().Leaf, "", &Certs().CA, "127.0.0.1", 0, 0, "ALL", true},
      {"HostNameMatches", Certs().Localhost, "", &Certs().Localhost, "localhost", 0, 0, "ALL",
       true},
      {"UntrustedSelfSigned", Certs().ServerIP, "", nullptr, "127.0.0.1", 0, 0, "ALL", false},
      {"WrongHost", Certs().WrongHost, "", &Certs().WrongHost, "127.0.0.1", 0, 0, "ALL", false},
      {"AddressNotInCertificate", Certs().Localhost, "", &Certs().Localhost, "127.0.0.1", 0, 0,
       "ALL", false},
      {"UntrustedChain", Certs().Leaf, Certs().CA.CertPEM, &Certs().ServerIP, "127.0.0.1", 0, 0,
       "ALL", false},
      {"ServerOnlyTLS13", Certs().ServerIP, "", &Certs().ServerIP, "127.0.0.1", TLS1_3_VERSION, 0,
       "ALL", false},
      {"ServerWithoutTheCipher", Certs().ServerIP, "", &Certs().ServerIP, "127.0.0.1", 0,
       TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestTLSServer::TOptions options = ServerWith(c.Served);
    options.Chain = c.Chain;
    options.MinVersion = c.ServerMin;
    options.MaxVersion = c.ServerMax;
    options.CipherList = c.ServerCiphers;
    TTestTLSServer server(options, Answer(Json("{}")));
    TTempDir dir;
    // A plain client instead of TRecordingClient, which always sets a trusted file;
    // "UntrustedSelfSigned" needs one where none was set.
    THTTPClient client;
    if (c.Trusted)
      client.SetTrustedCertificateFile(WriteFile(dir.Path(), "ca.pem", c.Trusted->CertPEM));
    if (c.Succeeds) {
      EXPECT_TRUE(client.GetJSON(URL(server, "/a", c.Host)).has_value());
      EXPECT_EQ(server.Requests().size(), 1u);
    } else {
      EXPECT_THROW(client.GetJSON(URL(server, "/a", c.Host)), EHTTPClientError);
      // The checks belong to the handshake, so a refusal must come before the request, with any
      // token or password in it, leaves the client.
      EXPECT_TRUE(server.Requests().empty())
          << "nothing may be sent to a server that failed the checks";
      EXPECT_FALSE(client.Connected());
    }
  }
}

TEST(HTTPClientTest, ConnectionFailuresAreClientErrors) {
  // Declared outside the block so that the number outlives the server, whose end at the closing
  // brace frees the port.
  unsigned short port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    TTestTLSServer server(ServerWith(Certs().ServerIP), Answer(Json("{}")));
    port = server.Port();
  }
  THTTPClient client;
  EXPECT_THROW(client.GetJSON("https://127.0.0.1:" + std::to_string(port) + "/a"),
               EHTTPClientError);
  TTempDir dir;
  // Stands outside the try block: naming a missing file must not throw yet. The error is expected
  // from the next request.
  client.SetTrustedCertificateFile(dir.Path() / "missing.pem");
  // A working server with a valid certificate, so the missing file is the only thing left that can
  // make the request fail.
  TTestTLSServer server(ServerWith(Certs().ServerIP), Answer(Json("{}")));
  try {
    client.GetJSON(URL(server, "/a"));
    ADD_FAILURE() << "a missing trusted-certificate file must be reported";
  } catch (const EHTTPClientError& e) {
    // The message has to name the file, so that a user with a wrong CAFile entry can see which
    // path was tried.
    EXPECT_NE(std::string(e.what()).find("missing.pem"), std::string::npos) << e.what();
  }
}

}  // namespace ovix
