#pragma once

// The time zone of a test process. A POSIX process chooses its own (TZ); a Windows process has
// the system's zone, which under Wine is the one the TZ of the Unix side names when the process
// starts, so a Windows test that needs a zone is started in it (CMake sets TZ in its
// environment) and only checks here that it got it.

#include <cstdlib>
#include <ctime>

#include "Platform.h"

namespace ovix {

// Sets AZone (a POSIX TZ text) where the process may, then says whether local time follows it:
// AWinterOffset seconds east of UTC on 2021-01-15, ASummerOffset on 2021-07-15.
inline bool UseTimeZone(const char* AZone, long AWinterOffset, long ASummerOffset) {
#ifndef _WIN32
  ::setenv("TZ", AZone, 1);
  ::tzset();
#else
  (void)AZone;
#endif
  return UTCOffsetSeconds(1610712000) == AWinterOffset &&
         UTCOffsetSeconds(1626350400) == ASummerOffset;
}

}  // namespace ovix
