#include "RequestCounters.h"

#include <charconv>

namespace ovix {

std::string FormatGeneral15(double AValue) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, AValue, std::chars_format::general, 15);
  return std::string(buffer, result.ptr);
}

float TRequestCounters::Step(float& ACounter) {
  // The sum is taken in double and only then stored back as float, so the error of 1.1 in
  // single precision does not add up on every step.
  ACounter = static_cast<float>(static_cast<double>(ACounter) + 1.1);
  return ACounter;
}

float TRequestCounters::NextImageByTime() { return Step(FImageByTime); }
float TRequestCounters::NextImageTime() { return Step(FImageTime); }
int TRequestCounters::NextRun() { return ++FRun; }

}  // namespace ovix
