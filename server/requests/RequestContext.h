#pragma once

// What the request frame lends a handler for one attempt of one request: the database set, the
// audit log, the write lock of the POST routes and the overlay font. The context owns none of
// them; the frame makes one per attempt on the connection thread, and a handler must not keep it
// beyond its return. The database set and the font live as long as the data manager, so work a
// handler leaves for after its return (a body made while it is sent) may keep those two.
//
// Thread safety: many contexts over the same parts are used at once on different connection
// threads. The database set may be called from any thread at once, the audit log serializes its
// own work (the lines of one context are one thread's) and the font is read only. The write
// lock is only ever taken before the database set's own locks, never while holding one.

#include <mutex>
#include <string>

#include "Database.h"
#include "DbResult.h"
#include "HttpMessage.h"
#include "LogCodes.h"

namespace ovix {

class TAuditLines;
class TOverlayFont;

// What the API manager lends a request so that its write is recorded before it is committed: the
// request's audit event, made as the listed answer would make it. One request, one thread.
class IWriteRecorder {
 public:
  virtual ~IWriteRecorder() = default;
  // Writes the request's audit event with this answer; true when the line is on file.
  virtual bool RecordAnswer(const THTTPResponseInfo& AAnswer) = 0;
  // Whether a write whose audit is not on file must be rolled back (AuditRequired).
  virtual bool AuditRequired() const = 0;
};

class TRequestContext {
 public:
  // AWriteRecorder may be null (tools and tests without an API manager): a write is then committed
  // once its audit lines are known written or lost, without an event.
  TRequestContext(TOvixDatabase& ADatabase, TAuditLines& AAuditLines, std::mutex& AWriteLock,
                  const TOverlayFont& AOverlayFont, int ARetryAttempts, bool ALogRequestValues,
                  IWriteRecorder* AWriteRecorder = nullptr)
      : FDatabase(ADatabase),
        FAuditLines(AAuditLines),
        FWriteLock(AWriteLock),
        FOverlayFont(AOverlayFont),
        FRetryAttempts(ARetryAttempts),
        FLogRequestValues(ALogRequestValues),
        FWriteRecorder(AWriteRecorder) {}

  TOvixDatabase& Database() const { return FDatabase; }
  // One audit line of the request; every attempt of a retried request writes its own. The line
  // is written at once; the frame waits until it is known to be on file (with every line before
  // it) before the request is answered.
  void Audit(TAuditCode ACode, const std::string& AText) const;
  // Held from the existence check to the end of the write of a POST route, so that two
  // identical posts arriving together cannot both add.
  std::mutex& WriteLock() const { return FWriteLock; }
  // The step between a write's last statement and its commit (TAuditedWrite): the request's audit
  // lines are awaited, and its audit event is written with AAnswer, the answer the commit gets.
  // False: one of them is not on file and an audit is required, so the write is rolled back.
  bool RecordBeforeCommit(const THTTPResponseInfo& AAnswer) const;
  // The commit failed after RecordBeforeCommit wrote its event: the event of the answer given
  // instead, so that the trail does not end on an outcome that did not happen.
  void RecordCommitFailed(const THTTPResponseInfo& AAnswer) const;
  const TOverlayFont& OverlayFont() const { return FOverlayFont; }
  // For work a handler leaves to be done after its return (a body made while it is sent): how
  // often the frame runs a busy request again, and whether failed requests are logged with
  // their values.
  int RetryAttempts() const { return FRetryAttempts; }
  bool LogRequestValues() const { return FLogRequestValues; }

 private:
  TOvixDatabase& FDatabase;
  TAuditLines& FAuditLines;
  std::mutex& FWriteLock;
  const TOverlayFont& FOverlayFont;
  int FRetryAttempts;
  bool FLogRequestValues;
  IWriteRecorder* FWriteRecorder;
};

// One write of a POST route, audited before its commit:
//     TAuditedWrite write(FContext, AResponse, 201, "Patient added");
//     return write.Finish(db.SavePatient(patient, NowLocal(), write.BeforeCommit()),
//                         "Error while posting patient");
// A write whose audit is required and could not be put on file is rolled back and answered 503
// "Audit trail not writable"; a commit that fails after its event was written leaves a second
// event with the failure's answer.
class TAuditedWrite {
 public:
  TAuditedWrite(const TRequestContext& AContext, THTTPResponseInfo& AResponse, int AStatus,
                std::string AText);

  // For the database write; valid as long as this object.
  TOvixDatabase::TBeforeCommit BeforeCommit();
  // The answer to the write that returned AResult: the success given at construction, 503 when
  // the audit held the commit back, else SetDBFailureAnswer with AErrorText.
  TDBResult Finish(TDBResult AResult, const std::string& AErrorText);

 private:
  const TRequestContext& FContext;
  THTTPResponseInfo& FResponse;
  int FStatus;
  std::string FText;
  bool FRecorded = false;  // the step before the commit ran and said commit
  bool FHeldBack = false;  // the step before the commit ran and said roll back
};

}  // namespace ovix
