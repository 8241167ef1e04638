#include "RequestAudit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ApiVocabulary.h"
#include "Text.h"

namespace ovix {

namespace {

using TFound = std::vector<std::vector<std::string>>;

// Gives one list for each kind, in the order of the enumeration, so that a TKind can be used as an
// index into the result. A kind without values keeps its empty list, otherwise the later ones
// would move down. Comparing two results also compares the order of the values within each kind.
TFound Flatten(const TAuditRecords& ARecords) {
  TFound found;
  for (int kind = 0; kind < TAuditRecords::KindCount; ++kind)
    found.push_back(ARecords.Values(static_cast<TAuditRecords::TKind>(kind)));
  return found;
}

// The records of an answer, and those the general JSON reader finds in the same text given as a
// request body: answers are read by a quicker reader of their own, which must find the same.
std::pair<TFound, TFound> AnswerAndReference(const std::string& AText) {
  THTTPResponseInfo answer;
  answer.ContentType = ApiContent::JSON;
  answer.ContentBody = AText;
  TAuditRecords fromAnswer;
  AddAnswerRecords(answer, fromAnswer);
  THTTPRequestInfo request;
  request.Body = AText;
  request.HasBody = true;
  TAuditRecords reference;
  AddRequestRecords(request, reference);
  // The answer's records come first and the reference second; the callers unpack the pair in that
  // order.
  return {Flatten(fromAnswer), Flatten(reference)};
}

// Pieces of JSON, well-formed or not, that the answers' reader must either read as the general
// reader does or leave to it.
const std::vector<std::string> kStrings = {"\"P1\"",
                                           "\"P2\"",
                                           "\"\"",
                                           "\"M\xC3\xBCller\"",
                                           "\"\xE2\x82\xAC\"",
                                           "\"\xF0\x9F\x98\x80\"",
                                           "\"a\\\"b\"",
                                           "\"\\u00e9\"",
                                           "\"\\ud83d\\ude00\"",
                                           "\"\xC0\x80\"",
                                           "\"\xED\xA0\x80\"",
                                           "\"\xF4\x90\x80\x80\"",
                                           "\"\xE0\x9F\xBF\"",
                                           "\"\xC3\"",
                                           "\"tab\there\"",
                                           "\"\x7F\"",
                                           "\"D2023.12.11_S00165_I0042_P-1\""};
// Besides plain numbers and words there are malformed ones (01, 1., - and tru) and some at the
// limits: 18446744073709551616 is one more than an unsigned 64-bit integer holds,
// 9223372036854775807 is the largest signed one, and 320 nines exceed the range of a double.
const std::vector<std::string> kScalars = {"12",
                                           "-3",
                                           "0",
                                           "1.5",
                                           "-0.25",
                                           "1e3",
                                           "2E-2",
                                           "01",
                                           "1.",
                                           "-",
                                           "18446744073709551616",
                                           "9223372036854775807",
                                           "true",
                                           "false",
                                           "null",
                                           "tru",
                                           std::string(320, '9') + ".5"};
const std::vector<std::string> kKeys = {
    "PatientIDx",    "PatientID",    "TreatmentName", "EmbryoID", "Barcode", "SlideID",
    "TreatmentList", "EmbryoIDList", "EmbryoIdList",  "Name",     "Time",    "Patient\\u0049D"};

// Builds JSON texts by recursion: Object and Array ask Value for their contents, and Value may
// call them again one level deeper. Every choice is drawn from the one seeded generator, so a text
// depends on the seed and on all the draws before it. Adding or reordering a Pick changes every
// text that follows.
class TRandomJSON {
 public:
  explicit TRandomJSON(unsigned ASeed) : FRandom(ASeed) {}

  std::string Text() {
    std::string text = Pick(2) == 0 ? Object(0) : Array(0);
    // Now and then a text cut short, or with a stray byte or trailing matter.
    switch (Pick(12)) {
      // Three of the twelve outcomes spoil the text, so about a quarter of them are damaged. Pick
      // leaves out its upper bound, hence the + 1: the cut can fall anywhere from 0, which leaves
      // nothing, to the full length, which leaves the text whole.
      case 0: text.resize(Pick(static_cast<int>(text.size()) + 1)); break;
      case 1: text.insert(Pick(static_cast<int>(text.size()) + 1), 1, ",]}\"x\\"[Pick(6)]); break;
      case 2: text += " trailing"; break;
      default: break;
    }
    if (Pick(4) == 0) text.insert(0, " \r\n\t");
    return text;
  }

 private:
  // Draws from 0 to AOf - 1. AOf must be at least 1, since the distribution does not allow an
  // upper bound below the lower one; for the same reason From needs a list that is not empty.
  int Pick(int AOf) { return std::uniform_int_distribution<int>(0, AOf - 1)(FRandom); }
  template <class T>
  const T& From(const std::vector<T>& AList) {
    return AList[Pick(static_cast<int>(AList.size()))];
  }

  // Up to depth 3 the eight outcomes are three strings, two scalars, two arrays and one object.
  // Beyond that only six are drawn and the sixth becomes a string, so nothing nests any further.
  // This ends the recursion: containers have the depths 0 to 4, five levels at most.
  std::string Value(int ADepth) {
    const int what = Pick(ADepth > 3 ? 6 : 8);
    if (what < 3) return From(kStrings);
    if (what < 5) return From(kScalars);
    if (what == 5) return ADepth > 3 ? From(kStrings) : Array(ADepth + 1);
    return what == 6 ? Array(ADepth + 1) : Object(ADepth + 1);
  }
  std::string Space() { return Pick(3) == 0 ? std::string(" \n\t\r").substr(Pick(4), 1) : ""; }
  std::string Object(int ADepth) {
    std::string text(1, '{');
    text.append(Space());
    // The number of members, 0 to 4, is drawn once before the loop; in the condition it would be
    // drawn anew on each round. Keys are drawn independently, so one object can hold the same key
    // twice.
    for (int i = 0, n = Pick(5); i < n; ++i) {
      if (i > 0) text.append(1, ',').append(Space());
      text.append(1, '"').append(From(kKeys)).append(1, '"').append(Space()).append(1, ':');
      text.append(Space()).append(Value(ADepth)).append(Space());
    }
    return text.append(1, '}');
  }
  std::string Array(int ADepth) {
    std::string text(1, '[');
    text.append(Space());
    for (int i = 0, n = Pick(5); i < n; ++i) {
      if (i > 0) text.append(1, ',');
      text.append(Value(ADepth)).append(Space());
    }
    return text.append(1, ']');
  }

  std::mt19937 FRandom;
};

}  // namespace

TEST(RequestAuditTest, AnswersYieldTheRecordsTheGeneralReaderFinds) {
  // The 70 nested arrays go far deeper than TRandomJSON, which stops at five levels.
  const std::vector<std::string> cases = {
      R"({"PatientList":[{"PatientIDx":"X1","PatientID":"P1","Name":"A"},)"
      R"({"PatientIDx":"X2","PatientID":"P1"}]})",
      R"({"TreatmentList":["T1","T2","T1"],"EmbryoIDList":["D2023.12.11_S00165_I0042_P-1"]})",
      R"([{"EmbryoID":"D2023.12.11_S00165_I0042_P-2","Time":12.5,"Ok":true,"No":null}])",
      R"({"PatientID":12,"Barcode":-4})",            // identifiers given as numbers
      R"({"PatientID":"a\"b","Barcode":"\u00e9"})",  // escapes
      R"({"EmbryoIDList":[{"PatientID":"inner"}],"SlideID":"S1"})",
      R"({"PatientID":"P1"} {"PatientID":"P2"})",  // only the first value is read
      R"({"PatientID":"P1","Broken":[1,]})",       // what came before the error counts
      std::string(70, '[') + R"("deep")" + std::string(70, ']'),
      R"({"PatientID":"P1","Name":"M)"
      "\xC3\xBC"
      R"(ller"})",
      "{\"PatientID\":\"bad \xC3\x28 byte\",\"Barcode\":\"B1\"}",
      R"({})",
      R"([])",
      R"({"PatientID":""})"};
  for (const std::string& text : cases) {
    const auto [answer, reference] = AnswerAndReference(text);
    EXPECT_EQ(answer, reference) << text;
  }
  // The first case as the general reader sees it, so that the comparison above is not between
  // two empty lists.
  const auto first = AnswerAndReference(cases[0]).second;
  // P1 belongs to both patients of the first case but is listed once, while X1 and X2 keep the
  // order of the text.
  EXPECT_EQ(first[TAuditRecords::rkPatientIDx], std::vector<std::string>({"X1", "X2"}));
  EXPECT_EQ(first[TAuditRecords::rkPatientID], std::vector<std::string>({"P1"}));

  // The seed is fixed, so that a text that fails comes up again on the next run.
  TRandomJSON generate(20261218);
  int withRecords = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = generate.Text();
    const auto [answer, reference] = AnswerAndReference(text);
    // An assertion rather than an expectation: the first text with a difference ends the test,
    // instead of up to 3000 of them being printed.
    ASSERT_EQ(answer, reference) << text;
    // This counts the kinds that have values, not the texts: a text with a patient and a slide
    // adds 2.
    for (const auto& values : reference) withRecords += values.empty() ? 0 : 1;
  }
  EXPECT_GT(withRecords, 300);
}

// The records of an event are shown as input is in the log: a secret in one is masked and a long
// one cut. Values that become one then are one record; the others keep their order.
TEST(RequestAuditTest, EventRecordsAreMaskedAndCutAsShownInput) {
  const std::string token = "0123456789ABCDEF0123456789ABCDEF";
  const std::string longValue(ShownInputCharacters + 10, 'x');
  struct {
    const char* Label;
    std::vector<std::string> EmbryoIDs;
    std::vector<std::string> Expected;
  } cases[] = {
      {"plain", {"E2", "E1", "E2"}, {"E2", "E1"}},
      {"token", {"E1", "a" + token + "b", "E3"}, {"E1", "a***b", "E3"}},
      {"the same once masked", {token + "1", "E2", "***1"}, {"***1", "E2"}},
      {"long", {"E1", longValue}, {"E1", ShownInput(longValue)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    THTTPRequestInfo request;
    request.Method = "GET";
    request.Document = "/GET/EMBRYODETAILS";
    request.Headers.push_back({"API-token", token});
    for (const std::string& id : c.EmbryoIDs) request.Params.push_back({"embryoID", id});
    THTTPResponseInfo answer;
    answer.ResponseNo = 200;
    const TAuditEvent event = MakeAuditEvent(request, answer, "webuser", 1.0);
    EXPECT_EQ(event.Records.Values(TAuditRecords::rkEmbryoID), c.Expected);
  }
}

}  // namespace ovix
