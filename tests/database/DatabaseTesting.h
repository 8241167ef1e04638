#pragma once

// Small fixtures for the database tests: installation files made with plain SQL, and a capture of
// the general log's lines. Each test makes its folder with TTempDir (TestFiles.h).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Database.h"
#include "TestFiles.h"

namespace ovix {

namespace dbtest {

// Runs SQL on a file, creating it when needed; fails the test on any error.
void ExecSQL(const std::string& AFileName, const std::string& ASQL);
// The first column of the first row as text ("" when there is none).
std::string QueryText(const std::string& AFileName, const std::string& ASQL);
int QueryInt(const std::string& AFileName, const std::string& ASQL);

// The tables the server uses, in the column orders it writes them.
void MakeMainDB(const std::string& AFileName);
void MakePatientsDB(const std::string& AFileName);
void MakeOngoingDB(const std::string& AFileName);
void MakeScoreDB(const std::string& AFileName);
void MakeSlideDB(const std::string& AFileName, bool AWithIndex = true);
// The four installation files in one folder.
void MakeInstallation(const std::string& AFolder);
// Where a slide's file lives below a storage folder (year / instrument folder / ID.pdb).
std::string SlideFilePath(const std::string& AFolder, const std::string& ASlideID);

// Every line the general log wrote since the last Clear(), across threads.
class TLogCapture {
 public:
  static void Install();  // idempotent; points the general log into a private folder
  static void Clear();
  static std::vector<std::string> Lines();
  static bool Contains(const std::string& AText);
  static int Count(const std::string& AText);
};

// A stand-alone database object over an installation made in a temporary folder.
class TInstallationTest : public ::testing::Test {
 protected:
  TInstallationTest();
  TDBResult Open(int ABusyTimeout_ms = 1000, std::vector<std::string> AAltPaths = {});
  std::string MainFile() const { return FDir.File("MainDB.fdb"); }
  std::string PatientsFile() const { return FDir.File("PatientsDB.fdb"); }
  std::string OngoingFile() const { return FDir.File("OngoingDB.fdb"); }
  std::string ScoreFile() const { return FDir.File("OxaScoresDB.fdb"); }

  TTempDir FDir;
  TOvixDatabase FDatabase;
};

}  // namespace dbtest

}  // namespace ovix
