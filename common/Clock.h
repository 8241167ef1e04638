#pragma once

// The current time, and the test of a stored date-time for presence.
//
// All "now" questions of the server go through ClockNow(), so tests can move the clock: the audit
// log's day change and the slide cache's idle time are tested that way. The clock source is
// process-wide; set it only in tests, and only while no other thread asks for the time.

#include <chrono>
#include <functional>

#include "DateTime.h"

namespace ovix {

using TClockSource = std::function<std::chrono::system_clock::time_point()>;

// Replaces the system clock; an empty function restores it.
void SetClockSource(TClockSource ASource);
std::chrono::system_clock::time_point ClockNow();

// The current UTC date-time (token times).
TDateTime NowUTC();
// The current local date-time (log, audit and stored time stamps).
TDateTime NowLocal();

// A stored date-time counts as present when it is not NaN and greater than 0.1: empty, zero and
// NaN values, and times up to 02:24 on 1899-12-30, count as missing.
bool IsValidDate(TDateTime AValue);

}  // namespace ovix
