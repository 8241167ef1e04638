/*
 * Builds SQLite files for the tests, reads single values back from them, and collects what the
 * general log writes. The helpers open a connection of their own for each call and close it again,
 * so they see only what the tested code has committed, as another program would. The captured
 * lines are one list for the whole process, guarded by a lock and emptied at the start of each
 * test that uses the installation fixture.
 */
#include "DatabaseTesting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "Configuration.h"
#include "GeneralLog.h"
#include "SlideId.h"

namespace ovix {

namespace dbtest {

// A failed open ends only this function, not the calling test. The SQL result is checked with
// EXPECT so that the message is still freed and the connection closed.
void ExecSQL(const std::string& AFileName, const std::string& ASQL) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(AFileName.c_str(), &db), SQLITE_OK) << AFileName;
  char* message = nullptr;
  const int code = sqlite3_exec(db, ASQL.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(code, SQLITE_OK) << (message ? message : "") << "\nin: " << ASQL;
  sqlite3_free(message);
  sqlite3_close(db);
}

namespace {
// The read-only open keeps a query from creating a missing file. SQL that does not prepare, or
// that yields no row, fails the test, while a NULL value gives "".
std::string QueryFirst(const std::string& AFileName, const std::string& ASQL) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(AFileName.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, ASQL.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      // The text belongs to the statement, so it is copied before the statement is finalized.
      if (text) value = reinterpret_cast<const char*>(text);
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in: " << ASQL;
    }
    // The statement must go first, since sqlite3_close refuses a connection that still has one.
    // Both calls accept null.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}
}  // namespace

std::string QueryText(const std::string& AFileName, const std::string& ASQL) {
  return QueryFirst(AFileName, ASQL);
}

int QueryInt(const std::string& AFileName, const std::string& ASQL) {
  // NULL and text that is not a number both come out as 0.
  return std::atoi(QueryFirst(AFileName, ASQL).c_str());
}

// Val has no declared type, so a number stays a number and text stays text; a TEXT column would
// turn numbers into text.
void MakeMainDB(const std::string& AFileName) {
  ExecSQL(AFileName,
          "CREATE TABLE General (ID TEXT, Type TEXT, Par TEXT, Val, Time REAL);"
          "CREATE TABLE Well (ID TEXT, Well INTEGER, Type TEXT, Par TEXT, Reserved INTEGER, Val, "
          "Time REAL, Flag INTEGER);");
}

// The TreatmentID table is left out on purpose: Initialize has to create it.
void MakePatientsDB(const std::string& AFileName) {
  ExecSQL(
      AFileName,
      "CREATE TABLE Users (UserName TEXT, UserPassword TEXT, UserType INTEGER, FullName TEXT);"
      "CREATE TABLE IDTable (IDx TEXT, ID TEXT, Name TEXT, TimeStamp REAL, Flag INTEGER);"
      "CREATE TABLE Patients (IDx TEXT, Par TEXT, Val TEXT, TimeStamp REAL, Flag INTEGER);"
      "CREATE TABLE SlideID (IDx TEXT, Slide TEXT);"
      "CREATE TABLE Treatments (IDx TEXT, Treatment TEXT, Par TEXT, Reserved INTEGER, Val TEXT, "
      "TimeStamp REAL, Flag INTEGER);"
      "CREATE TABLE Barcodes (BarcodeID TEXT, PatientIDx TEXT, TreatmentID TEXT);");
}

void MakeOngoingDB(const std::string& AFileName) {
  ExecSQL(AFileName,
          "CREATE TABLE Ongoing (ID TEXT, Par TEXT);"
          "CREATE TABLE Instrument (Instrument INTEGER, Par TEXT, Val);");
}

void MakeScoreDB(const std::string& AFileName) {
  ExecSQL(AFileName,
          "CREATE TABLE Scores (SlideID TEXT, WellNumber INTEGER, Viability REAL, Time INTEGER, "
          "Version TEXT, Timestamp);");
}

void MakeSlideDB(const std::string& AFileName, bool AWithIndex) {
  // SQLite creates a missing file but not the folders above it.
  std::filesystem::create_directories(std::filesystem::path(AFileName).parent_path());
  ExecSQL(AFileName,
          "CREATE TABLE Images (Well INTEGER, Focal INTEGER, Run INTEGER, Time REAL, Image BLOB);");
  if (AWithIndex) ExecSQL(AFileName, "CREATE INDEX Idx_Images2 ON Images (Well, Focal, Time);");
}

// The tables are made with plain CREATE TABLE, so a second call on the same folder fails the test.
void MakeInstallation(const std::string& AFolder) {
  MakeMainDB(AFolder + "/MainDB.fdb");
  MakePatientsDB(AFolder + "/PatientsDB.fdb");
  MakeOngoingDB(AFolder + "/OngoingDB.fdb");
  MakeScoreDB(AFolder + "/OxaScoresDB.fdb");
}

// Only composes the path; MakeSlideDB creates the folders when it is given the result.
std::string SlideFilePath(const std::string& AFolder, const std::string& ASlideID) {
  return AFolder + "/" + TSlideIDUtility::GetSlideYear(ASlideID) + "/" +
         TSlideIDUtility::GetInstrumentFolder(ASlideID) + "/" + ASlideID + ".pdb";
}

// ---- Log capture ----

namespace {
// The log callback may run on any thread that logs, so each access to the list takes this lock.
std::mutex GCaptureLock;
std::vector<std::string> GCaptured;
std::once_flag GInstalled;
}  // namespace

void TLogCapture::Install() {
  // Later calls do nothing, so each fixture can call Install() freely. The folder is static
  // because the log keeps writing there after this function returns.
  std::call_once(GInstalled, [] {
    // One folder for the whole test process; the log file itself is not examined.
    static TTempDir logDir;
    const std::string ini = logDir.File("test.ini");
    std::ofstream(ini) << "[Log]\nLogFile=" << logDir.File("general.log") << "\nLogLevel=4\n";
    TConfiguration::SetIniFileName(ini);
    TGeneralLog::Instance()->GetLog()->SetOnLog([](const std::string& ALine) {
      std::lock_guard<std::mutex> guard(GCaptureLock);
      GCaptured.push_back(ALine);
    });
  });
}

void TLogCapture::Clear() {
  std::lock_guard<std::mutex> guard(GCaptureLock);
  GCaptured.clear();
}

std::vector<std::string> TLogCapture::Lines() {
  std::lock_guard<std::mutex> guard(GCaptureLock);
  // Returns a copy, made under the lock, so a caller can walk it while other threads log.
  return GCaptured;
}

bool TLogCapture::Contains(const std::string& AText) { return Count(AText) > 0; }

// Counts the lines that contain the text, not its occurrences: a line with the text twice counts
// once. Case matters.
int TLogCapture::Count(const std::string& AText) {
  std::lock_guard<std::mutex> guard(GCaptureLock);
  return static_cast<int>(std::count_if(GCaptured.begin(), GCaptured.end(), [&](const auto& line) {
    return line.find(AText) != std::string::npos;
  }));
}

// ---- Installation fixture ----

TInstallationTest::TInstallationTest() {
  TLogCapture::Install();
  TLogCapture::Clear();
  // Done in the constructor so that the files exist before a derived fixture's SetUp opens them.
  MakeInstallation(FDir.Path());
}

TDBResult TInstallationTest::Open(int ABusyTimeout_ms, std::vector<std::string> AAltPaths) {
  return FDatabase.Initialize(FDir.Path(), AAltPaths, ABusyTimeout_ms);
}

}  // namespace dbtest

}  // namespace ovix
