/*
 * Builds the text form of embryo identifiers, "S1-3" for slide "S1" and well 3, and turns fate
 * codes into words, sharing no state.
 */
#include "Records.h"

namespace ovix {

std::string MakeEmbryoID(const std::string& ASlideID, int AWellNumber) {
  return ASlideID + "-" + std::to_string(AWellNumber);
}

std::string EmbryoFateText(int ACode) {
  switch (ACode) {
    case 1: return "Transfer";
    case 2: return "Freeze";
    case 3: return "Avoid";
    case 4: return "Undecided";
    case 5: return "FrozenEmbryoTransfer";
    default: return "Unknown";
  }
}

}  // namespace ovix
