// The database set: process-wide instance, opening and closing files, the statement layer and
// the slide cache. The query methods live in PatientQueries.cpp and SlideQueries.cpp.

#include "Database.h"

#include <sqlite3.h>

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

// Another process holds the file, or another connection of ours the table: worth one more try.
bool IsBusy(int ACode) { return ACode == SQLITE_BUSY || ACode == SQLITE_LOCKED; }

TDBResult Translate(int ACode, TDBResult ADoneValue) {
  if (ACode == SQLITE_OK || ACode == SQLITE_ROW) return dbOK;
  if (ACode == SQLITE_DONE) return ADoneValue;
  if (IsBusy(ACode)) return dbBusy;
  return dbError;
}

std::string ErrorMessage(sqlite3* ADB) {
  const char* message = ADB != nullptr ? sqlite3_errmsg(ADB) : nullptr;
  return message != nullptr ? message : "";
}

std::string WithTrailingDelimiter(std::string APath) {
  if (APath.empty() || APath.back() != '/') APath += '/';
  return APath;
}

bool FileExists(const std::string& AFileName) {
  std::error_code error;
  return std::filesystem::is_regular_file(AFileName, error);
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

TOvixDatabase::TOvixDatabase() = default;

TOvixDatabase::~TOvixDatabase() {
  TGuard guard(FLock);
  CloseDB(FMainDB);
  CloseDB(FPatientsDB);
  CloseDB(FOngoingDB);
  for (auto& [id, slide] : FSlideCache) CloseDB(slide.DB);
  FSlideCache.clear();
}

TDBResult TOvixDatabase::Initialize(const std::string& ADataPath,
                                    const std::vector<std::string>& AAltSlidePaths,
                                    int ABusyTimeout_ms) {
  TGuard guard(FLock);
  if (FInitialized) return dbOK;
  if (sqlite3_threadsafe() == 0)
    throw std::runtime_error("Error! Not using thread safe SQLite libs");

  FDataPath = WithTrailingDelimiter(ADataPath);
  FBusyTimeout_ms = ABusyTimeout_ms;
  FAltSlidePaths.clear();
  for (const auto& path : AAltSlidePaths) FAltSlidePaths.push_back(WithTrailingDelimiter(path));

  if (!FileExists(MainDBFileName()) || !FileExists(PatientsDBFileName())) return dbNoData;

  RaiseOpenFileLimit();

  CloseDB(FMainDB);
  CloseDB(FPatientsDB);
  CloseDB(FOngoingDB);
  const bool mainOpen = OpenDB(FMainDB, MainDBFileName(), FBusyTimeout_ms);

  bool patientsReady = OpenDB(FPatientsDB, PatientsDBFileName(), FBusyTimeout_ms);
  if (patientsReady) {
    char* message = nullptr;
    int code = sqlite3_exec(FPatientsDB,
                            "CREATE TABLE IF NOT EXISTS TreatmentID (TreatmentIDx Text, PatientIDx "
                            "Text, TreatmentName Text, Created Real)",
                            nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
      DBLogError("Could not create TreatmentID table. SQL Error: " + std::to_string(code) + " - " +
                 (message != nullptr ? message : ""));
      patientsReady = false;
    } else {
      sqlite3_free(message);
      message = nullptr;
      code = sqlite3_exec(FPatientsDB,
                          "CREATE INDEX IF NOT EXISTS Idx_TreatmentID on TreatmentID "
                          "(TreatmentIDx, PatientIDx, TreatmentName)",
                          nullptr, nullptr, &message);
      if (code != SQLITE_OK) {
        DBLogError("Could not create index on TreatmentID table. SQL Error: " +
                   std::to_string(code) + " - " + (message != nullptr ? message : ""));
        patientsReady = false;
      }
    }
    sqlite3_free(message);
  }

  // Without the ongoing file only the instrument and ongoing-slide queries go without data.
  OpenDB(FOngoingDB, OngoingDBFileName(), FBusyTimeout_ms);

  FInitialized = mainOpen && patientsReady;
  return FInitialized ? dbOK : dbError;
}

std::string TOvixDatabase::DataPath() const {
  TGuard guard(FLock);
  return FDataPath;
}

bool TOvixDatabase::IsInitialized() {
  TGuard guard(FLock);
  return FInitialized;
}

// ---- Files ----

bool TOvixDatabase::OpenDB(sqlite3*& ADB, const std::string& AFileName, int ABusyTimeout_ms) {
  TGuard guard(FLock);
  ADB = nullptr;
  if (!FileExists(AFileName)) {
    DBLogError("Database file does not exist: " + AFileName);
    return false;
  }
  // No SQLITE_OPEN_CREATE: a file that vanished since the test above must not come back empty
  // inside the installation's data folder.
  int code = sqlite3_open_v2(AFileName.c_str(), &ADB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
  if (code != SQLITE_OK) {
    DBLogError("Could not open " + AFileName + ". SQL Error: " + std::to_string(code) + " - " +
               ErrorMessage(ADB));
    CloseDB(ADB);
    return false;
  }
  char* message = nullptr;
  code = sqlite3_exec(ADB, "PRAGMA journal_mode=WAL", nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    DBLogError("Could not set WAL mode for " + AFileName + ". SQL Error: " + std::to_string(code) +
               " - " + (message != nullptr ? message : ErrorMessage(ADB)));
    sqlite3_free(message);
    CloseDB(ADB);
    return false;
  }
  sqlite3_free(message);
  code = sqlite3_busy_timeout(ADB, ABusyTimeout_ms);
  if (code != SQLITE_OK) {
    DBLogError("Could not set busy timeout for " + AFileName +
               ". SQL Error: " + std::to_string(code) + " - " + ErrorMessage(ADB));
    CloseDB(ADB);
    return false;
  }
  return true;
}

void TOvixDatabase::CloseDB(sqlite3*& ADB) {
  TGuard guard(FLock);
  if (ADB != nullptr) {
    const int code = sqlite3_close(ADB);
    if (code != SQLITE_OK) {
      DBLogWarning("Problem while closing DB: " + std::to_string(code));
      // The connection stays open while a statement lives; let SQLite close it when the last one
      // is finalized instead of leaking it.
      sqlite3_close_v2(ADB);
    }
  }
  ADB = nullptr;
}

std::string TOvixDatabase::ScoreDBFileNameIn(const std::string& path) {
  const std::string oxa = path + "OxaScoresDB.fdb";
  return FileExists(oxa) ? oxa : path + "UloScoresDB.fdb";
}

sqlite3* TOvixDatabase::OpenScoreDB() {
  const std::string fileName = ScoreDBFileName();
  sqlite3* db = nullptr;
  if (!OpenDB(db, fileName, FBusyTimeout_ms)) {
    DBLogError("Could not open db: " + fileName);
    return nullptr;
  }
  return db;
}

// ---- Statement layer ----

bool TOvixDatabase::Prepare(sqlite3* ADB, TSQLStatement& AStatement, TDBResult& AResult) {
  TGuard guard(FLock);
  if (ADB == nullptr) {
    AResult = dbNoData;
    return false;
  }
  const std::string& sql = AStatement.SQL();
  sqlite3_stmt* handle = nullptr;
  int code = sqlite3_prepare_v2(ADB, sql.c_str(), static_cast<int>(sql.size()), &handle, nullptr);
  if (IsBusy(code)) {
    sqlite3_finalize(handle);
    handle = nullptr;
    code = sqlite3_prepare_v2(ADB, sql.c_str(), static_cast<int>(sql.size()), &handle, nullptr);
  }
  AStatement.SetHandle(handle);
  AResult = Translate(code, dbOK);
  if (code != SQLITE_OK) {
    DBLogError("Prepare: " + sql + ". SQL Error: " + std::to_string(code) + " - " +
               ErrorMessage(ADB));
    return false;
  }
  return true;
}

namespace {

int StepWithRetry(sqlite3_stmt* AHandle) {
  int code = sqlite3_step(AHandle);
  if (IsBusy(code)) code = sqlite3_step(AHandle);
  return code;
}

}  // namespace

// One step of a statement; a row and the end are both successes, with their own results.
int TOvixDatabase::Step(sqlite3* ADB, TSQLStatement& AStatement, std::string_view AName,
                        TDBResult& AResult, TDBResult AWhenDone) {
  TGuard guard(FLock);
  const int code = StepWithRetry(AStatement.Handle());
  if (code != SQLITE_ROW && code != SQLITE_DONE) {
    DBLogError("SQLStep: " + std::string(AName) + ". SQL Error: " + std::to_string(code) + " - " +
               ErrorMessage(ADB));
  }
  AResult = Translate(code, AWhenDone);
  return code;
}

bool TOvixDatabase::StepRow(sqlite3* ADB, TSQLStatement& AStatement, std::string_view AName,
                            TDBResult& AResult) {
  return Step(ADB, AStatement, AName, AResult, dbNoData) == SQLITE_ROW;
}

bool TOvixDatabase::StepDone(sqlite3* ADB, TSQLStatement& AStatement, std::string_view AName,
                             TDBResult& AResult) {
  return Step(ADB, AStatement, AName, AResult, dbOK) == SQLITE_DONE;
}

int TOvixDatabase::Execute(sqlite3* ADB, const std::string& ASQL, std::string_view AName) {
  TGuard guard(FLock);
  char* message = nullptr;
  int code = sqlite3_exec(ADB, ASQL.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    sqlite3_free(message);
    message = nullptr;
    code = sqlite3_exec(ADB, ASQL.c_str(), nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
      DBLogError("SQLExecute: " + std::string(AName) + ". SQL Error: " + std::to_string(code) +
                 " - " + (message != nullptr ? message : ""));
    }
  }
  sqlite3_free(message);
  return code;
}

bool TOvixDatabase::BeginTransaction(sqlite3* ADB, TDBResult& AResult) {
  TGuard guard(FLock);
  if (ADB == nullptr) {
    AResult = dbNoData;
    return false;
  }
  const int code = Execute(ADB, "BEGIN TRANSACTION;", "Begin Transaction");
  AResult = Translate(code, dbOK);
  return code == SQLITE_OK;
}

bool TOvixDatabase::CommitTransaction(sqlite3* ADB, TDBResult& AResult) {
  TGuard guard(FLock);
  const int code = Execute(ADB, "COMMIT TRANSACTION;", "Commit Transaction");
  AResult = Translate(code, dbOK);
  // A commit refused as busy leaves the transaction open: the connection would keep its write
  // lock against the incubator software and refuse every later BEGIN.
  if (code != SQLITE_OK) RollbackTransaction(ADB);
  return code == SQLITE_OK;
}

void TOvixDatabase::RollbackTransaction(sqlite3* ADB) {
  TGuard guard(FLock);
  // SQLite may already have rolled back on its own after some failures; a second ROLLBACK would
  // only add a misleading error line.
  if (ADB == nullptr || sqlite3_get_autocommit(ADB) != 0) return;
  Execute(ADB, "ROLLBACK TRANSACTION;", "Rollback Transaction");
}

// ---- Slide cache ----

void TOvixDatabase::SetClock(TClock AClock) {
  TGuard guard(FLock);
  FClock = std::move(AClock);
}

TDateTime TOvixDatabase::Now() const { return FClock ? FClock() : NowUTC(); }

std::size_t TOvixDatabase::CachedSlideCount() {
  TGuard guard(FLock);
  return FSlideCache.size();
}

std::string TOvixDatabase::FindSlideFile(const std::string& ASlideID) {
  TGuard guard(FLock);
  // Only a well-formed slide ID may become part of a path: anything else could climb out of the
  // storage folders.
  if (TSlideIDUtility::IsValidSlideID(ASlideID)) {
    const std::string relative = TSlideIDUtility::GetSlideYear(ASlideID) + "/" +
                                 TSlideIDUtility::GetInstrumentFolder(ASlideID) + "/" + ASlideID +
                                 ".pdb";
    if (FileExists(FDataPath + relative)) return FDataPath + relative;
    for (const auto& folder : FAltSlidePaths) {
      if (FileExists(folder + relative)) return folder + relative;
    }
  }
  DBLogWarning("No slide DB file found for slide ID: " + ASlideID);
  return {};
}

sqlite3* TOvixDatabase::GetSlideDB(const std::string& ASlideID) {
  TGuard guard(FLock);
  if (auto found = FSlideCache.find(ASlideID); found != FSlideCache.end()) {
    found->second.LastAccess = Now();
    return found->second.DB;
  }
  const std::string fileName = FindSlideFile(ASlideID);
  if (fileName.empty()) return nullptr;
  sqlite3* db = nullptr;
  if (!OpenDB(db, fileName, FBusyTimeout_ms)) return nullptr;
  FSlideCache.emplace(ASlideID, TSlideDB{ASlideID, db, Now()});
  return db;
}

void TOvixDatabase::CloseIdleSlideDatabases(int AIdleMinutes) {
  TGuard guard(FLock);
  const TDateTime now = Now();
  for (auto entry = FSlideCache.begin(); entry != FSlideCache.end();) {
    // Compared in whole milliseconds: day-count arithmetic alone would make an entry used
    // exactly AIdleMinutes ago look a hair older.
    const double idleMs = std::round((now - entry->second.LastAccess) * MSecsPerDay);
    if (idleMs > static_cast<double>(AIdleMinutes) * 60000.0) {
      CloseDB(entry->second.DB);
      entry = FSlideCache.erase(entry);
    } else {
      ++entry;
    }
  }
}

}  // namespace ovix
