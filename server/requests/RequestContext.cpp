#include "RequestContext.h"

#include "Answers.h"
#include "AuditLog.h"

namespace ovix {

void TRequestContext::Audit(TAuditCode ACode, const std::string& AText) const {
  FAuditLines.Queue(ACode, AText);
}

bool TRequestContext::RecordBeforeCommit(const THTTPResponseInfo& AAnswer) const {
  const bool required = FWriteRecorder != nullptr && FWriteRecorder->AuditRequired();
  // The lines first: a write whose lines are lost while they are required gets no event that
  // calls it done; its refusal is recorded as the request's answer.
  if (!FAuditLines.AwaitAll() && required) return false;
  if (FWriteRecorder == nullptr) return true;
  return FWriteRecorder->RecordAnswer(AAnswer) || !required;
}

void TRequestContext::RecordCommitFailed(const THTTPResponseInfo& AAnswer) const {
  if (FWriteRecorder != nullptr) FWriteRecorder->RecordAnswer(AAnswer);
}

TAuditedWrite::TAuditedWrite(const TRequestContext& AContext, THTTPResponseInfo& AResponse,
                             int AStatus, std::string AText)
    : FContext(AContext), FResponse(AResponse), FStatus(AStatus), FText(std::move(AText)) {}

TOvixDatabase::TBeforeCommit TAuditedWrite::BeforeCommit() {
  return [this] {
    THTTPResponseInfo answer = FResponse;
    SetAnswer(answer, dbOK, FStatus, FText);
    const bool commit = FContext.RecordBeforeCommit(answer);
    (commit ? FRecorded : FHeldBack) = true;
    return commit;
  };
}

TDBResult TAuditedWrite::Finish(TDBResult AResult, const std::string& AErrorText) {
  if (AResult == dbOK) return SetAnswer(FResponse, dbOK, FStatus, FText);
  // Nothing was committed; the general log says which write was held back (error 120).
  if (FHeldBack) return SetAnswer(FResponse, dbError, 503, "Audit trail not writable");
  SetDBFailureAnswer(FResponse, AResult, "", AErrorText);
  if (FRecorded) FContext.RecordCommitFailed(FResponse);
  return AResult;
}

}  // namespace ovix
