#pragma once
// The sample values the demo window's image buttons step through. The two time counters are
// single-precision on purpose: what goes over the wire is the float sum printed with 15
// significant digits (11.1000003814697, 12.2000007629395, ...), which exercises the server's
// parsing of long decimals and its "maxDiff" window.

#include <string>

namespace ovix {

// General float format, up to 15 significant digits, "." whatever the locale: 10 -> "10".
std::string FormatGeneral15(double AValue);

class TRequestCounters {
 public:
  // "Get Image by Time": adds 1.1 and returns the new value.
  float NextImageByTime();
  // "Get Image Time": the same steps on a counter of its own.
  float NextImageTime();
  // "Get Image by Run": 1, 2, 3, ...
  int NextRun();

 private:
  static float Step(float& ACounter);

  float FImageByTime = 10.0f;
  float FImageTime = 10.0f;
  int FRun = 0;
};

}  // namespace ovix
