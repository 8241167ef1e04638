#pragma once

#include <cstdint>

namespace ovix {

// Rounds half away from zero: 2.5 -> 3, -2.5 -> -3, 2.4 -> 2. NaN gives 0 and values beyond the
// 32-bit range give its nearest end, so no input has undefined behaviour.
std::int32_t RoundHalfAway(float AValue);

}  // namespace ovix
