// The running server's answers against docs/openapi.yaml: for every route, the status must be
// documented for the operation, the reason phrase must be one of the response's reason texts,
// the content type one of its media types, and a JSON body must conform to the schema with its
// members in the documented order.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "ApiVocabulary.h"
#include "E2EFixture.h"
#include "SchemaCheck.h"

namespace ovix {

namespace {

using e2e::TAnswer;
using openapi::TJSON;

// The document is loaded on the first call and kept for the life of the process, so the tests
// share one parsed copy. If loading throws, the static stays uninitialised and the next call tries
// again. The reference is const, so operator[] cannot add a missing member; check with contains()
// before indexing a key that may be absent.
const TJSON& Document() {
  static const TJSON document = openapi::LoadYAML(OVIX_OPENAPI_FILE);
  return document;
}

// Supplies the phrase for responses that carry no x-reason-texts. A status missing from this
// switch gives "", so a 404 answered with "Not Found" and documented without a list of texts is
// reported as a problem.
std::string StandardReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// Every way in which the answer departs from the document; empty when it conforms.
std::vector<std::string> Conformance(const std::string& route, const std::string& method,
                                     const TAnswer& answer) {
  // The checks run from the outside in: route and method, status, reason phrase, content type,
  // body. A step that leaves nothing to look up for the next one returns at once, while a wrong
  // reason phrase is only collected, so that the body is still examined.
  const TJSON& document = Document();
  std::vector<std::string> problems;
  const TJSON& paths = document["paths"];
  // Methods are looked up as they are written in the document, in lower case, which is why callers
  // pass "get" and "post" and not the spelling sent over HTTP.
  if (!paths.contains(route) || !paths[route].contains(method))
    return {method + " " + route + " is not documented"};
  const TJSON& responses = paths[route][method]["responses"];
  // Response keys are strings in the document, so the number 200 is looked up as "200". Only an
  // exact key counts; a "default" entry would not cover an unlisted status.
  const std::string status = std::to_string(answer.Status);
  if (!responses.contains(status))
    return {route + " answered " + status + " '" + answer.Reason + "', which is not documented"};
  const TJSON& response = openapi::Resolve(document, responses[status]);

  if (response.contains("x-reason-texts")) {
    const auto& texts = response["x-reason-texts"];
    // One matching text is enough. The listed texts are patterns, so "EmbryoID is invalid:
    // {embryoID}" accepts the reason for whichever embryo was asked about.
    const bool listed = std::any_of(texts.begin(), texts.end(), [&](const TJSON& text) {
      return openapi::MatchesReasonText(text.get<std::string>(), answer.Reason);
    });
    if (!listed) problems.push_back("reason '" + answer.Reason + "' is not among " + texts.dump());
  } else if (answer.Reason != StandardReason(answer.Status)) {
    problems.push_back("reason '" + answer.Reason + "' where the standard phrase is documented");
  }

  // The problem body is documented beside the answer's own content: a client that does not
  // name it gets the empty body of old.
  const bool problemOnly = response.contains("content") && response["content"].size() == 1 &&
                           response["content"].contains(ApiContent::ProblemJSON);
  // Two cases end here. With no documented content, as for a 204, the body must be empty. With
  // problem JSON as the sole content an empty body is accepted, so a plain 400 passes. A 200
  // documented as application/json gets no such allowance and goes on to the content type check
  // even when its body is empty.
  if (!response.contains("content") || (problemOnly && answer.Body.empty())) {
    if (!answer.Body.empty()) problems.push_back("a body where none is documented");
    return problems;
  }
  const std::string contentType = answer.Header("Content-Type");
  // Parameters after the media type are cut off: "application/json; charset=utf-8" becomes
  // "application/json". Without a semicolon find() gives npos, and substr then keeps the whole
  // value.
  const std::string mediaType = contentType.substr(0, contentType.find(';'));
  if (!response["content"].contains(mediaType)) {
    problems.push_back("content type '" + contentType + "' is not documented");
    return problems;
  }
  if (mediaType == ApiContent::ProblemJSON) {
    // With exceptions switched off, parse() hands back a discarded value for malformed text. The
    // bad body thus becomes a reported problem with its text shown, rather than an exception that
    // ends the test.
    const TJSON body = TJSON::parse(answer.Body, nullptr, false);
    if (body.is_discarded()) return {"the body is no JSON: " + answer.Body};
    for (auto& p : openapi::Validate(document, response["content"][mediaType]["schema"], body))
      problems.push_back(p);
    // The problem body has to agree with the status line it travels with: title equals the reason
    // phrase and status equals the code. A missing status member is read as 0, which matches no
    // HTTP answer, so leaving it out is reported too.
    if (body.value("title", "") != answer.Reason || body.value("status", 0) != answer.Status)
      problems.push_back("the problem body does not repeat the status line: " + answer.Body);
  } else if (mediaType == "application/json") {
    const TJSON body = TJSON::parse(answer.Body, nullptr, false);
    if (body.is_discarded()) return {"the body is no JSON: " + answer.Body};
    for (auto& p : openapi::Validate(document, response["content"][mediaType]["schema"], body))
      problems.push_back(p);
  } else if (mediaType == "image/jpeg") {
    // Only the two opening bytes are compared; the picture itself is not decoded.
    if (!answer.Body.starts_with("\xFF\xD8")) problems.push_back("the body is no JPEG picture");
  } else if (mediaType == "images/zip") {
    // This is the signature of a first archive entry. A zip file without entries starts
    // differently and would be reported.
    if (!answer.Body.starts_with("PK\x03\x04")) problems.push_back("the body is no zip archive");
  }
  // A documented media type without a branch above arrives here with its body unexamined. Give a
  // new type its own branch if its content matters.
  return problems;
}

// Each line starts with a line break and an indent, so the result can be appended directly to a
// failure message. An empty list gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

// Needs no running server. It compares the document with the constants in ApiVocabulary.h, so
// adding a route in one place and not in the other fails here.
TEST(OpenAPIDocument, DescribesExactlyTheRoutesWithTheirCommonAnswers) {
  const TJSON& document = Document();
  std::set<std::string> documented;
  for (const auto& [path, ignored] : document["paths"].items()) documented.insert(path);
  // Comparing sets works in both directions: a route without documentation and a documented path
  // without a route both fail. Health is added by hand because RouteList holds only the routes
  // that the conformance test counts.
  std::set<std::string> routes(RouteList.begin(), RouteList.end());
  routes.insert(ApiRoute::Health);
  EXPECT_EQ(documented, routes);

  // The header name that integrators read in the document must be the one the requests in
  // CheckProblem really send.
  EXPECT_EQ(document["components"]["securitySchemes"]["ApiToken"]["name"], ApiKey::APIToken);
  for (const auto& [path, operations] : document["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) {
      // Both flags steer the rest of the loop, since these two routes differ from the others in
      // security, in method and in the answers they must document.
      const bool login = path == ApiRoute::Login;
      const bool health = path == ApiRoute::Health;
      // /LOGIN and /HEALTH alone opt out of the token.
      EXPECT_EQ(operation.contains("security") && operation["security"].empty(), login || health)
          << path;
      // Every error answer documents the problem body; the health route's 503 has its own.
      for (const auto& [status, reference] : operation["responses"].items()) {
        const TJSON& response = openapi::Resolve(document, reference);
        // The status key is converted to a number, so each one has to be numeric; stoi would throw
        // on "default".
        if (std::stoi(status) < 400 || (health && status == "503")) continue;
        EXPECT_TRUE(response.contains("content") &&
                    response["content"].contains(ApiContent::ProblemJSON))
            << method << " " << path << " " << status;
      }
      // Health is done after its method check. The shared answers below, such as 401 and 429, are
      // not demanded of it.
      if (health) {
        EXPECT_EQ(method, "get");
        continue;
      }
      // The method follows from the path: "/POST/PATIENT" expects post and "/GET/IMAGE" expects
      // get. "/LOGIN" has no such prefix, so its method is left unchecked.
      const std::string expectedMethod = path.starts_with("/POST/") ? "post" : "get";
      if (!login) {
        EXPECT_EQ(method, expectedMethod) << path;
      }
      // Login is asked for 400 and 401 because it takes credentials, but not for 429 or 500. This
      // is a minimum: an operation may document further statuses.
      for (const char* status : login ? std::vector<const char*>{"200", "400", "401", "503"}
                                      : std::vector<const char*>{"401", "429", "500", "503"}) {
        EXPECT_TRUE(operation["responses"].contains(status))
            << method << " " << path << " " << status;
      }
    }
  }
}

// Conformance relies on this matcher, so its rules are pinned here. A name in braces stands for
// variable text, parentheses and quotes are literal, and the whole reason must match: a trailing
// full stop after "Patient added" is already a mismatch.
TEST(OpenAPIDocument, ReasonTextPatternsMatchLikeTheServerWritesThem) {
  struct TCase {
    const char* Pattern;
    const char* Text;
    bool Match;
  } cases[] = {
      {"EmbryoID is invalid: {embryoID}", "EmbryoID is invalid: X-17", true},
      {"EmbryoID is invalid: {embryoID}", "EmbryoID is invalid", false},
      {"Missing parameter: Expected ('PatientID')", "Missing parameter: Expected ('PatientID')",
       true},
      {"Missing parameter: Expected ('PatientID')", "Missing parameter: Expected ('PatientIDx')",
       false},
      {"No image found at {imageTime}h for EmbryoID: {embryoID}",
       "No image found at 2.5h for EmbryoID: A-1", true},
      {"Patient added", "Patient added.", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(openapi::MatchesReasonText(c.Pattern, c.Text), c.Match)
        << c.Pattern << " / " << c.Text;
}

// Guards against a Validate that finds nothing: each faulty value departs from its schema in one
// respect and must yield one problem naming it.
TEST(OpenAPISchemaCheck, FindsWhatDepartsFromASchema) {
  const TJSON& document = Document();
  // Both schemas are references, so these cases also exercise the following of $ref. The table
  // below keeps pointers to them, so they must outlive it.
  const TJSON patient = {{"$ref", "#/components/schemas/Patient"}};
  const TJSON details = {{"$ref", "#/components/schemas/EmbryoDetails"}};
  struct TCase {
    const char* Name;
    const TJSON* Schema;
    const char* Value;
    const char* Problem;  // "" = conforms
  } cases[] = {
      {"conforming patient", &patient,
       R"({"PatientIDx":"A","PatientID":"B","DateOfBirth":"1990.03.08"})", ""},
      {"members out of order", &patient, R"({"PatientID":"B","PatientIDx":"A"})",
       "out of the documented order"},
      {"undocumented member", &patient, R"({"PatientIDx":"A","Origin":"EMR System"})",
       "undocumented member"},
      {"date in another form", &patient, R"({"DateOfBirth":"08.03.1990"})", "does not match"},
      {"text where an integer belongs", &details,
       R"({"InstrumentNumber":"42","Position":1,"WellNumber":1,"FertilizationTime":"2023.12.11 09:33:00","EmbryoFate":"Transfer"})",
       "documented as integer"},
      {"missing required number", &details,
       R"({"InstrumentNumber":42,"WellNumber":1,"FertilizationTime":"2023.12.11 09:33:00","EmbryoFate":"Transfer"})",
       "lacks the member \"Position\""},
      {"fate word not in the list", &details,
       R"({"InstrumentNumber":42,"Position":1,"WellNumber":1,"FertilizationTime":"2023.12.11 09:33:00","EmbryoFate":"Discard"})",
       "is not one of"},
      {"well out of range", &details,
       R"({"InstrumentNumber":42,"Position":1,"WellNumber":17,"FertilizationTime":"2023.12.11 09:33:00","EmbryoFate":"Transfer"})",
       "is above"},
  };
  for (const auto& c : cases) {
    const auto problems = openapi::Validate(document, *c.Schema, TJSON::parse(c.Value));
    if (std::string(c.Problem).empty()) {
      EXPECT_TRUE(problems.empty()) << c.Name << Joined(problems);
    } else {
      // An assertion, not an expectation, because the next line indexes problems[0]. The exact
      // count also shows that one departure does not set off further messages. A failure here ends
      // the test, and the remaining cases do not run.
      ASSERT_EQ(problems.size(), 1u) << c.Name << Joined(problems);
      EXPECT_NE(problems[0].find(c.Problem), std::string::npos) << c.Name << ": " << problems[0];
    }
  }
}

// Adds checking against the document to the end-to-end fixture. Each test calls StartServer
// itself, with the options it needs, before it uses the helpers here.
class OpenAPIConformanceTest : public e2e::TE2ETest {
 protected:
  // Body also selects the method: empty means GET with Params as the query, anything else means
  // POST, where Params are not sent. A POST with an empty body therefore cannot be expressed.
  struct TRequest {
    std::string Route;
    TParamList Params;  // GET
    std::string Body;   // POST when not empty
    int Status;         // expected, so that each case shows the answer it is meant to show
  };

  // Sends, and checks the answer against the document. The rate limit's period is ended before
  // each request, so that every case gets its answer rather than 429. A refusal is asked for a
  // second time with the problem body named.
  TAnswer Check(const TRequest& request, const std::string& token) {
    Timers().Fire(1000);
    const bool post = !request.Body.empty();
    const TAnswer answer =
        post ? Post(request.Route, request.Body, token) : Get(request.Route, request.Params, token);
    // An expectation, so an unexpected status does not stop the check against the document. The
    // failure output then shows both what was answered and whether that answer is documented.
    EXPECT_EQ(answer.Status, request.Status) << request.Route << " " << answer.Reason;
    const auto problems = Conformance(request.Route, post ? "post" : "get", answer);
    EXPECT_TRUE(problems.empty()) << request.Route << " " << answer.Status << Joined(problems);
    // The choice depends on the expected status, not on the received one. An expected refusal is
    // thus sent twice, so it must leave the server in a state that refuses it again: the duplicate
    // patient is 409 both times.
    if (request.Status >= 400) {
      const TAnswer problem = CheckProblem(request, token);
      if (request.Route == ApiRoute::Health)  // its own content, whatever the client accepts
        EXPECT_EQ(problem.Body, answer.Body);
      else
        EXPECT_EQ(problem.Header("Content-Type"), ApiContent::ProblemJSON) << request.Route;
    }
    // The caller gets the first answer, the one without the Accept header. The answer with the
    // problem body is checked but not passed on.
    return answer;
  }

  // Repeats a request on a connection of its own, so that it can set the Accept header. Check
  // calls it for refusals, and the idle server test calls it directly.
  TAnswer CheckProblem(const TRequest& request, const std::string& token) {
    // This is a further request and would count against the same period as the one before it, so
    // the period is ended again.
    Timers().Fire(1000);
    const bool post = !request.Body.empty();
    e2e::TClient client(Port());
    EXPECT_TRUE(client.Open()) << client.Error();
    THeaderList headers{{"Accept", ApiContent::ProblemJSON}};
    // An empty token means that the header is left out altogether, not that it is sent with an
    // empty value.
    if (!token.empty()) headers.emplace_back(ApiKey::APIToken, token);
    const std::string query = e2e::EncodeQuery(request.Params);
    const TAnswer answer =
        post ? client.Send("POST", request.Route, headers, request.Body, "application/json")
             : client.Send("GET", query.empty() ? request.Route : request.Route + "?" + query,
                           headers);
    EXPECT_EQ(answer.Status, request.Status) << request.Route << " " << answer.Reason;
    const auto problems = Conformance(request.Route, post ? "post" : "get", answer);
    EXPECT_TRUE(problems.empty()) << request.Route << " " << answer.Status << Joined(problems);
    return answer;
  }
};

// Walks the routes against one server, with a success answer for each and refusals or empty
// results for many. The cases share the server's state, so their order matters.
TEST_F(OpenAPIConformanceTest, EveryRouteAnswersAsDocumented) {
  StartServer();
  const auto& patient = Installation().Patients.at(0);
  const auto& treatment = patient.Treatments.at(0);
  const auto& slide = treatment.Slides.at(0);
  const std::string embryo = slide.Embryos.at(0).EmbryoID;
  // A set, so a route that succeeds in several cases, such as "/GET/OXASCORE", counts once.
  std::set<std::string> answered;
  // A login replaces the user's token, so the login cases come before the token in use.
  for (const TRequest& login :
       {TRequest{"/LOGIN", {{"username", UserName()}, {"password", Password()}}, "", 200},
        TRequest{"/LOGIN", {{"username", UserName()}, {"password", "wrong"}}, "", 401},
        TRequest{"/LOGIN", {{"username", UserName()}}, "", 400}})
    if (Check(login, "").Status == 200) answered.insert(ApiRoute::Login);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());

  // Order counts for the first two entries: the first stores patient NEW-1 with 201, and the same
  // body then meets it and gets 409. Neighbouring entries often differ in one value to reach
  // another status: imageRun 1 gives 200, 0 gives 400 and 99 gives 204. "Positive" is stored,
  // while "positive" is refused.
  const TRequest requests[] = {
      {"/POST/PATIENT",
       {},
       R"({"PatientIDx":"NEW-1","PatientID":"PID-NEW-1","FirstName":"Eva","LastName":"Lund","DateOfBirth":"1988.04.21"})",
       201},
      {"/POST/PATIENT",
       {},
       R"({"PatientIDx":"NEW-1","PatientID":"PID-NEW-1","FirstName":"Eva","LastName":"Lund","DateOfBirth":"1988.04.21"})",
       409},
      {"/POST/PATIENT", {}, R"({"PatientIDx":"NEW-2"})", 400},
      {"/GET/PATIENT", {{"patientID", patient.PatientID}}, "", 200},
      {"/GET/PATIENT", {{"patientID", "nobody"}}, "", 204},
      {"/GET/PATIENT", {}, "", 400},
      {"/GET/PATIENTS", {}, "", 200},
      {"/GET/ONGOINGPATIENTS", {}, "", 200},
      {"/POST/TREATMENT",
       {},
       R"({"PatientIDx":")" + patient.PatientIDx +
           R"(","TreatmentIDx":"T-NEW","TreatmentName":"New treatment","StartDate":"2024.02.01"})",
       201},
      {"/POST/TREATMENT",
       {},
       R"({"PatientIDx":"unknown","TreatmentIDx":"T-X","TreatmentName":"X","StartDate":"2024.02.01"})",
       400},
      {"/GET/TREATMENT", {{"patientIDx", patient.PatientIDx}}, "", 200},
      {"/GET/EMBRYOID",
       {{"patientIDx", patient.PatientIDx}, {"treatmentName", treatment.TreatmentName}},
       "",
       200},
      {"/GET/EMBRYOID",
       {{"patientIDx", patient.PatientIDx}, {"treatmentName", "No embryos"}},
       "",
       204},
      {"/GET/FERTILIZATIONTIME", {{"embryoID", embryo}}, "", 200},
      {"/GET/FERTILIZATIONTIME", {{"embryoID", slide.SlideID + "-17"}}, "", 400},
      {"/GET/IMAGE", {{"embryoID", embryo}, {"imageRun", "1"}}, "", 200},
      {"/GET/IMAGE", {{"embryoID", embryo}, {"imageRun", "0"}}, "", 400},
      {"/GET/IMAGE", {{"embryoID", embryo}, {"imageRun", "99"}}, "", 204},
      {"/GET/LASTIMAGE", {{"embryoID", embryo}, {"imageOverlay", "true"}}, "", 200},
      {"/GET/ALLIMAGES", {{"embryoID", embryo}}, "", 200},
      {"/GET/IMAGETIME", {{"embryoID", embryo}, {"imageRun", "2"}}, "", 200},
      {"/GET/IMAGETIME", {{"embryoID", embryo}, {"imageTime", "abc"}}, "", 400},
      {"/GET/IMAGERUNS", {{"embryoID", embryo}}, "", 200},
      {"/GET/ANNOTATION", {{"embryoID", embryo}}, "", 200},
      {"/GET/ANNOTATION", {{"embryoID", embryo}, {"annotationName", "none such"}}, "", 204},
      {"/GET/EVALUATION", {{"embryoID", embryo}}, "", 200},
      {"/GET/EMBRYOFATE", {{"embryoID", embryo}}, "", 200},
      {"/GET/EMBRYODETAILS", {{"embryoID", embryo}}, "", 200},
      {"/GET/EMBRYODATA",
       {{"patientIDx", patient.PatientIDx}, {"treatmentName", treatment.TreatmentName}},
       "",
       200},
      {"/GET/OXASCORE", {}, "", 200},
      {"/GET/OXASCORE", {{"embryoID", embryo}}, "", 200},
      {"/GET/OXASCORE", {{"patientIDx", patient.PatientIDx}}, "", 400},
      {"/POST/OUTCOME",
       {},
       R"({"EmbryoID":")" + embryo +
           R"(","HCGTest":"Positive","GestationalSacs":1,"FetalHeartBeat":1,"LiveBornBabies":1,"Abortion":"No","TransferDate":"2023.12.16"})",
       201},
      {"/POST/OUTCOME",
       {},
       R"({"EmbryoID":")" + embryo +
           R"(","HCGTest":"positive","GestationalSacs":1,"FetalHeartBeat":1,"LiveBornBabies":1,"Abortion":"No","TransferDate":"2023.12.16"})",
       400},
      {"/GET/BARCODEINFO", {{"barcode", slide.Barcode}}, "", 200},
      {"/GET/BARCODEINFO", {{"barcode", "none"}}, "", 204},
      {"/GET/SYSTEMINFO", {}, "", 200},
      {"/GET/TRANSFERS", {{"patientIDx", patient.PatientIDx}}, "", 200},
      {"/GET/TRANSFERINFO",
       {{"transferDate", "2001.01.01"}, {"patientIDx", patient.PatientIDx}},
       "",
       204},
      {"/GET/TRANSFERINFO",
       {{"transferDate", "31.12.2001"}, {"patientIDx", patient.PatientIDx}},
       "",
       400},
  };
  // The received status decides what is counted. A 204 conforms to the document but does not count
  // as the route's success answer.
  for (const TRequest& request : requests)
    if (const int s = Check(request, token).Status; s == 200 || s == 201)
      answered.insert(request.Route);

  // The transfer information of a date the patient really has.
  const TAnswer transfers =
      Check({"/GET/TRANSFERS", {{"patientIDx", patient.PatientIDx}}, "", 200}, token);
  const TJSON dates = TJSON::parse(transfers.Body, nullptr, false);
  // dates is not const, so a missing TransferList is created as null, and empty() is true for
  // null. A missing list and an empty one therefore both stop the test here, before element 0 is
  // read.
  ASSERT_TRUE(dates.is_object() && !dates["TransferList"].empty()) << transfers.Body;
  Check({"/GET/TRANSFERINFO",
         {{"transferDate", dates["TransferList"][0].get<std::string>()},
          {"patientIDx", patient.PatientIDx}},
         "",
         200},
        token);
  // The table above holds only the 204 and 400 answers of this route, so its success is entered by
  // hand. Should the request go wrong, Check has already recorded the failure.
  answered.insert(ApiRoute::GetTransferInfo);
  EXPECT_EQ(answered.size(), RouteList.size()) << "every route once with its success answer";

  // The token refusals every integrator meets.
  Check({"/GET/PATIENTS", {}, "", 401}, "");
  Check({"/GET/PATIENTS", {}, "", 401}, std::string(32, '0'));
}

// The range the document gives for an outcome count is the one the server keeps: its edges are
// stored, one beyond either edge is refused as documented.
TEST_F(OpenAPIConformanceTest, OutcomeCountRangeIsTheServers) {
  const TJSON& count = Document()["components"]["schemas"]["OutcomeCount"];
  // The two limits are read from a const document just below, so their presence has to be
  // established first.
  ASSERT_TRUE(count.contains("minimum") && count.contains("maximum")) << count.dump();
  const long long minimum = count["minimum"].get<long long>();
  const long long maximum = count["maximum"].get<long long>();
  EXPECT_EQ(maximum, 16777216);
  EXPECT_EQ(minimum, -maximum);
  // All three counts must point at the one shared schema. That lets the limits read above stand
  // for each of them, although only GestationalSacs is sent to the server with edge values.
  const TJSON& outcome = Document()["components"]["schemas"]["OutcomeBody"]["properties"];
  for (const char* member : {"GestationalSacs", "FetalHeartBeat", "LiveBornBabies"})
    EXPECT_EQ(outcome[member].value("$ref", ""), "#/components/schemas/OutcomeCount") << member;

  StartServer();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const std::string embryo =
      Installation().Patients.at(0).Treatments.at(0).Slides.at(0).Embryos.at(0).EmbryoID;
  // Only the sacs count varies; the other members stay valid, so a refusal can be due to nothing
  // else.
  const auto body = [&](long long ASacs) {
    return R"({"EmbryoID":")" + embryo + R"(","HCGTest":"Positive","GestationalSacs":)" +
           std::to_string(ASacs) +
           R"(,"FetalHeartBeat":1,"LiveBornBabies":1,"Abortion":"No","TransferDate":"2023.12.16"})";
  };
  // With the expected limits this sends 16777216 and -16777216, which are stored, then 16777217
  // and -16777217, which are refused. The limits are long long, so stepping one beyond them cannot
  // overflow.
  for (const auto& [sacs, status] : {std::pair{maximum, 201}, std::pair{minimum, 201},
                                     std::pair{maximum + 1, 400}, std::pair{minimum - 1, 400}}) {
    SCOPED_TRACE(sacs);
    const TAnswer answer = Check({"/POST/OUTCOME", {}, body(sacs), status}, token);
    if (status == 400) {
      // Conformance only matches the reason against a pattern. This comparison also requires the
      // refused number to be repeated exactly.
      EXPECT_EQ(answer.Reason, "'GestationalSacs' value is invalid: " + std::to_string(sacs));
    }
  }
}

// Uses Get directly, because Check ends the rate limit's period before each request and would
// never see a 429.
TEST_F(OpenAPIConformanceTest, RefusalsOfTheRateLimitAndOfExpiredTokensAreDocumented) {
  e2e::TServerOptions options;
  options.RequestsPerSecond = 1;
  options.TokenExpirationTime_min = 0;
  StartServer(options);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  // Ends the period in which the login was sent, so the single permitted request is still
  // available for the next line.
  Timers().Fire(1000);
  EXPECT_EQ(Get("/GET/SYSTEMINFO", {}, token).Status, 200);
  // Second request within the same period with a limit of 1. The first one succeeded although the
  // token's lifetime is 0 minutes, since expiry takes effect only when housekeeping runs.
  const TAnswer limited = Get("/GET/SYSTEMINFO", {}, token);
  EXPECT_EQ(limited.Status, 429);
  EXPECT_TRUE(Conformance("/GET/SYSTEMINFO", "get", limited).empty())
      << Joined(Conformance("/GET/SYSTEMINFO", "get", limited));

  Timers().Fire(30000);  // housekeeping: a limit of 0 minutes expires every token
  // The refused request belongs to the previous period. Starting a new one makes sure the answer
  // is about the token, 401, and not about the limit.
  Timers().Fire(1000);
  const TAnswer expired = Get("/GET/SYSTEMINFO", {}, token);
  EXPECT_EQ(expired.Status, 401);
  EXPECT_EQ(expired.Reason, "Token has expired. New login is required");
  EXPECT_TRUE(Conformance("/GET/SYSTEMINFO", "get", expired).empty())
      << Joined(Conformance("/GET/SYSTEMINFO", "get", expired));
}

// With an empty data folder the server answers but has nothing to serve. No login is made: the 503
// is expected without a token, on the login route as on the others.
TEST_F(OpenAPIConformanceTest, AnIdleServerAnswers503AsDocumented) {
  e2e::TServerOptions options;
  options.EmptyDataFolder = true;
  StartServer(options);
  for (const char* route : {ApiRoute::Login, ApiRoute::GetPatients, ApiRoute::GetImage}) {
    // The same parameters go to each route, whether it uses them or not, since the idle state is
    // expected to decide the answer.
    const TAnswer answer = Get(route, {{"username", "demo"}, {"password", "x"}}, "");
    EXPECT_EQ(answer.Status, 503) << route;
    EXPECT_TRUE(Conformance(route, "get", answer).empty())
        << route << Joined(Conformance(route, "get", answer));
    CheckProblem({route, {{"username", "demo"}, {"password", "x"}}, "", 503}, "");
  }
  // The health route has content of its own in either state.
  EXPECT_EQ(Check({ApiRoute::Health, {}, "", 503}, "").Body, R"({"Status":"Idle"})");
}

// The counterpart to the idle case: with data present, the same route reports Ready with 200,
// again without a token. As 200 is no refusal, Check sends this request only once.
TEST_F(OpenAPIConformanceTest, HealthAnswersAsDocumented) {
  StartServer();
  const TAnswer ready = Check({ApiRoute::Health, {}, "", 200}, "");
  EXPECT_EQ(ready.Body, R"({"Status":"Ready"})");
}

}  // namespace

}  // namespace ovix
