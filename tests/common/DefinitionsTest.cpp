/*
 * Pins the lookups and predicates over the instrument, slide, user, annotation and embryo stage
 * definitions. The name tables are indexed by enum value, so the tests tie table order and
 * ordinals together: a value inserted in the middle would shift both the names and the numbers
 * already stored. The remaining tests go through the predicates value by value, unknown
 * instruments included.
 */
#include <gtest/gtest.h>

#include "Definitions.h"

namespace ovix {

namespace {

TEST(InstrumentType, IdentifierLookupIsExact) {
  struct Case {
    const char* text;
    TInstrumentType type;
  };
  // The whole text must be one known identifier in the right case: "d", "DP" and " D" all give
  // IT_UNKNOWN, as does empty text.
  const Case cases[] = {
      {"D", IT_TARVO},  {"P", IT_MELKA},   {"E", IT_ROSTI},    {"C", IT_PAVEN},
      {"F", IT_BRASK},  {"8", IT_KEVRA},   {"d", IT_UNKNOWN},  {"DP", IT_UNKNOWN},
      {"", IT_UNKNOWN}, {"X", IT_UNKNOWN}, {" D", IT_UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(GetInstrumentTypeFromIdentifier(c.text), c.type) << c.text;
}

TEST(InstrumentType, TablesLineUpWithTheOrdinals) {
  // The ordinals are stored in the databases and the tables are indexed by them.
  for (int t = IT_TARVO; t < IT_UNKNOWN; ++t)
    EXPECT_EQ(GetInstrumentTypeFromIdentifier(InstrumentTypeIdentifiers[t]), t);
  // The display names need one entry more than the real types, because IT_UNKNOWN is itself used
  // as an index.
  EXPECT_EQ(InstrumentTypeDisplayNames[IT_TARVO], "Tarvo");
  EXPECT_EQ(InstrumentTypeDisplayNames[IT_KEVRA], "Kevra");
  EXPECT_EQ(InstrumentTypeDisplayNames[IT_UNKNOWN], "Unknown");
  EXPECT_EQ(UserTypeNames[utWeb], "Web");
  EXPECT_EQ(AnnotationTypeNames[atStage], "Stages");
  EXPECT_EQ(EmbryoStageNames[stage9Cell], "t9");
  EXPECT_EQ(EmbryoStageNames[stageDead], "tDead");
  EXPECT_EQ(int(utWeb), 4);
  EXPECT_EQ(int(selFrozenDiscard), 6);
  EXPECT_EQ(int(stageUnknown), 16);
}

TEST(InstrumentType, FamilyMembership) {
  struct Case {
    TInstrumentType type;
    bool family, familyTL, standardDish;
    double pixelRatio;
  };
  // The columns vary independently: IT_PAVEN is in the family but not in its TL part, IT_BRASK is
  // in both but has no standard dish. The pixel ratio does not follow the family either, since
  // IT_ROSTI and IT_UNKNOWN also get 2.91 and only IT_TARVO differs.
  const Case cases[] = {
      {IT_TARVO, false, false, false, 1.72},   {IT_MELKA, true, true, true, 2.91},
      {IT_ROSTI, false, false, false, 2.91},   {IT_PAVEN, true, false, true, 2.91},
      {IT_BRASK, true, true, false, 2.91},     {IT_KEVRA, true, true, true, 2.91},
      {IT_UNKNOWN, false, false, false, 2.91},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIncubexPlusProductFamily(c.type), c.family) << int(c.type);
    EXPECT_EQ(IsIncubexPlusProductFamilyTL(c.type), c.familyTL) << int(c.type);
    EXPECT_EQ(IsIncubexPlusStandardDish(c.type), c.standardDish) << int(c.type);
    EXPECT_EQ(GetPixelRatio(c.type), c.pixelRatio) << int(c.type);
  }
}

TEST(SlideType, CultrayIsTimelapseOrIncubation) {
  EXPECT_FALSE(IsCultray(ST_NO_SLIDE));
  EXPECT_TRUE(IsCultray(ST_TIMELAPSE));
  EXPECT_FALSE(IsCultray(ST_EQUILIBRATION));
  EXPECT_TRUE(IsCultray(ST_INCUBATION));
}

TEST(EmbryoStage, NamesMatchExactly) {
  // The dash counts as a stage name, while empty text does not.
  for (const char* name : {"t1", "t9", "tSC", "tM", "tSB", "tB", "tEB", "tHB", "tDead", "-"})
    EXPECT_TRUE(IsEmbryoStage(name)) << name;
  for (const char* name : {"t10", "T1", "", "t0", "tdead", " t1", "t1 "})
    EXPECT_FALSE(IsEmbryoStage(name)) << name;
}

}  // namespace

}  // namespace ovix
