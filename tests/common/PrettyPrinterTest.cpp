/*
 * Checks the exact text layout that PrettyPrintJSON gives a JSON value: indentation, commas, empty
 * containers and escapes. Render joins the printer's entries and splits them at CR LF, so its
 * callers compare plain lines however the printer groups them. One test calls the printer directly
 * to see the raw entries.
 */
#include <gtest/gtest.h>

#include "PrettyPrinter.h"
#include "Text.h"

namespace ovix {

namespace {

using nlohmann::ordered_json;

// The rendering as the lines a reader sees: entries holding CR LF split into their lines.
std::vector<std::string> Render(const ordered_json& value, int level = 0) {
  std::vector<std::string> entries;
  PrettyPrintJSON(value, entries, level);
  std::string joined;
  for (const std::string& e : entries) joined += e + "\r\n";
  std::vector<std::string> lines;
  // Keep empty lines: split by hand instead of SplitLines' trailing-break rule.
  std::size_t start = 0;
  // Every entry was joined with a closing CR LF, so the search always finds a break and the loop
  // stops at the end of the text. An entry x CR LF CR LF y gives x, an empty line and y.
  while (start < joined.size()) {
    const std::size_t end = joined.find("\r\n", start);
    lines.push_back(joined.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(PrettyPrint, NestedDocument) {
  // ordered_json keeps insertion order; plain json would sort the members and put Inner before
  // List and Name.
  ordered_json doc;
  doc["Name"] = "abc";
  doc["List"] = ordered_json::array({ordered_json{{"A", 1}, {"B", 2}}});
  doc["Inner"] = ordered_json{{"C", nullptr}};
  EXPECT_EQ(Render(doc), (Lines{
                             "{",
                             "   \"Name\" : \"abc\",",
                             "   \"List\" : ",
                             "      [",
                             "         {",
                             "            \"A\" : 1,",
                             "            \"B\" : 2",
                             "         }",
                             "      ],",
                             "   \"Inner\" : {",
                             "      \"C\" : null",
                             "   }",
                             "}",
                         }));
}

TEST(PrettyPrint, SmallShapes) {
  struct Case {
    const char* json;
    Lines lines;
  };
  // An array that is not a member's value opens with an empty line, then indents by three spaces a
  // step: in [1,"x",[2]] the outer bracket has 3 spaces, its items 6, the inner bracket 9 and the
  // 2 has 12.
  const Case cases[] = {
      {"{}", Lines{"{", "}"}},
      {R"({"E":[]})", Lines{"{", "   \"E\" : ", "      [", "      ]", "}"}},
      {"[1,\"x\",[2]]", Lines{"", "   [", "      1,", "      \"x\",", "", "         [",
                              "            2", "         ]", "   ]"}},
      {"[]", Lines{"", "   [", "   ]"}},
      {"42", Lines{"42"}},
      {"-1.5", Lines{"-1.5"}},
      {R"("say \"hi\"")", Lines{R"("say \"hi\"")"}},
      {"true", Lines{"true"}},
      {R"({"O":{},"T":false})", Lines{"{", "   \"O\" : {", "   },", "   \"T\" : false", "}"}},
      {R"([{"a":1},{"b":2}])", Lines{"", "   [", "      {", "         \"a\" : 1", "      },",
                                     "      {", "         \"b\" : 2", "      }", "   ]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(ordered_json::parse(c.json)), c.lines) << c.json;
}

TEST(PrettyPrint, LevelIndentsAndEntriesAppend) {
  std::vector<std::string> lines{"kept"};
  // Level 1 moves the braces to 3 spaces and the member to 6, and the entry already in the list
  // must survive.
  PrettyPrintJSON(ordered_json::parse(R"({"k":"v"})"), lines, 1);
  EXPECT_EQ(lines, (Lines{"kept", "   {", "      \"k\" : \"v\"", "   }"}));
}

TEST(PrettyPrint, KeysAndTextKeepJSONEscapes) {
  ordered_json doc;
  doc["line\nbreak"] = "tab\there";
  EXPECT_EQ(Render(doc), (Lines{"{", R"(   "line\nbreak" : "tab\there")", "}"}));
  // Invalid UTF-8 from a database must not stop the rendering.
  EXPECT_EQ(Render(ordered_json(std::string("a\xFF"))), (Lines{"\"a\xEF\xBF\xBD\""}));
}

}  // namespace

}  // namespace ovix
