/*
 * Passes a handler's audit text on to the request's audit lines.
 */
#include "RequestContext.h"

#include "AuditLog.h"

namespace ovix {

void TRequestContext::Audit(TAuditCode ACode, const std::string& AText) const {
  FAuditLines.Queue(ACode, AText);
}

}  // namespace ovix
