/*
 * Sorts instrument, slide and stage types into groups by comparison with fixed lists. The
 * instrument groups overlap without being equal, so a new type has to be weighed for each.
 */
#include "Definitions.h"

#include <algorithm>

namespace ovix {

bool IsIncubexPlusProductFamily(TInstrumentType AType) {
  return AType == IT_MELKA || AType == IT_PAVEN || AType == IT_BRASK || AType == IT_KEVRA;
}

bool IsIncubexPlusProductFamilyTL(TInstrumentType AType) {
  return AType == IT_MELKA || AType == IT_BRASK || AType == IT_KEVRA;
}

bool IsIncubexPlusStandardDish(TInstrumentType AType) {
  return AType == IT_MELKA || AType == IT_PAVEN || AType == IT_KEVRA;
}

bool IsCultray(TInstrumentSlideType ASlideType) {
  return ASlideType == ST_TIMELAPSE || ASlideType == ST_INCUBATION;
}

bool IsEmbryoStage(std::string_view AText) {
  return std::find(EmbryoStageNames.begin(), EmbryoStageNames.end(), AText) !=
         EmbryoStageNames.end();
}

// Types other than IT_TARVO get 2.91, IT_UNKNOWN included.
double GetPixelRatio(TInstrumentType AType) { return AType == IT_TARVO ? 1.72 : 2.91; }

// The enum value is the index into InstrumentTypeIdentifiers, so both must keep the same order.
TInstrumentType GetInstrumentTypeFromIdentifier(std::string_view AIdentifier) {
  // The unknown type's empty identifier must not match an empty text, so it is not searched.
  for (int t = IT_TARVO; t < IT_UNKNOWN; ++t)
    if (InstrumentTypeIdentifiers[t] == AIdentifier) return static_cast<TInstrumentType>(t);
  return IT_UNKNOWN;
}

}  // namespace ovix
