#pragma once

// Members of the answer objects that the embryo, outcome, barcode, system and transfer handlers
// build. Clients rely on one rule for every object: an empty text is left out (its key is absent),
// while numbers are always written.

#include <string>

#include <nlohmann/json.hpp>

inline void PutTextMember(nlohmann::ordered_json& AObject, const char* AKey,
                          const std::string& AText) {
  if (!AText.empty()) AObject[AKey] = AText;
}
