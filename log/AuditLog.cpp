#include "AuditLog.h"

#include <filesystem>
#include <system_error>

#include "ApiVocabulary.h"
#include "Clock.h"
#include "Paths.h"
#include "Text.h"

namespace ovix {

TAuditLog::TAuditLog(const std::string& AFolder, int ADaysToKeep)
    : FLog(std::make_unique<TLog>()),
      FFolder(IncludeTrailingPathDelimiter(AFolder)),
      FDaysToKeep(ADaysToKeep),
      FCurrentDay(DateOf(NowLocal())) {
  // A folder that cannot be created only means that the day's lines are dropped.
  ForceDirectories(FFolder);
  FLog->SetTrail(TTrail::AuditFile);
  FLog->SetPath(FileNameOfDay(FCurrentDay));
}

// Lines queued by threads that did not wait for them are not left behind.
TAuditLog::~TAuditLog() {
  FQueue.Flush([this](const std::vector<TQueue::TSlot*>& AEntries) { WriteQueued(AEntries); });
}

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
  return FQueue.Enqueue(
      TQueuedEntry{ACode, std::move(AText), 0},
      [](TQueuedEntry& AEntry) { AEntry.Time = NowLocal(); },
      [this](const std::vector<TQueue::TSlot*>& AEntries) { WriteQueued(AEntries); });
}

void TAuditLog::AwaitEntry(const TPending& AEntry) {
  FQueue.Await(AEntry,
               [this](const std::vector<TQueue::TSlot*>& AEntries) { WriteQueued(AEntries); });
}

void TAuditLog::WriteQueued(const std::vector<TQueue::TSlot*>& AEntries) {
  std::vector<TLog::TCustomEntry> entries;
  std::size_t begin = 0;
  while (begin < AEntries.size()) {
    // One reading of the clock decided both the file and the time stamp of an entry, so an entry
    // written at midnight cannot carry a time of the day whose file it is not in.
    const TDateTime day = DateOf(AEntries[begin]->Entry.Time);
    std::size_t end = begin;
    entries.clear();
    for (; end < AEntries.size() && DateOf(AEntries[end]->Entry.Time) == day; ++end) {
      const TQueuedEntry& queued = AEntries[end]->Entry;
      entries.push_back({queued.Code, &queued.Text, queued.Time});
    }
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (day != FCurrentDay) {
        DeleteOldFiles();  // still measured from the day that ends
        FCurrentDay = day;
        ForceDirectories(FFolder);  // the folder may have been removed since the last day
        FLog->SetPath(FileNameOfDay(FCurrentDay));
      }
    }
    FLog->LogCustomEntries(AuditLabel, entries);
    begin = end;
  }
}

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

void TAuditLines::AwaitAll() {
  for (const TAuditLog::TPending& entry : FPending) FLog.AwaitEntry(entry);
  FPending.clear();
}

}  // namespace ovix
