#pragma once

// The two kinds of line the database layer writes to the general log.

#include <string>

#include "GeneralLog.h"

namespace ovix {

inline constexpr int DBErrorCode = 101;
inline constexpr int DBWarningCode = 203;

inline void DBLogError(const std::string& AMessage) {
  TGeneralLog::Instance()->GetLog()->LogError(DBErrorCode, AMessage);
}

inline void DBLogWarning(const std::string& AMessage) {
  TGeneralLog::Instance()->GetLog()->LogWarning(DBWarningCode, AMessage);
}

}  // namespace ovix
