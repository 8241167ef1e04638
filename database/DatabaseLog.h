#pragma once

// The two kinds of line the database layer writes to the general log.

#include <string>

#include "GeneralLog.h"
#include "LogCodes.h"

namespace ovix {

inline void DBLogError(const std::string& AMessage) {
  TGeneralLog::Instance()->GetLog()->LogError(lcDatabaseError, AMessage);
}

inline void DBLogWarning(const std::string& AMessage) {
  TGeneralLog::Instance()->GetLog()->LogWarning(lcDatabaseWarning, AMessage);
}

}  // namespace ovix
