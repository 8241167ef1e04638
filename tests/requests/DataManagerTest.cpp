// The helpers of the request frame that need no installation (times, JSON bodies and members,
// parameters and answers), and the frame's answer to body members of the wrong kind on every
// POST route of a hand-made installation.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Answers.h"
#include "DataManager.h"
#include "EmbryoFixture.h"
#include "JsonBody.h"
#include "RecordJson.h"
#include "RequestParams.h"
#include "TestDataManager.h"

namespace ovix {

namespace {

using TJSON = TDataManager::TJSON;

// The function takes two times in days and gives their difference in hours, rounded to a tenth.
// Ties go to the even tenth: 12.25 hours is 122.5 tenths and gives 122, while 12.75 is 127.5 and
// gives 128. Negative differences mirror the positive ones, so -0.25 gives -0.2.
TEST(HoursSinceFertilizationTest, RoundsSingleHoursToTenthsHalfToEven) {
  struct TCase {
    double Hours;  // difference in hours, converted to days below
    double Expected;
  };
  const TCase cases[] = {
      {0, 0},
      {12.25, 12.2},  // tie: down to the even tenth
      {12.75, 12.8},  // tie: up to the even tenth
      {0.25, 0.2},
      {0.35, 0.3},  // 0.35 as a float lies just below the tie
      {-0.25, -0.2},
      {-12.75, -12.8},
      {47.96, 48.0},
      // Just below 0.05 in double precision, but 0.05f is just above: only single precision
      // hours give 0.1.
      {0.0499999999, 0.1},
  };
  for (const auto& c : cases) {
    // Day 0 keeps the difference free of cancellation, so the case table states the hours.
    const double fertilization = 0;
    // The table states hours but the function reads days, so each difference is divided by 24
    // first: 12.25 hours goes in as about 0.5104 days. The earlier time is the first argument;
    // swapping the two would turn the sign of each result.
    const double result = HoursSinceFertilization(fertilization, fertilization + c.Hours / 24.0);
    // Exact: the tenths are multiplied by 0.1 in extended precision, which gives the double
    // nearest to the decimal (122 * 0.1 in double precision is not 12.2).
    EXPECT_EQ(result, c.Expected) << c.Hours;
  }
  // The table starts from day 0 only. This case uses an ordinary day number, where equal times
  // still subtract to exactly zero, so an exact comparison holds.
  EXPECT_EQ(HoursSinceFertilization(45000.123, 45000.123), 0.0);
}

TEST(ParseJSONBodyTest, AcceptsOnlyObjectsWithoutRepeatedMembers) {
  struct TCase {
    const char* Name;
    bool HasBody;
    std::string Body;
    const char* Expected;  // compact dump, or nullptr for "not usable"
  };
  const TCase cases[] = {
      {"no body", false, "", nullptr},
      {"empty body", true, "", nullptr},
      {"object", true, R"({"b":1,"a":"x"})", R"({"b":1,"a":"x"})"},
      {"blanks around", true, " \r\n{\"a\":1}\n ", R"({"a":1})"},
      {"array", true, "[1,2]", nullptr},
      {"number", true, "5", nullptr},
      {"string", true, "\"text\"", nullptr},
      {"not JSON", true, "PatientIDx=1", nullptr},
      {"trailing text", true, R"({"a":1} x)", nullptr},
      {"two documents", true, R"({"a":1}{"b":2})", nullptr},
      // Which of two values was meant cannot be known, so neither is taken.
      {"repeated member", true, R"({"a":1,"a":2})", nullptr},
      {"repeated member, same value", true, R"({"a":1,"b":2,"a":1})", nullptr},
      {"repeated member holding containers", true, R"({"a":{"b":1},"c":2,"a":[{"a":3},[4]]})",
       nullptr},
      {"repeated member in a nested object", true, R"({"a":{"b":1},"d":{"e":5,"e":6}})", nullptr},
      {"repeated member in an object of an array", true, R"({"l":[{"x":1},{"y":1,"y":2}]})",
       nullptr},
      {"repeated member written with an escape", true, R"({"ab":1,"a\u0062":2})", nullptr},
      {"names differing in case are two", true, R"({"a":1,"A":2})", R"({"a":1,"A":2})"},
      {"same name at another level is no repeat", true, R"({"a":{"a":1}})", R"({"a":{"a":1}})"},
      {"same name in two objects of an array", true, R"({"l":[{"x":1},{"x":2}]})",
       R"({"l":[{"x":1},{"x":2}]})"},
      {"members keep their order", true, R"({"c":{"z":1,"y":[2,{"x":3}]},"b":null})",
       R"({"c":{"z":1,"y":[2,{"x":3}]},"b":null})"},
      {"UTF-8 text", true, "{\"LastName\":\"M\xC3\xBCller\"}", "{\"LastName\":\"M\xC3\xBCller\"}"},
      {"escaped non-ASCII", true, R"({"n":"M\u00fcller"})", "{\"n\":\"M\xC3\xBCller\"}"},
      {"invalid UTF-8", true, "{\"LastName\":\"M\xFCller\"}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    THTTPRequestInfo request;
    request.HasBody = c.HasBody;
    request.Body = c.Body;
    const auto body = ParseJSONBody(request);
    if (c.Expected == nullptr) {
      EXPECT_FALSE(body.has_value());
    } else {
      // This must be an ASSERT: the next line reads through the optional, which is undefined when
      // it is empty. A failure here ends the test, so the cases after it are not run.
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(body->dump(), c.Expected);
    }
  }
}

// Checks both sides of the limit, for objects and for arrays: a body of exactly MaxJSONDepth
// levels is usable and one level more is not. The body 100000 levels deep has to be refused by an
// ordinary return, where unbounded recursion could exhaust the stack.
TEST(ParseJSONBodyTest, BoundsNesting) {
  // depth 1 is the body object itself
  auto nested = [](int depth) {
    std::string text;
    // The loop starts at 1 because the innermost {} is itself a level: nested(3) adds two wrappers
    // and gives {"a":{"a":{}}}.
    for (int i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    // Closes one brace per wrapper; the innermost object closed itself. The depth must be at least
    // 1, since depth - 1 would otherwise be negative and turn into a huge length in the cast.
    text += std::string(static_cast<std::size_t>(depth - 1), '}');
    return text;
  };
  // The outer object counts as the first level, so only depth - 1 brackets follow: nestedArrays(3)
  // gives {"a":[[]]}. It needs a depth of at least 2, because at 1 the member would have no value
  // and the text would not be JSON.
  auto nestedArrays = [](int depth) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  THTTPRequestInfo request;
  request.HasBody = true;
  for (const auto& [text, usable] :
       {std::pair{nested(MaxJSONDepth), true}, std::pair{nested(MaxJSONDepth + 1), false},
        std::pair{nestedArrays(MaxJSONDepth), true},
        std::pair{nestedArrays(MaxJSONDepth + 1), false}, std::pair{nested(100000), false}}) {
    request.Body = text;
    // Only the size is printed on failure, as the longest text has 599996 characters. The size
    // still tells which case failed.
    EXPECT_EQ(ParseJSONBody(request).has_value(), usable) << text.size();
  }
}

// The last argument chooses between the two forms: true writes parameters and body with their
// values, false only names, kinds and lengths. Both forms write a line break in the status text or
// in a member name as an escape, so that text cannot split a line in two.
TEST(FailedRequestDetailsTest, WithValuesOrOnlyNamesAndLengths) {
  THTTPRequestInfo request;
  // The non-ASCII name tells characters from bytes: it takes 7 bytes in UTF-8 but is expected
  // below as 6 characters. The empty value checks that such a parameter is still listed.
  request.Params = {{"patientID", "PID280235"}, {"name", "M\xC3\xBCller"}, {"empty", ""}};
  // The body holds each JSON kind once or more, with an object inside an array and an empty
  // object. In the raw string, \n reaches the parser as an escape, so the parsed member name
  // contains a real line break.
  const TJSON body =
      TJSON::parse(R"({"FirstName":"Eva","GestationalSacs":1.5,"Fresh":true,"Comment":null,)"
                   R"("Embryos":["D1-1",{"Well":2}],"Inner":{},"Line\nBreak":"x"})");
  EXPECT_EQ(TDataManager::FailedRequestDetails(request, "Bad\r\ntext", &body, true),
            (std::vector<std::string>{"ResponseText: Bad\\r\\ntext",
                                      "Parameters:",
                                      "patientID=PID280235",
                                      "name=M\xC3\xBCller",
                                      "empty=",
                                      "JSON:",
                                      "{",
                                      R"(   "FirstName" : "Eva",)",
                                      R"(   "GestationalSacs" : 1.5,)",
                                      R"(   "Fresh" : true,)",
                                      R"(   "Comment" : null,)",
                                      R"(   "Embryos" : )",
                                      "      [",
                                      R"(         "D1-1",)",
                                      "         {",
                                      R"(            "Well" : 2)",
                                      "         }",
                                      "      ],",
                                      R"(   "Inner" : {)",
                                      "   },",
                                      R"(   "Line\nBreak" : "x")",
                                      "}"}));
  EXPECT_EQ(
      TDataManager::FailedRequestDetails(request, "Bad\r\ntext", &body, false),
      (std::vector<std::string>{
          "ResponseText: Bad\\r\\ntext", "Parameters:", "patientID=(9 characters)",
          "name=(6 characters)", "empty=(0 characters)",
          "JSON:", R"("FirstName" : (text, 3 characters))",
          R"("GestationalSacs" : (number, 3 characters))", R"("Fresh" : (true or false))",
          R"("Comment" : (null))", R"("Embryos" : (array, 2 elements))", "   (text, 4 characters)",
          "   (object, 1 member)", R"(      "Well" : (number, 1 character))",
          R"("Inner" : (object, 0 members))", R"("Line\nBreak" : (text, 1 character))"}));
  // Without parameters and body only the status text is left.
  EXPECT_EQ(TDataManager::FailedRequestDetails(THTTPRequestInfo{}, "Gone", nullptr, false),
            std::vector<std::string>{"ResponseText: Gone"});
}

// An absent member and a null both read as empty text, and names are matched by case, so "S" does
// not find "s". A caller therefore cannot tell a missing member from an empty one by the text
// alone.
TEST(JSONMemberTest, TextAndFloat) {
  const TJSON body =
      TJSON::parse(R"({"s":"abc","e":"","i":42,"f":1.5,"t":true,"n":null,"o":{"x":1},"a":[1]})");
  struct TCase {
    const char* Key;
    const char* Text;  // nullptr: throws
  };
  const TCase texts[] = {{"s", "abc"},   {"e", ""}, {"i", "42"},    {"f", "1.5"},
                         {"t", "true"},  {"n", ""}, {"absent", ""}, {"o", nullptr},
                         {"a", nullptr}, {"S", ""}};
  for (const auto& c : texts) {
    if (c.Text == nullptr)
      EXPECT_THROW(JSONText(body, c.Key), std::exception) << c.Key;
    else
      EXPECT_EQ(JSONText(body, c.Key), c.Text) << c.Key;
  }
  EXPECT_EQ(JSONFloat(body, "i"), 42.0);
  EXPECT_EQ(JSONFloat(body, "f"), 1.5);
  // Absent and null give NaN instead of an exception. NaN is unequal to itself, so EXPECT_EQ could
  // not check this and std::isnan is needed.
  EXPECT_TRUE(std::isnan(JSONFloat(body, "absent")));
  EXPECT_TRUE(std::isnan(JSONFloat(body, "n")));
  for (const char* key : {"s", "t", "o", "a"})
    EXPECT_THROW(JSONFloat(body, key), std::exception) << key;
}

// A text is read as a number only when the whole of it is one: "1e2" gives 100, but " 2" with its
// leading blank is refused. The text "nan" is refused as well, which keeps a NaN result for
// members that are absent or null.
TEST(JSONMemberTest, NumbersSentAsTextAndMembersOfTheWrongKind) {
  const TJSON body = TJSON::parse(
      R"({"i":"2","f":"-1.5","e":"1e2","b":" 2","x":"two","n":"nan","t":true,"o":{"x":"y"},)"
      R"("a":[1,"2"]})");
  struct TCase {
    const char* Key;
    double Number;        // read as this number when Refused is nullptr
    const char* Refused;  // the value the refusal carries
  };
  // The refusal carries a text without its quotes, but any other kind as compact JSON, so the
  // array appears as [1,"2"] without blanks.
  const TCase cases[] = {
      {"i", 2, nullptr}, {"f", -1.5, nullptr},     {"e", 100, nullptr},
      {"b", 0, " 2"},    {"x", 0, "two"},          {"n", 0, "nan"},
      {"t", 0, "true"},  {"o", 0, R"({"x":"y"})"}, {"a", 0, R"([1,"2"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    if (c.Refused == nullptr) {
      EXPECT_EQ(JSONFloat(body, c.Key), c.Number);
      continue;
    }
    try {
      JSONFloat(body, c.Key);
      // Reached only when nothing was thrown. Without it, a value wrongly accepted would pass the
      // test unnoticed, since the checks stand in the catch block.
      ADD_FAILURE() << "no refusal";
    } catch (const EJSONMemberInvalid& e) {
      EXPECT_EQ(e.Member(), c.Key);
      EXPECT_EQ(e.Value(), c.Refused);
    }
  }
  // Texts take numbers and booleans as their digits and words; only containers are refused.
  for (const char* key : {"o", "a"}) {
    try {
      JSONText(body, key);
      ADD_FAILURE() << key;
    } catch (const EJSONMemberInvalid& e) {
      EXPECT_EQ(e.Member(), key);
      // Indexing a const JSON object needs the key to exist, as nothing can be inserted for it;
      // both keys of this loop are in the body.
      EXPECT_EQ(e.Value(), std::string(body[key].dump()));
    }
  }
}

TEST(JSONToStreamTest, CompactUTF8) {
  TJSON object;
  object["Name"] = "M\xC3\xBCller";
  object["List"] = TJSON::array({1, 2.5});
  // A lone byte FF is not valid UTF-8, and the library's plain dump() throws on it by default. The
  // expected text has the replacement character (EF BF BD) in its place, so one bad text does not
  // cost the whole answer.
  object["Bad"] = std::string("a\xFF");
  EXPECT_EQ(JSONToStream(object),
            "{\"Name\":\"M\xC3\xBCller\",\"List\":[1,2.5],\"Bad\":\"a\xEF\xBF\xBD\"}");
}

// The flag of each pair means "missing", not "present". Names are joined in the order given, and
// an empty result means nothing is missing.
TEST(MissingMembersMessageTest, NamesInFixedOrder) {
  EXPECT_EQ(
      MissingMembersMessage(
          {{"PatientIDx", false}, {"PatientID", true}, {"FirstName", false}, {"LastName", true}}),
      "Missing parameters: PatientID, LastName");
  EXPECT_EQ(MissingMembersMessage({{"A", true}}), "Missing parameters: A");
  EXPECT_EQ(MissingMembersMessage({{"A", false}, {"B", false}}), "");
}

// The third argument is the text for no data and the fourth the text for an error; busy ignores
// both and has a text of its own. The result passed in is returned unchanged, so a caller can set
// the answer and return in one statement.
TEST(AnswerTest, DatabaseFailures) {
  struct TCase {
    TDBResult Result;
    int Status;
    std::string Text;
  };
  const TCase cases[] = {
      {dbNoData, 204, "nothing"},
      {dbBusy, 503, "Database is busy. Please wait a moment and try again"},
      {dbError, 500, "failed"},
  };
  for (const auto& c : cases) {
    THTTPResponseInfo response;
    // Filled beforehand so that the check below proves the body is cleared; a failure must not go
    // out with content from an earlier step.
    response.ContentBody = "left over";
    EXPECT_EQ(SetDBFailureAnswer(response, c.Result, "nothing", "failed"), c.Result);
    EXPECT_EQ(response.ResponseNo, c.Status);
    EXPECT_EQ(response.ResponseText, c.Text);
    EXPECT_TRUE(response.ContentBody.empty());
  }
  // An empty text leaves the standard phrase, also after an earlier answer set one.
  THTTPResponseInfo response;
  // The same response is answered twice on purpose: if the second call skipped its empty text,
  // "busy" would remain beside status 204.
  SetAnswer(response, dbBusy, 503, "busy");
  EXPECT_EQ(SetAnswer(response, dbNoData, 204, ""), dbNoData);
  EXPECT_EQ(response.ResponseNo, 204);
  EXPECT_EQ(response.ResponseText, "");
}

// The number after the last dash is the well, accepted from 1 to 16, so "-0" and "-17" are refused
// at the edges. The parameter name is found in any case, and further parameters such as focalPlane
// do not disturb it.
TEST(ParameterTest, EmbryoID) {
  const std::string slide = "D2019.11.02_S0123_I123";
  struct TCase {
    TParamList Params;
    std::string Text;  // "" when accepted
    int Well;
  };
  const TCase cases[] = {
      {{}, "Missing parameter: Expected ('EmbryoID')", 0},
      {{{"other", "1"}}, "EmbryoID is not specified", 0},
      {{{"embryoID", ""}}, "EmbryoID is not specified", 0},
      {{{"embryoID", slide}}, "EmbryoID is invalid: " + slide, 0},
      {{{"embryoID", slide + "-0"}}, "EmbryoID is invalid: " + slide + "-0", 0},
      {{{"embryoID", slide + "-17"}}, "EmbryoID is invalid: " + slide + "-17", 0},
      {{{"embryoID", slide + "-x"}}, "EmbryoID is invalid: " + slide + "-x", 0},
      {{{"embryoID", "D2019.11.02_S0123_I12-2"}},
       "EmbryoID is invalid: D2019.11.02_S0123_I12-2",
       0},
      {{{"embryoID", slide + "-16"}}, "", 16},
      {{{"EMBRYOID", slide + "-02"}, {"focalPlane", "0"}}, "", 2},
  };
  for (const auto& c : cases) {
    THTTPResponseInfo response;
    TDataManager::TEmbryoIDData embryo;
    const TDBResult result = GetEmbryoIDParam(c.Params, response, embryo);
    if (c.Text.empty()) {
      EXPECT_EQ(result, dbOK);
      EXPECT_EQ(embryo.SlideID, slide);
      EXPECT_EQ(embryo.WellNumber, c.Well);
      // "-02" gives well 2, yet the ID keeps its leading zero. Reading the first parameter works
      // because each accepted case lists the embryo ID first.
      EXPECT_EQ(embryo.EmbryoID, c.Params.front().Value);  // kept as sent
    } else {
      EXPECT_EQ(result, dbError);
      EXPECT_EQ(response.ResponseNo, 400);
      EXPECT_EQ(response.ResponseText, c.Text);
    }
  }
}

// The number of parameters is checked before their names: one or three give the "Expected" text,
// even when both wanted names are among the three. With exactly two, a wrong name and an empty
// value are both reported as missing.
TEST(ParameterTest, PatientAndTreatment) {
  struct TCase {
    TParamList Params;
    std::string Text;  // "" when accepted
  };
  const TCase cases[] = {
      {{{"patientIDx", "P1"}}, "Missing parameter: Expected ('PatientIDx', 'TreatmentName')"},
      {{{"patientIDx", "P1"}, {"treatmentName", "T"}, {"x", ""}},
       "Missing parameter: Expected ('PatientIDx', 'TreatmentName')"},
      {{{"patientIDx", ""}, {"treatmentName", ""}},
       "Missing parameters: PatientIDx, TreatmentName"},
      {{{"patientIDx", "P1"}, {"other", "T"}}, "Missing parameters: TreatmentName"},
      {{{"PATIENTIDX", "P1"}, {"TreatmentName", "T"}}, ""},
  };
  for (const auto& c : cases) {
    THTTPResponseInfo response;
    std::string patient, treatment;
    const TDBResult result = GetPatientAndTreatmentParams(c.Params, response, patient, treatment);
    if (c.Text.empty()) {
      EXPECT_EQ(result, dbOK);
      EXPECT_EQ(patient, "P1");
      EXPECT_EQ(treatment, "T");
    } else {
      EXPECT_EQ(result, dbError);
      EXPECT_EQ(response.ResponseNo, 400);
      EXPECT_EQ(response.ResponseText, c.Text);
    }
  }
}

// Dates are read as year.month.day, with or without leading zeros, and the day must exist, so
// 2017.02.30 fails. 1899.12.30 is a real date but is refused: it is day 0 of the day count in
// which 2021.03.25 is 44280.
TEST(ParameterTest, InputDate) {
  struct TCase {
    std::string Text;
    bool Accepted;
  };
  const TCase cases[] = {{"2017.01.09", true},  {"2017.1.9", true},    {"31.12.1980", false},
                         {"1899.12.30", false}, {"2017-01-09", false}, {"2017.02.30", false}};
  for (const auto& c : cases) {
    THTTPResponseInfo response;
    TDateTime date = 0;
    const TDBResult result = GetInputDate(c.Text, response, date);
    EXPECT_EQ(result, c.Accepted ? dbOK : dbError) << c.Text;
    if (!c.Accepted) {
      EXPECT_EQ(response.ResponseText, c.Text + " is not a valid date");
    }
  }
}

// ---- Body members of the wrong kind, through the frame ----

class TMemberKindTest : public embryotest::TEmbryoTest {
 protected:
  void SetUp() override {
    TEmbryoTest::SetUp();
    // The rows go in before the test calls Start(), which opens the database set and makes the
    // data manager.
    AddStandardRows();
  }
};

TEST_F(TMemberKindTest, PostRoutesReadNumbersSentAsTextAndRefuseOtherKinds) {
  using embryotest::kSlide;
  const std::string embryo = kSlide + "-1";
  // The arguments are pasted into the body as raw JSON, so each case picks the kind as well as the
  // value: R"("2")" sends a text and 1 sends a number. Texts must therefore bring their own
  // quotes, as e and positive do.
  auto outcome = [&](const std::string& embryoID, const std::string& hcg, const std::string& sacs,
                     const std::string& beats, const std::string& born) {
    return R"({"EmbryoID":)" + embryoID + R"(,"HCGTest":)" + hcg + R"(,"GestationalSacs":)" + sacs +
           R"(,"FetalHeartBeat":)" + beats + R"(,"LiveBornBabies":)" + born +
           R"(,"Abortion":"No","TransferDate":"2021.03.25"})";
  };
  const std::string e = "\"" + embryo + "\"";
  const std::string positive = R"("Positive")";
  // Longer than the 256 characters an answer repeats from a value, so the expected text ends in an
  // ellipsis after the 256th x.
  const std::string longText(300, 'x');
  struct TCase {
    const char* Name;
    const char* Route;
    std::string Body;
    int Status;
    std::string Text;
  };
  const TCase cases[] = {
      {"counts sent as texts that hold numbers", "/POST/OUTCOME",
       outcome(e, positive, R"("2")", R"("0")", R"("1.5")"), 201, "Outcome added"},
      {"a count sent as a text that is no number", "/POST/OUTCOME",
       outcome(e, positive, R"("two")", "1", "1"), 400, "'GestationalSacs' value is invalid: two"},
      {"a count with a blank", "/POST/OUTCOME", outcome(e, positive, "1", R"(" 1")", "1"), 400,
       "'FetalHeartBeat' value is invalid:  1"},
      {"a count sent as true", "/POST/OUTCOME", outcome(e, positive, "1", "1", "true"), 400,
       "'LiveBornBabies' value is invalid: true"},
      {"a count sent as an array", "/POST/OUTCOME", outcome(e, positive, "[1,2]", "1", "1"), 400,
       "'GestationalSacs' value is invalid: [1,2]"},
      {"an array where a text belongs", "/POST/OUTCOME",
       outcome(R"([")" + embryo + R"("])", positive, "1", "1", "1"), 400,
       "'EmbryoID' value is invalid: [\"" + embryo + "\"]"},
      {"true where a text belongs is its word, checked as any text", "/POST/OUTCOME",
       outcome(e, "true", "1", "1", "1"), 400,
       "'HCGTest' value is invalid: true. Accepted values are 'Positive', 'Negative', 'Unknown'"},
      {"a long value is cut", "/POST/OUTCOME",
       outcome(e, positive, "\"" + longText + "\"", "1", "1"), 400,
       "'GestationalSacs' value is invalid: " + std::string(256, 'x') + "\xE2\x80\xA6"},
      {"an object where a text belongs", "/POST/PATIENT",
       R"({"PatientIDx":"P9","PatientID":{"a":1},"FirstName":"A","LastName":"B",)"
       R"("DateOfBirth":"1985.06.15"})",
       400, R"('PatientID' value is invalid: {"a":1})"},
      {"an array where a date belongs", "/POST/PATIENT",
       R"({"PatientIDx":"P9","PatientID":"ID9","FirstName":"A","LastName":"B",)"
       R"("DateOfBirth":["1985.06.15"]})",
       400, R"('DateOfBirth' value is invalid: ["1985.06.15"])"},
      {"an object where a name belongs", "/POST/TREATMENT",
       R"({"PatientIDx":"IDX1","TreatmentIDx":"T-9","TreatmentName":{"n":"x"},)"
       R"("StartDate":"2021.03.01"})",
       400, R"('TreatmentName' value is invalid: {"n":"x"})"},
  };
  Start();
  // Both counts are read as one text, such as "3/4", so a single comparison shows whether a
  // patient or a treatment was added.
  const auto patientsAndTreatments = [&] {
    return Install().Patients().Rows(
        "SELECT (SELECT count(*) FROM IDTable) || '/' || (SELECT count(*) FROM Treatments)");
  };
  const std::vector<std::string> before = patientsAndTreatments();
  // Counted from the table, so the log check at the end stays right when cases are added or
  // removed.
  int refused = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const THTTPResponseInfo response = Post(c.Route, c.Body);
    EXPECT_EQ(response.ResponseNo, c.Status);
    EXPECT_EQ(response.ResponseText, c.Text);
    EXPECT_EQ(response.ContentBody, "");
    EXPECT_EQ(response.ContentType, "application/json");
    if (c.Status == 400) ++refused;
  }

  // Only the first case was stored, with the numbers its texts held; the refused posts added
  // nothing, and each is logged as a failed request, not as a server fault.
  EXPECT_EQ(Install().Main().Rows("SELECT Par || '=' || Val FROM Well WHERE Type='Outcome' AND "
                                  "ID='" +
                                  kSlide + "' AND Well=1 ORDER BY rowid"),
            (std::vector<std::string>{"HCGTest=Positive", "GestationalSacs=2", "FetalHeartBeat=0",
                                      "LiveBorn=1.5", "Abortion=No", "TransferDate=44280"}));
  // The refused patient and treatment posts would have changed these counts had they been stored;
  // the accepted outcome does not touch either table.
  EXPECT_EQ(patientsAndTreatments(), before);
  const std::vector<std::string> log = Lines(ReadFile(Folder() / "logs" / "general.log"));
  EXPECT_EQ(CountContaining(log, "ERROR   : 120 : Request failed (400) : /POST/"), refused);
  // A member of the wrong kind raises an exception inside the handler. This shows that it ended as
  // the client's error, with no request logged as a 500.
  EXPECT_EQ(CountContaining(log, "(500)"), 0);
}

}  // namespace

}  // namespace ovix
