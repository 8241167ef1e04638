#include "RequestContext.h"

#include "AuditLog.h"

namespace ovix {

void TRequestContext::Audit(TAuditCode ACode, const std::string& AText) const {
  FAuditLog.WriteEntry(ACode, AText);
}

}  // namespace ovix
