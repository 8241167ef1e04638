// The JSON text writer must give the library's compact dump of the same values, byte for byte:
// the answers written with it are compared with recorded answers by clients.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Answers.h"
#include "Json.h"
#include "JsonText.h"

namespace ovix {

namespace {

// Awkward cases for the escaper: quote, backslash, control bytes, DEL, multi-byte characters, and
// broken UTF-8 such as a lone lead byte, an encoded surrogate and 0xFF. The texts serve as values
// and, with a suffix, as keys, so both are escaped the same way in the comparison.
const std::vector<std::string> kTexts = {
    "",       "P1",          "M\xC3\xBCller",   "\xE2\x82\xAC 5",
    "a\"b",   "back\\slash", "line\nbreak",     "bell\x07\x1F",
    "\x7F",   "\xC3",        "\xED\xA0\x80",    "ok \xFF end",
    "/slash", "\b\f\r\t",    "\xF0\x9F\x98\x80"};
// Covers both zeros, values without an exact binary form, very large and very small exponents, the
// smallest denormal and the largest double. NaN and infinity have no JSON number, so the writer
// must agree with the dump there as well.
const std::vector<double> kReals = {0.0,
                                    -0.0,
                                    0.1,
                                    12.0,
                                    12.3,
                                    -7.5,
                                    1.0 / 3.0,
                                    1e21,
                                    1e-7,
                                    123456789012345678.0,
                                    5e-324,
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity()};
const std::vector<int> kIntegers = {0, -1, 1, 42, INT_MAX, INT_MIN};

// Writes one random value to both, to a depth of three.
void RandomValue(std::mt19937& ARandom, int ADepth, TJSON& AModel, TJSONText& AText) {
  // Gives an index from 0 to AOf - 1. AOf must be at least 1, as 0 - 1 would wrap round to the
  // largest size.
  const auto pick = [&ARandom](std::size_t AOf) {
    return std::uniform_int_distribution<std::size_t>(0, AOf - 1)(ARandom);
  };
  // From depth 3 on, only 2 to 4 can be drawn, the cases without children, so the recursion ends.
  switch (ADepth >= 3 ? 2 + pick(3) : pick(5)) {
    case 0: {
      AModel = TJSON::object();
      AText.BeginObject();
      const std::size_t members = pick(4);
      for (std::size_t i = 0; i < members; ++i) {
        // Keys unique within the object, as in every answer.
        const std::string key = kTexts[pick(kTexts.size())] + "#" + std::to_string(i);
        // About a third of the members go through TextMember. It leaves out an empty text, so the
        // model must not get the key either.
        if (pick(3) == 0) {
          const std::string& text = kTexts[pick(kTexts.size())];
          if (!text.empty()) AModel[key] = text;
          AText.TextMember(key, text);
          continue;
        }
        AText.Key(key);
        // AModel[key] creates the member and hands it down by reference, so one recursive call
        // fills the model and the text with the same draws.
        RandomValue(ARandom, ADepth + 1, AModel[key], AText);
      }
      AText.EndObject();
      break;
    }
    case 1: {
      AModel = TJSON::array();
      AText.BeginArray();
      const std::size_t entries = pick(4);
      for (std::size_t i = 0; i < entries; ++i) {
        TJSON entry;
        if (pick(4) == 0) {
          // A value written on its own and put in whole.
          TJSONText part;
          RandomValue(ARandom, ADepth + 1, entry, part);
          AText.Value(part);
        } else {
          RandomValue(ARandom, ADepth + 1, entry, AText);
        }
        AModel.push_back(std::move(entry));
      }
      AText.EndArray();
      break;
    }
    case 2: {
      const std::string& text = kTexts[pick(kTexts.size())];
      AModel = text;
      AText.Text(text);
      break;
    }
    case 3: {
      const double real = kReals[pick(kReals.size())];
      AModel = real;
      AText.Number(real);
      break;
    }
    default: {
      const int integer = kIntegers[pick(kIntegers.size())];
      AModel = integer;
      AText.Number(integer);
      break;
    }
  }
}

TEST(JSONText, IsTheDumpOfTheSameValues) {
  // The fixed seed repeats the same values with the same standard library, so the round printed on
  // failure can be run again.
  std::mt19937 random(20270103);
  for (int round = 0; round < 2000; ++round) {
    TJSON model;
    TJSONText text;
    RandomValue(random, 0, model, text);
    ASSERT_EQ(text.Str(), JSONToStream(model)) << round;
  }
}

TEST(JSONText, WritesEmptyContainersAndLeavesOutEmptyTextMembers) {
  TJSONText text;
  // "B" must leave neither a key nor a second comma between "A" and "C".
  text.BeginObject()
      .Key("A")
      .BeginArray()
      .EndArray()
      .TextMember("B", "")
      .Key("C")
      .BeginObject()
      .EndObject()
      .TextMember("D", "x")
      .EndObject();
  EXPECT_EQ(text.Str(), R"({"A":[],"C":{},"D":"x"})");
}

}  // namespace

}  // namespace ovix
