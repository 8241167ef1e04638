/*
 * Pins down the text helpers behind HTTP handling: decoding of escapes and form pairs, judging of
 * header values, building of problem documents and reason phrases, and masking of secrets for the
 * traffic output. Nearly every test feeds literal input to one function and compares the whole
 * result, so a change of a single byte shows. The tests share no state and can run in any order.
 * Tables of cases stream their input into the failure message, which names the row that broke.
 */
#include "HttpCodec.h"

#include <gtest/gtest.h>

namespace ovix {

// A plus is turned into a blank only as it stands in the input: "%2B" decodes to "+" and stays one
// even with plus set. Incomplete or non-hex escapes are copied through unchanged, so "100%" and
// "%zz%4" come back as they went in.
TEST(PercentDecode, DecodesEscapesAndPlusWhereAsked) {
  struct Case {
    const char* in;
    bool plus;
    const char* out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B%2b", true, "++"},
      {"M%C3%BCller", true, "M\xC3\xBCller"},
      {"100%", true, "100%"},
      {"%zz%4", true, "%zz%4"},
      {"%0D%0A", true, "\r\n"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus), c.out) << c.in;
}

// Splitting comes before decoding: "c=%3D" gives the value "=" and no further split. "&&" adds no
// pair, whereas "flag" gets an empty value and "=v" an empty name. Pairs already in the list stay
// in front.
TEST(AppendURLEncodedPairs, KeepsOrderSkipsEmptyPiecesAndDecodes) {
  TParamList params{{"first", "kept"}};
  AppendURLEncodedPairs("b=2&&a=x+y&flag&c=%3D&=v&d=", params);
  const TParamList expected{{"first", "kept"}, {"b", "2"}, {"a", "x y"}, {"flag", ""},
                            {"c", "="},        {"", "v"},  {"d", ""}};
  // Must stop the test on a mismatch, since the loop indexes params by the size of expected.
  ASSERT_EQ(params.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(params[i].Name, expected[i].Name) << i;
    EXPECT_EQ(params[i].Value, expected[i].Value) << i;
  }
}

// Case, surrounding blanks and anything from the semicolon on, such as a charset, do not affect
// the match.
TEST(IsFormURLEncoded, ComparesTheMediaTypeOnly) {
  EXPECT_TRUE(IsFormURLEncoded("application/x-www-form-urlencoded"));
  EXPECT_TRUE(IsFormURLEncoded(" Application/X-WWW-Form-URLEncoded ; charset=UTF-8"));
  EXPECT_FALSE(IsFormURLEncoded("application/json"));
  EXPECT_FALSE(IsFormURLEncoded(""));
}

// Wildcards do not count as naming the type. A weight of zero, or one that is no number,
// disqualifies only its own entry: "q=0" followed by a plain second entry still gives true.
TEST(AcceptsProblemJSON, OnlyANamedProblemTypeWithAWeightCounts) {
  const struct {
    const char* Accept;
    bool Named;
  } cases[] = {
      {"application/problem+json", true},
      {"Application/Problem+JSON", true},
      {"application/json, application/problem+json", true},
      {"text/html;q=0.9 , application/problem+json ; q=0.5", true},
      {"application/problem+json;charset=utf-8;q=1", true},
      {"application/problem+json;q=0", false},
      {"application/problem+json;q=0.000", false},
      {"application/problem+json;q=abc", false},
      {"application/problem+json;q=0, application/problem+json", true},
      {"", false},
      {"*/*", false},
      {"application/*", false},
      {"application/json", false},
      {"application/problem+jsonx", false},
      {"application/problem+xml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsProblemJSON(c.Accept), c.Named) << c.Accept;
}

TEST(ProblemJSON, TheThreeMembersInOrderWithTheTextEscaped) {
  EXPECT_EQ(ProblemJSON(401, "Missing token"),
            R"({"type":"about:blank","title":"Missing token","status":401})");
  // Quote and backslash each gain a backslash; below, the stray byte FF becomes U+FFFD, the three
  // bytes EF BF BD.
  EXPECT_EQ(ProblemJSON(400, "Unknown user: \"a\\b\""),
            R"({"type":"about:blank","title":"Unknown user: \"a\\b\"","status":400})");
  // Request input that is no UTF-8 cannot break the document.
  EXPECT_EQ(ProblemJSON(401, "Unknown user: \xFF"),
            "{\"type\":\"about:blank\",\"title\":\"Unknown user: \xEF\xBF\xBD\",\"status\":401}");
}

// Each control character is replaced by one blank, not dropped, so CR LF leaves two. Bytes above
// 7F stay, which keeps UTF-8 names intact.
TEST(SafeReasonPhrase, TurnsEveryControlCharacterIntoABlank) {
  EXPECT_EQ(SafeReasonPhrase("Unknown user: x\r\nSet-Cookie: y"), "Unknown user: x  Set-Cookie: y");
  // The explicit length 6 is needed because the text holds a NUL, at which a plain literal would
  // end.
  EXPECT_EQ(SafeReasonPhrase(std::string("a\0b\tc\x7f", 6)), "a b c ");
  EXPECT_EQ(SafeReasonPhrase("M\xC3\xBCller"), "M\xC3\xBCller");
}

// Empty list elements are skipped, so ",chunked," passes, but a repeated coding, a second coding
// or a parameter fails.
TEST(IsChunkedAlone, OnlyTheOneCodingChunked) {
  struct {
    const char* Value;
    bool Alone;
  } const cases[] = {
      {"chunked", true},        {"Chunked", true},        {" chunked ", true},
      {",chunked,", true},      {"xchunked", false},      {"chunked, chunked", false},
      {"gzip, chunked", false}, {"chunked, gzip", false}, {"", false},
      {"chunked;q=1", false},   {"identity", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsChunkedAlone(c.Value), c.Alone) << c.Value;
}

TEST(StandardReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(StandardReasonPhrase(200), "OK");
  EXPECT_EQ(StandardReasonPhrase(404), "Not Found");
  EXPECT_EQ(StandardReasonPhrase(413), "Payload Too Large");
  // An unknown code yields an empty phrase, not an error.
  EXPECT_EQ(StandardReasonPhrase(799), "");
}

// Names are decoded and compared without case, but written back as they came: "p%61ssword" keeps
// its escape. The whole name must match, so "passwords" stays visible. Five stars replace a value
// of any length, which hides the length too.
TEST(MaskPasswordParams, HidesEveryPasswordValueWhateverItsCaseOrEncoding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"username=web&password=s3cret", "username=web&password=*****"},
      {"PASSWORD=s3cret&x=1", "PASSWORD=*****&x=1"},
      {"p%61ssword=s3cret", "p%61ssword=*****"},
      {"password=a&password=b", "password=*****&password=*****"},
      {"passwords=visible&&x", "passwords=visible&&x"},
      // a token pasted into the query by mistake goes the same way
      {"API-token=0123456789ABCDEF&x=1", "API-token=*****&x=1"},
      {"api%2Dtoken=0123456789ABCDEF", "api%2Dtoken=*****"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPasswordParams(c.in), c.out) << c.in;
}

// Only a string value after the member name "Token" is masked; the same word as a value, or a
// number, is left alone. An escaped quote does not end the value, and an unterminated one is
// masked to the end of the text.
TEST(MaskTokenMembers, HidesTokenValuesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"Token":"0123456789ABCDEF"})", R"({"Token":"*****"})"},
      {R"({ "Token" : "AB\"CD", "x":"Token"})", R"({ "Token" : "*****", "x":"Token"})"},
      {R"({"Name":"Token","Value":"x"})", R"({"Name":"Token","Value":"x"})"},
      {R"({"Token":"unterminated)", R"({"Token":"*****)"},
      {R"({"Token":12})", R"({"Token":12})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskTokenMembers(c.in), c.out) << c.in;
}

TEST(BodyForTraffic, TextIsShownMaskedBinaryAsSizeAndType) {
  EXPECT_EQ(BodyForTraffic(R"({"Token":"T"})", "application/json; charset=utf-8"),
            R"({"Token":"*****"})");
  EXPECT_EQ(BodyForTraffic("username=a&password=b", "application/x-www-form-urlencoded"),
            "username=a&password=*****");
  EXPECT_EQ(BodyForTraffic(std::string("\xFF\xD8\xFF\x00", 4), "image/jpeg"),
            "<4 bytes of image/jpeg>");
  // Without a content type even readable text is reduced to its size, as nothing says how to mask
  // it.
  EXPECT_EQ(BodyForTraffic("PK..", ""), "<4 bytes of unknown type>");
  // An empty body gives an empty text, not a summary of 0 bytes.
  EXPECT_EQ(BodyForTraffic("", "image/jpeg"), "");
}

}  // namespace ovix
