#include "GeneralLog.h"

#include "Configuration.h"
#include "Paths.h"
#include "Platform.h"
#include "TrailHealth.h"

namespace ovix {

namespace {
std::unique_ptr<TGeneralLog>& Slot() {
  static std::unique_ptr<TGeneralLog> instance;
  return instance;
}
}  // namespace

TGeneralLog* TGeneralLog::Instance() {
  if (!Slot()) Slot().reset(new TGeneralLog());
  return Slot().get();
}

void TGeneralLog::FreeInstance() { Slot().reset(); }

TGeneralLog::TGeneralLog() : FLog(std::make_unique<TLog>()) {
  const TConfiguration* config = TConfiguration::Instance();
  // A folder that cannot be created is no error here: the writer then drops its lines.
  ForceDirectories(ExtractFilePath(config->LogFile()));
  FLog->SetPath(config->LogFile());
  FLog->SetLogLevel(static_cast<TLogLevel>(config->LogLevel()));
  // Under systemd the journal gets every line too, so that journalctl -u shows the server's life.
  FLog->SetJournalMirror(StandardErrorIsJournal());
  // The audit trails say here when they cut a file back.
  SetTrailWarningLog(FLog.get());
}

TGeneralLog::~TGeneralLog() { SetTrailWarningLog(nullptr); }

}  // namespace ovix
