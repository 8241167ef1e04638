// The helpers of the request frame that need no installation: times, JSON bodies and members,
// parameters and answers.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "DataManager.h"

namespace ovix {

namespace {

using TJSON = TDataManager::TJSON;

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
    const double result =
        TDataManager::HoursSinceFertilization(fertilization, fertilization + c.Hours / 24.0);
    // Exact: the tenths are multiplied by 0.1 in extended precision, which gives the double
    // nearest to the decimal (122 * 0.1 in double precision is not 12.2).
    EXPECT_EQ(result, c.Expected) << c.Hours;
  }
  EXPECT_EQ(TDataManager::HoursSinceFertilization(45000.123, 45000.123), 0.0);
}

TEST(ParseJSONBodyTest, AcceptsOnlyObjectsAndKeepsFirstMember) {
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
      {"repeated member: first counts", true, R"({"a":1,"a":2})", R"({"a":1})"},
      {"repeated member holding containers", true,
       R"({"a":{"b":1},"c":2,"a":[{"a":3},[4]],"d":{"e":5,"e":6}})",
       R"({"a":{"b":1},"c":2,"d":{"e":5}})"},
      {"same name at another level is no repeat", true, R"({"a":{"a":1}})", R"({"a":{"a":1}})"},
      {"UTF-8 text", true, "{\"LastName\":\"M\xC3\xBCller\"}", "{\"LastName\":\"M\xC3\xBCller\"}"},
      {"escaped non-ASCII", true, R"({"n":"M\u00fcller"})", "{\"n\":\"M\xC3\xBCller\"}"},
      {"invalid UTF-8", true, "{\"LastName\":\"M\xFCller\"}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    THTTPRequestInfo request;
    request.HasBody = c.HasBody;
    request.Body = c.Body;
    const auto body = TDataManager::ParseJSONBody(request);
    if (c.Expected == nullptr) {
      EXPECT_FALSE(body.has_value());
    } else {
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(body->dump(), c.Expected);
    }
  }
}

TEST(ParseJSONBodyTest, BoundsNesting) {
  // depth 1 is the body object itself
  auto nested = [](int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    text += std::string(static_cast<std::size_t>(depth - 1), '}');
    return text;
  };
  auto nestedArrays = [](int depth) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  THTTPRequestInfo request;
  request.HasBody = true;
  for (const auto& [text, usable] : {std::pair{nested(TDataManager::MaxJSONDepth), true},
                                     std::pair{nested(TDataManager::MaxJSONDepth + 1), false},
                                     std::pair{nestedArrays(TDataManager::MaxJSONDepth), true},
                                     std::pair{nestedArrays(TDataManager::MaxJSONDepth + 1), false},
                                     std::pair{nested(100000), false}}) {
    request.Body = text;
    EXPECT_EQ(TDataManager::ParseJSONBody(request).has_value(), usable) << text.size();
  }
}

TEST(FailedRequestDetailsTest, WithValuesOrOnlyNamesAndLengths) {
  THTTPRequestInfo request;
  request.Params = {{"patientID", "PID280235"}, {"name", "M\xC3\xBCller"}, {"empty", ""}};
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
      EXPECT_THROW(TDataManager::JSONText(body, c.Key), std::exception) << c.Key;
    else
      EXPECT_EQ(TDataManager::JSONText(body, c.Key), c.Text) << c.Key;
  }
  EXPECT_EQ(TDataManager::JSONFloat(body, "i"), 42.0);
  EXPECT_EQ(TDataManager::JSONFloat(body, "f"), 1.5);
  EXPECT_TRUE(std::isnan(TDataManager::JSONFloat(body, "absent")));
  EXPECT_TRUE(std::isnan(TDataManager::JSONFloat(body, "n")));
  for (const char* key : {"s", "t", "o", "a"})
    EXPECT_THROW(TDataManager::JSONFloat(body, key), std::exception) << key;
}

TEST(JSONToStreamTest, CompactUTF8) {
  TJSON object;
  object["Name"] = "M\xC3\xBCller";
  object["List"] = TJSON::array({1, 2.5});
  object["Bad"] = std::string("a\xFF");
  EXPECT_EQ(TDataManager::JSONToStream(object),
            "{\"Name\":\"M\xC3\xBCller\",\"List\":[1,2.5],\"Bad\":\"a\xEF\xBF\xBD\"}");
}

TEST(MissingMembersMessageTest, NamesInFixedOrder) {
  EXPECT_EQ(
      TDataManager::MissingMembersMessage(
          {{"PatientIDx", false}, {"PatientID", true}, {"FirstName", false}, {"LastName", true}}),
      "Missing parameters: PatientID, LastName");
  EXPECT_EQ(TDataManager::MissingMembersMessage({{"A", true}}), "Missing parameters: A");
  EXPECT_EQ(TDataManager::MissingMembersMessage({{"A", false}, {"B", false}}), "");
}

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
    response.ContentBody = "left over";
    EXPECT_EQ(TDataManager::SetDBFailureAnswer(response, c.Result, "nothing", "failed"), c.Result);
    EXPECT_EQ(response.ResponseNo, c.Status);
    EXPECT_EQ(response.ResponseText, c.Text);
    EXPECT_TRUE(response.ContentBody.empty());
  }
  // An empty text leaves the standard phrase, also after an earlier answer set one.
  THTTPResponseInfo response;
  TDataManager::SetAnswer(response, dbBusy, 503, "busy");
  EXPECT_EQ(TDataManager::SetAnswer(response, dbNoData, 204, ""), dbNoData);
  EXPECT_EQ(response.ResponseNo, 204);
  EXPECT_EQ(response.ResponseText, "");
}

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
    const TDBResult result = TDataManager::GetEmbryoIDParam(c.Params, response, embryo);
    if (c.Text.empty()) {
      EXPECT_EQ(result, dbOK);
      EXPECT_EQ(embryo.SlideID, slide);
      EXPECT_EQ(embryo.WellNumber, c.Well);
      EXPECT_EQ(embryo.EmbryoID, c.Params.front().Value);  // kept as sent
    } else {
      EXPECT_EQ(result, dbError);
      EXPECT_EQ(response.ResponseNo, 400);
      EXPECT_EQ(response.ResponseText, c.Text);
    }
  }
}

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
    const TDBResult result =
        TDataManager::GetPatientAndTreatmentParams(c.Params, response, patient, treatment);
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
    const TDBResult result = TDataManager::GetInputDate(c.Text, response, date);
    EXPECT_EQ(result, c.Accepted ? dbOK : dbError) << c.Text;
    if (!c.Accepted) {
      EXPECT_EQ(response.ResponseText, c.Text + " is not a valid date");
    }
  }
}

}  // namespace

}  // namespace ovix
