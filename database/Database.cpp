// The database set: process-wide instance, opening and closing files, the statement layer and
// the slide cache. The query methods live in PatientQueries.cpp and SlideQueries.cpp.

#include "Database.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Clock.h"
#include "DatabaseLog.h"
#include "Platform.h"
#include "SlideId.h"

namespace ovix {

namespace {

std::string WithTrailingDelimiter(std::string APath) {
  if (APath.empty() || !IsPathDelimiter(APath.back())) APath += PathDelimiter();
  return APath;
}

bool FileExists(const std::string& AFileName) {
  std::error_code error;
  return std::filesystem::is_regular_file(PathOf(AFileName), error);
}

// The process-wide instance. Creation is guarded so that a stray early call from a request
// thread cannot make a second one.
std::mutex GInstanceLock;
TOvixDatabase* GInstance = nullptr;

}  // namespace

// ---- Free helpers ----

std::string NumberText(double AValue) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, AValue, std::chars_format::general, 15);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

TDateTime IncMinutes(TDateTime AValue, long long AMinutes) {
  // Before day 0 the whole part counts days back while the fraction stays the time of day, so
  // the value is moved onto a straight time line, shifted, and moved back.
  auto toLine = [](double v) {
    const double whole = std::trunc(v);
    return whole + std::fabs(v - whole);
  };
  auto fromLine = [](double t) {
    if (t >= 0) return t;
    const double day = std::floor(t);
    const double fraction = t - day;
    return fraction == 0 ? day : day - fraction;
  };
  const double line = toLine(AValue) + static_cast<double>(AMinutes) / 1440.0;
  return fromLine(line);
}

long RaiseOpenFileLimit() {
  if (!TryRaiseOpenFileLimit())
    DBLogWarning("Could not raise the open file limit above " + std::to_string(OpenFileLimit()));
  return OpenFileLimit();
}

// ---- Instance and life cycle ----

TOvixDatabase* TOvixDatabase::Instance() {
  std::lock_guard<std::mutex> guard(GInstanceLock);
  if (GInstance == nullptr) GInstance = new TOvixDatabase();
  return GInstance;
}

void TOvixDatabase::FreeInstance() {
  std::lock_guard<std::mutex> guard(GInstanceLock);
  delete GInstance;
  GInstance = nullptr;
}

// One slide of the cache. The file is opened by the first request for the slide while the others
// for it wait on OpenLock; a slot whose file could not be opened, or that idle closing took out of
// the cache, is marked removed, and a request that finds it so looks the slide up again.
struct TOvixDatabase::TSlideSlot {
  std::mutex OpenLock;
  std::shared_ptr<TDatabaseFile> File;   // under OpenLock
  bool Removed = false;                  // under OpenLock
  std::atomic<TDateTime> LastAccess{0};  // UTC
};

TOvixDatabase::TOvixDatabase() = default;

TOvixDatabase::~TOvixDatabase() {
  // Every connection of every file closes here (no query may be running): the kept files first,
  // then the slides.
  FMainDB.reset();
  FPatientsDB.reset();
  FOngoingDB.reset();
  FSlideCache.clear();
}

namespace {

// The server's own table in the patients file, made on its write connection.
bool CreateTreatmentIDTable(TDBConnection& ADB) {
  char* message = nullptr;
  int code = sqlite3_exec(ADB.Handle(),
                          "CREATE TABLE IF NOT EXISTS TreatmentID (TreatmentIDx Text, PatientIDx "
                          "Text, TreatmentName Text, Created Real)",
                          nullptr, nullptr, &message);
  bool ready = true;
  if (code != SQLITE_OK) {
    DBLogError("Could not create TreatmentID table. SQL Error: " + std::to_string(code) + " - " +
               (message != nullptr ? message : ""));
    ready = false;
  } else {
    sqlite3_free(message);
    message = nullptr;
    code = sqlite3_exec(ADB.Handle(),
                        "CREATE INDEX IF NOT EXISTS Idx_TreatmentID on TreatmentID "
                        "(TreatmentIDx, PatientIDx, TreatmentName)",
                        nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
      DBLogError("Could not create index on TreatmentID table. SQL Error: " + std::to_string(code) +
                 " - " + (message != nullptr ? message : ""));
      ready = false;
    }
  }
  sqlite3_free(message);
  return ready;
}

}  // namespace

TDBResult TOvixDatabase::Initialize(const std::string& ADataPath,
                                    const std::vector<std::string>& AAltSlidePaths,
                                    int ABusyTimeout_ms) {
  std::lock_guard init(FInitLock);
  {
    std::lock_guard state(FStateLock);
    if (FInitialized) return dbOK;
  }
  if (sqlite3_threadsafe() == 0)
    throw std::runtime_error("Error! Not using thread safe SQLite libs");

  std::vector<std::string> altPaths;
  for (const auto& path : AAltSlidePaths) altPaths.push_back(WithTrailingDelimiter(path));
  std::shared_ptr<TDatabaseFile> oldMain, oldPatients, oldOngoing;
  {
    std::lock_guard state(FStateLock);
    FDataPath = WithTrailingDelimiter(ADataPath);
    FBusyTimeout_ms = ABusyTimeout_ms;
    FAltSlidePaths = std::move(altPaths);
  }

  if (!FileExists(MainDBFileName()) || !FileExists(PatientsDBFileName())) return dbNoData;

  RaiseOpenFileLimit();

  // What an earlier failed attempt left open is closed before the files are opened again.
  {
    std::lock_guard state(FStateLock);
    oldMain = std::move(FMainDB);
    oldPatients = std::move(FPatientsDB);
    oldOngoing = std::move(FOngoingDB);
  }
  oldMain.reset();
  oldPatients.reset();
  oldOngoing.reset();

  std::shared_ptr<TDatabaseFile> main = TDatabaseFile::Open(MainDBFileName(), ABusyTimeout_ms);
  std::shared_ptr<TDatabaseFile> patients =
      TDatabaseFile::Open(PatientsDBFileName(), ABusyTimeout_ms);
  const bool patientsReady = patients && CreateTreatmentIDTable(patients->Write().Connection());
  // Without the ongoing file only the instrument and ongoing-slide queries go without data.
  std::shared_ptr<TDatabaseFile> ongoing =
      TDatabaseFile::Open(OngoingDBFileName(), ABusyTimeout_ms);

  // Their reading requests repeat the same few statements: what they gave is kept while the
  // file stays unchanged. The slide files hold pictures, which are not kept.
  for (const auto& file : {main, patients, ongoing})
    if (file) file->KeepResults();

  std::lock_guard state(FStateLock);
  FInitialized = main && patientsReady;
  FMainDB = std::move(main);
  FPatientsDB = std::move(patients);
  FOngoingDB = std::move(ongoing);
  return FInitialized ? dbOK : dbError;
}

std::string TOvixDatabase::DataPath() const {
  std::lock_guard state(FStateLock);
  return FDataPath;
}

bool TOvixDatabase::IsInitialized() {
  std::lock_guard state(FStateLock);
  return FInitialized;
}

TOvixDatabase::TFileRef TOvixDatabase::RequestFile(
    const std::shared_ptr<TDatabaseFile>& AFile) const {
  // A request that found the file once uses the same one to its end, even should Initialize
  // open the files again meanwhile, as a query that holds its own copy does.
  if (const std::shared_ptr<TDatabaseFile>* kept = TSharedReads::Recall(&AFile))
    return TFileRef(kept->get());
  std::shared_ptr<TDatabaseFile> file;
  {
    std::lock_guard state(FStateLock);
    file = AFile;
  }
  if (TSharedReads::Remember(&AFile, file)) return TFileRef(file.get());
  return TFileRef(std::move(file));
}

int TOvixDatabase::BusyTimeout() const {
  std::lock_guard state(FStateLock);
  return FBusyTimeout_ms;
}

// ---- Files ----

bool TOvixDatabase::OpenDB(sqlite3*& ADB, const std::string& AFileName, int ABusyTimeout_ms) {
  return OpenConnection(ADB, AFileName, ABusyTimeout_ms);
}

void TOvixDatabase::CloseDB(sqlite3*& ADB) { CloseConnection(ADB); }

std::string TOvixDatabase::ScoreDBFileNameIn(const std::string& path) {
  const std::string oxa = path + "OxaScoresDB.fdb";
  return FileExists(oxa) ? oxa : path + "UloScoresDB.fdb";
}

std::unique_ptr<TDBConnection> TOvixDatabase::OpenScoreDB() {
  const std::string fileName = ScoreDBFileName();
  sqlite3* db = nullptr;
  if (!OpenConnection(db, fileName, BusyTimeout())) {
    DBLogError("Could not open db: " + fileName);
    return nullptr;
  }
  return std::make_unique<TDBConnection>(db);
}

// ---- Slide cache ----

void TOvixDatabase::SetClock(TClock AClock) { FClock = std::move(AClock); }

TDateTime TOvixDatabase::Now() const { return FClock ? FClock() : NowUTC(); }

std::size_t TOvixDatabase::CachedSlideCount() {
  std::shared_lock lock(FSlideLock);
  return FSlideCache.size();
}

std::string TOvixDatabase::FindSlideFile(const std::string& ASlideID) {
  // Only a well-formed slide ID may become part of a path: anything else could climb out of the
  // storage folders.
  if (TSlideIDUtility::IsValidSlideID(ASlideID)) {
    std::string dataPath;
    std::vector<std::string> altPaths;
    {
      std::lock_guard state(FStateLock);
      dataPath = FDataPath;
      altPaths = FAltSlidePaths;
    }
    const std::string relative = TSlideIDUtility::GetSlideYear(ASlideID) + "/" +
                                 TSlideIDUtility::GetInstrumentFolder(ASlideID) + "/" + ASlideID +
                                 ".pdb";
    if (FileExists(dataPath + relative)) return dataPath + relative;
    for (const auto& folder : altPaths) {
      if (FileExists(folder + relative)) return folder + relative;
    }
  }
  DBLogWarning("No slide DB file found for slide ID: " + ASlideID);
  return {};
}

std::shared_ptr<TDatabaseFile> TOvixDatabase::GetSlideDB(const std::string& ASlideID) {
  for (;;) {
    std::shared_ptr<TSlideSlot> slot;
    {
      std::shared_lock lock(FSlideLock);
      if (auto found = FSlideCache.find(ASlideID); found != FSlideCache.end()) slot = found->second;
    }
    if (!slot) {
      std::unique_lock lock(FSlideLock);
      auto [entry, inserted] = FSlideCache.try_emplace(ASlideID);
      if (inserted) entry->second = std::make_shared<TSlideSlot>();
      slot = entry->second;
    }
    slot->LastAccess.store(Now());

    std::lock_guard open(slot->OpenLock);
    if (slot->Removed) continue;
    if (slot->File) return slot->File;
    const std::string fileName = FindSlideFile(ASlideID);
    if (!fileName.empty()) slot->File = TDatabaseFile::Open(fileName, BusyTimeout());
    if (slot->File) return slot->File;
    // Nothing is cached for a slide that could not be opened: its next request tries again.
    slot->Removed = true;
    std::unique_lock lock(FSlideLock);
    if (auto found = FSlideCache.find(ASlideID);
        found != FSlideCache.end() && found->second == slot) {
      FSlideCache.erase(found);
    }
    return nullptr;
  }
}

void TOvixDatabase::CloseIdleSlideDatabases(int AIdleMinutes) {
  const TDateTime now = Now();
  // Compared in whole milliseconds: day-count arithmetic alone would make an entry used exactly
  // AIdleMinutes ago look a hair older.
  auto isIdle = [&](const TSlideSlot& ASlot) {
    const double idleMs = std::round((now - ASlot.LastAccess.load()) * MSecsPerDay);
    return idleMs > static_cast<double>(AIdleMinutes) * 60000.0;
  };
  std::vector<std::pair<std::string, std::shared_ptr<TSlideSlot>>> idle;
  {
    std::shared_lock lock(FSlideLock);
    for (const auto& [id, slot] : FSlideCache) {
      if (isIdle(*slot)) idle.emplace_back(id, slot);
    }
  }
  // Each file is closed under its slot's lock, so a request for the same slide waits until it is
  // closed and then opens it afresh: the file is never closed and opened at once. A file that a
  // query still reads is not idle; it is closed at a later tick.
  for (const auto& [id, slot] : idle) {
    std::lock_guard open(slot->OpenLock);
    if (slot->Removed || !isIdle(*slot)) continue;
    if (slot->File && slot->File.use_count() > 1) continue;
    slot->File.reset();
    slot->Removed = true;
    std::unique_lock lock(FSlideLock);
    if (auto found = FSlideCache.find(id); found != FSlideCache.end() && found->second == slot) {
      FSlideCache.erase(found);
    }
  }
}

}  // namespace ovix
