#include "AuditLog.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "ApiVocabulary.h"
#include "Clock.h"
#include "Paths.h"
#include "Text.h"
#include "TrailHealth.h"

namespace ovix {

namespace {
// As often, and as far apart, as a write is tried.
constexpr int kOpenAttempts = 3;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(10);
}  // namespace

TAuditLog::TAuditLog(const std::string& AFolder, int ADaysToKeep)
    : FFolder(IncludeTrailingPathDelimiter(AFolder)),
      FDaysToKeep(ADaysToKeep),
      FCurrentDay(DateOf(NowLocal())),
      FAppend(TTrail::AuditFile, [](const TNoState&, bool) {}) {
  // A folder that cannot be created only means that the day's lines are dropped.
  ForceDirectories(FFolder);
}

TAuditLog::~TAuditLog() = default;

std::string TAuditLog::FileNameOfDay(TDateTime ADay) const {
  return FFolder + FormatDateISO(ADay) + ".log";
}

std::string TAuditLog::AuditFileName() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FileNameOfDay(FCurrentDay);
}

void TAuditLog::WriteEntry(int ACode, const std::string& AText) {
  AwaitEntry(QueueEntry(ACode, AText));
}

TAuditLog::TPending TAuditLog::QueueEntry(int ACode, std::string AText) {
  // Made outside the lock; under it only the time stamp is put in front.
  const std::string body =
      TLog::CategoryField(AuditLabel) + IntToStr(ACode) + " : " + EscapeControlCharacters(AText);
  // The day file most likely; a day that changes meanwhile is looked at under the lock instead.
  const TAppend::TSeen seen = FAppend.Look(FileNameOfDay(DateOf(NowLocal())));
  std::string file;
  std::string failure;
  TPending entry = FAppend.Place([&](TAppend::TPlacing& APlacing) {
    // One reading of the clock decides both the file and the time stamp of an entry, so an
    // entry written at midnight cannot carry a time of the day whose file it is not in.
    const TDateTime now = NowLocal();
    {
      std::lock_guard<std::mutex> guard(FLock);
      const TDateTime day = DateOf(now);
      if (day != FCurrentDay) {
        DeleteOldFiles();  // still measured from the day that ends
        FCurrentDay = day;
        ForceDirectories(FFolder);  // the folder may have been removed since the last day
      }
      file = FileNameOfDay(FCurrentDay);
    }
    for (int attempt = 1;; ++attempt) {
      try {
        APlacing.Use(file, &seen);
        break;
      } catch (const std::system_error& e) {
        if (attempt == kOpenAttempts) {
          failure = e.code().message();
          return TAppend::TTicket();
        }
        std::this_thread::sleep_for(kOpenRetryDelay);
      }
    }
    std::string line =
        CutTextToBytes(FormatLogTimestamp(now) + " : " + body, TLog::MaxLineBytes) + "\r\n";
    return APlacing.Place(std::move(line), {});
  });
  if (!entry) {
    ReportTrailWrite(TTrail::AuditFile, file, false, failure);
    return TAppend::Refused(failure);
  }
  FAppend.Write(entry);
  return entry;
}

bool TAuditLog::AwaitEntry(const TPending& AEntry) { return FAppend.Await(AEntry).Written; }

void TAuditLog::DeleteOldFiles() {
  if (FDaysToKeep < 0) return;  // the operator keeps every day
  const TDateTime cutoff = FCurrentDay - FDaysToKeep;
  std::error_code ec;
  std::filesystem::directory_iterator it(FFolder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code typeError;
    if (!entry.is_regular_file(typeError)) continue;
    const std::string name = entry.path().filename().string();
    if (!ContainsText(name, ".log")) continue;
    std::string rest = name;
    const std::size_t dot = rest.find(".log");
    if (dot == std::string::npos) continue;  // ".LOG" and the like: not a name of ours
    rest.erase(dot, 4);
    TDateTime day = 0;
    if (!TryParseDateISO(rest, day) || day > cutoff) continue;
    std::error_code removeError;
    std::filesystem::remove(FFolder + name, removeError);  // skipped silently when it fails
  }
}

TAuditLines::~TAuditLines() {
  try {
    AwaitAll();
  } catch (...) {
    // A write that threw has already counted its lines as lost.
  }
}

void TAuditLines::Queue(int ACode, std::string AText) {
  FPending.push_back(FLog.QueueEntry(ACode, std::move(AText)));
}

bool TAuditLines::AwaitAll() {
  bool written = true;
  for (const TAuditLog::TPending& entry : FPending) written = FLog.AwaitEntry(entry) && written;
  FPending.clear();
  return written;
}

}  // namespace ovix
