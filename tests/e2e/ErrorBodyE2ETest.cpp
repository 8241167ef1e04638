// Error answers as clients that cannot read a reason phrase get them: a client that names
// application/problem+json in its Accept header gets every refusal as an RFC 9457 body; every
// other client gets exactly the empty answers it always got.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "E2EFixture.h"
#include "TestTls.h"

namespace ovix {

namespace {

using e2e::TAnswer;

constexpr char kProblem[] = "application/problem+json";

class TErrorBodyE2ETest : public e2e::TE2ETest {
 protected:
  struct TCase {
    const char* Name;
    std::string Method;
    std::string Target;
    bool WithToken = false;
    std::string Body;
    int Status;
    std::string Reason;
    bool Closes = false;  // the server ends the connection after this answer
  };

  // The case once as a client of today sends it (with its Accept header, if any) and once with
  // the problem type named.
  TAnswer Send(const TCase& c, const std::string& token, const std::string& accept) {
    Timers().Fire(1000);  // each case its own rate period, the 429 case aside
    e2e::TClient client(Port());
    if (!client.Open()) return TAnswer{0, {}, {}, {}, client.Error()};
    THeaderList headers;
    if (c.WithToken) headers.emplace_back("API-token", token);
    if (!accept.empty()) headers.emplace_back("Accept", accept);
    return client.Send(c.Method, c.Target, headers, c.Body, c.Body.empty() ? "" : "text/plain");
  }

  // The pipeline's answers say keep-alive; the listener's own say nothing unless they close.
  static std::string Connection(const TCase& c) {
    if (c.Closes) return "close";
    return c.Status == 405 ? "" : "keep-alive";
  }

  std::vector<TCase> Cases() const {
    return {
        {"no token", "GET", "/GET/PATIENTS", false, "", 401, "Missing token"},
        {"wrong password", "GET", "/LOGIN?username=webuser&password=wrong", false, "", 401,
         "Invalid password"},
        {"a parameter short", "GET", "/LOGIN?username=webuser", false, "", 400,
         "Missing parameter: Expected ('username', 'password)"},
        {"request input in the text", "GET", "/LOGIN?username=%22quoted%22%5Cback&password=x",
         false, "", 401, "Unknown user: \"quoted\"\\back"},
        {"unknown route", "GET", "/GET/NOTHING", true, "", 404,
         "Function not available: /GET/NOTHING", true},
        {"method the listener refuses", "PUT", "/GET/PATIENTS", true, "", 405,
         "Method Not Allowed"},
    };
  }
};

TEST_F(TErrorBodyE2ETest, ProblemBodyOnlyForClientsThatNameIt) {
  e2e::TServerOptions options;
  options.ExtraConnectionSettings = "LoginFailuresAllowed=0\n";  // the cases fail many logins
  StartServer(options);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());

  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    // Today's clients: no Accept header, the wildcard curl sends, or another type.
    for (const char* accept : {"", "*/*", "application/json", "application/*"}) {
      SCOPED_TRACE(accept);
      const TAnswer answer = Send(c, token, accept);
      EXPECT_EQ(answer.Status, c.Status) << answer.Error;
      EXPECT_EQ(answer.Reason, c.Reason);
      EXPECT_EQ(answer.Body, "");
      EXPECT_EQ(answer.Header("Content-Length"), "0");
      if (c.Status != 405 && c.Status != 413) {
        EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
      } else {
        EXPECT_EQ(answer.Header("Content-Type"), "");  // the listener's own answers have none
      }
      EXPECT_EQ(answer.Header("Connection"), Connection(c));
    }
    for (const char* accept :
         {"application/problem+json", "application/json, application/problem+json;q=0.9",
          "APPLICATION/PROBLEM+JSON ; charset=utf-8"}) {
      SCOPED_TRACE(accept);
      const TAnswer answer = Send(c, token, accept);
      EXPECT_EQ(answer.Status, c.Status) << answer.Error;
      EXPECT_EQ(answer.Reason, c.Reason) << "the status line stays as it was";
      EXPECT_EQ(answer.Header("Content-Type"), kProblem);
      const nlohmann::ordered_json expected = {
          {"type", "about:blank"}, {"title", c.Reason}, {"status", c.Status}};
      EXPECT_EQ(answer.Body, expected.dump());
      EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.Body.size()));
      EXPECT_EQ(answer.Header("Connection"), Connection(c));
    }
    // Refusing the type is not naming it.
    EXPECT_EQ(Send(c, token, "application/problem+json;q=0").Body, "");
  }
}

// The listener refuses an oversized request before any route sees it. A body too large is
// known from the head, which was read, so its Accept header counts; a head too large was never
// read whole, so its answer stays empty.
TEST_F(TErrorBodyE2ETest, OversizedRequestsAnswerAsFarAsTheHeadWasRead) {
  StartServer();
  const std::string bigHead = "X-Filler: " + std::string(20 * 1024, 'x') + "\r\n";
  const struct {
    const char* Name;
    std::string Accept;
    std::string Filler;
    std::string Body;
  } cases[] = {
      {"body, plain", "", "", ""},
      {"body, problem named", kProblem, "",
       R"({"type":"about:blank","title":"Payload Too Large","status":413})"},
      {"head, problem named", kProblem, bigHead, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestClient client;
    ASSERT_FALSE(client.Open(Port()));
    // Only the head is sent: the server answers from the announced length at once.
    ASSERT_FALSE(client.WriteRaw("POST /POST/PATIENT HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                 (c.Accept.empty() ? "" : "Accept: " + c.Accept + "\r\n") +
                                 "Content-Length: 2000000\r\n" + c.Filler + "\r\n"));
    TTestClient::TResponse response;
    ASSERT_FALSE(client.Receive(response));
    EXPECT_EQ(response.result_int(), 413u);
    EXPECT_EQ(response.body(), c.Body);
    EXPECT_EQ(response[boost::beast::http::field::content_type], c.Body.empty() ? "" : kProblem);
    EXPECT_EQ(response[boost::beast::http::field::connection], "close");
  }
}

TEST_F(TErrorBodyE2ETest, RateLimitAnswerSaysWhenToComeBack) {
  e2e::TServerOptions options;
  options.RequestsPerSecond = 1;
  StartServer(options);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);

  const TAnswer plain = Get("/GET/PATIENTS", {}, token);
  EXPECT_EQ(plain.Status, 429);
  EXPECT_EQ(plain.Header("Retry-After"), "1");
  EXPECT_EQ(plain.Body, "");

  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  const TAnswer problem =
      client.Send("GET", "/GET/PATIENTS", {{"API-token", token}, {"Accept", kProblem}});
  EXPECT_EQ(problem.Status, 429);
  EXPECT_EQ(problem.Header("Retry-After"), "1");
  EXPECT_EQ(problem.Body,
            R"({"type":"about:blank","title":"Rate limit exceeded. Max 1 requests per second )"
            R"(allowed","status":429})");
  // Answers that are not refusals carry no Retry-After.
  Timers().Fire(1000);
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Header("Retry-After"), "");
}

// The login throttle knows when its address may come back, and says so itself.
TEST_F(TErrorBodyE2ETest, ALaterRetryAfterIsKept) {
  e2e::TServerOptions options;
  options.ExtraConnectionSettings = "LoginFailuresAllowed=1\nLoginLockout_s=60\n";
  StartServer(options);
  EXPECT_EQ(Get("/LOGIN", {{"username", UserName()}, {"password", "wrong"}}).Status, 401);
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  const TAnswer throttled = client.Send("GET", "/LOGIN?username=" + UserName() + "&password=wrong",
                                        {{"Accept", kProblem}});
  EXPECT_EQ(throttled.Status, 429);
  EXPECT_NE(throttled.Header("Retry-After"), "1");
  EXPECT_GT(std::stoi(throttled.Header("Retry-After")), 1);
  EXPECT_EQ(throttled.Body, R"({"type":"about:blank","title":"Too many failed logins. Try )"
                            R"(again later","status":429})");
}

TEST_F(TErrorBodyE2ETest, IdleServerTellsItInTheProblemBody) {
  e2e::TServerOptions options;
  options.EmptyDataFolder = true;
  StartServer(options);
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  const TAnswer plain = client.Send("GET", "/LOGIN?username=a&password=b");
  EXPECT_EQ(plain.Status, 503);
  EXPECT_EQ(plain.Body, "");
  const TAnswer problem =
      client.Send("GET", "/LOGIN?username=a&password=b", {{"Accept", kProblem}});
  EXPECT_EQ(problem.Status, 503);
  EXPECT_EQ(problem.Body,
            R"({"type":"about:blank","title":"No Ovix Database is available","status":503})");
}

TEST_F(TErrorBodyE2ETest, NoContentAnswerHasNoContentLength) {
  StartServer();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  for (const char* accept : {"", kProblem}) {
    SCOPED_TRACE(accept);
    e2e::TClient client(Port());
    ASSERT_TRUE(client.Open()) << client.Error();
    THeaderList headers{{"API-token", token}};
    if (*accept) headers.emplace_back("Accept", accept);
    const TAnswer answer = client.Send("GET", "/GET/PATIENT?patientID=nobody", headers);
    EXPECT_EQ(answer.Status, 204);
    EXPECT_EQ(answer.Reason, "No information found for PatientID: nobody");
    EXPECT_EQ(answer.Body, "");
    EXPECT_EQ(answer.Header("Content-Length"), "");
    EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
    // The connection goes on: the next answer is read where this one ended.
    const TAnswer next = client.Send("GET", "/GET/PATIENTS", headers);
    EXPECT_EQ(next.Status, 200);
    EXPECT_NE(next.Header("Content-Length"), "");
  }
}

}  // namespace

}  // namespace ovix
