#pragma once

// What the data manager needs from the image routes beyond its own members.

#include <memory>
#include <string>
#include <vector>

#include "ImageOverlay.h"

namespace ovix {

// Finds and reads the overlay font, once, when the data manager is created; a missing font is
// written to the general log as a warning (the overlay then carries no text).
std::shared_ptr<const TOverlayFont> LoadOverlayFont(
    const std::vector<std::string>& ASearchList = TOverlayFont::DefaultSearchList());

}  // namespace ovix
