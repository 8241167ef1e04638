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

#include "LogCodes.h"

namespace ovix {

class TAuditLines;
class TOverlayFont;
class TOvixDatabase;

class TRequestContext {
 public:
  TRequestContext(TOvixDatabase& ADatabase, TAuditLines& AAuditLines, std::mutex& AWriteLock,
                  const TOverlayFont& AOverlayFont, int ARetryAttempts, bool ALogRequestValues)
      : FDatabase(ADatabase),
        FAuditLines(AAuditLines),
        FWriteLock(AWriteLock),
        FOverlayFont(AOverlayFont),
        FRetryAttempts(ARetryAttempts),
        FLogRequestValues(ALogRequestValues) {}

  TOvixDatabase& Database() const { return FDatabase; }
  // One audit line of the request; every attempt of a retried request writes its own. The line
  // is written at once; the frame waits until it is known to be on file (with every line before
  // it) before the request is answered.
  void Audit(TAuditCode ACode, const std::string& AText) const;
  // Held from the existence check to the end of the write of a POST route, so that two
  // identical posts arriving together cannot both add.
  std::mutex& WriteLock() const { return FWriteLock; }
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
};

}  // namespace ovix
