#include "Rounding.h"

#include <cmath>
#include <limits>

namespace ovix {

std::int32_t RoundHalfAway(float AValue) {
  if (std::isnan(AValue)) return 0;
  // In double the sum is exact for every float, so 0.49999997f does not round up to 1.
  const double x = static_cast<double>(AValue);
  const double r = std::trunc(x >= 0 ? x + 0.5 : x - 0.5);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace ovix
