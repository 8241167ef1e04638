#pragma once

// Lookup of decoded request parameters. Parameter names are matched without regard to case and
// the first occurrence of a name counts, so a repeated name cannot override what came first.

#include <string>
#include <string_view>

#include "HttpMessage.h"

namespace ovix {

// The value of the first parameter of that name; "" when there is none.
inline std::string ParamValue(const TParamList& params, std::string_view name) {
  for (const auto& param : params)
    if (SameTextASCII(param.Name, name)) return param.Value;
  return {};
}

}  // namespace ovix
