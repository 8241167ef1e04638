#pragma once

// A small installation made with plain SQL in the data manager harness's folder, with the
// database set and a data manager pointed at it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestDataManager.h"

namespace ovix {

namespace requesttest {

using ovix::CountContaining;
using ovix::Lines;

// Runs SQL on one file of the installation through a connection of its own.
class TSQLConnection {
 public:
  explicit TSQLConnection(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.string().c_str(), &FDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + file.string());
  }
  ~TSQLConnection() { sqlite3_close_v2(FDB); }
  TSQLConnection(const TSQLConnection&) = delete;
  TSQLConnection& operator=(const TSQLConnection&) = delete;

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(FDB, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }
  // Every row of a query, columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(FDB, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(FDB));
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const unsigned char* text = sqlite3_column_text(st, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* FDB = nullptr;
};

// The installation's files with the tables the patient and treatment routes use.
inline void CreateInstallation(const std::filesystem::path& folder) {
  TSQLConnection(folder / "MainDB.fdb").Exec("CREATE TABLE General (ID TEXT, Par TEXT, Val);");
  TSQLConnection(folder / "PatientsDB.fdb")
      .Exec(
          "CREATE TABLE Users (UserName TEXT, UserPassword TEXT, UserType INTEGER);"
          "CREATE TABLE IDTable (IDx TEXT, ID TEXT, Name TEXT, Stamp REAL, Flag INTEGER);"
          "CREATE TABLE Patients (IDx TEXT, Par TEXT, Val TEXT, Stamp REAL, Flag INTEGER);"
          "CREATE TABLE SlideID (IDx TEXT, Slide TEXT);"
          "CREATE TABLE Treatments (IDx TEXT, Treatment TEXT, Par TEXT, Unused INTEGER, Val TEXT,"
          " TimeStamp REAL, Flag INTEGER);"
          "CREATE TABLE Barcodes (BarcodeID TEXT, PatientIDx TEXT, TreatmentID TEXT);");
  TSQLConnection(folder / "OngoingDB.fdb").Exec("CREATE TABLE Ongoing (ID TEXT, Par TEXT, Val);");
}

class TRequestTest : public TDataManagerTest {
 protected:
  void SetUp() override {
    TDataManagerTest::SetUp();
    FData = FFolder / "data";
    std::filesystem::create_directories(FData);
    CreateInstallation(FData);
  }

  // Opens the database set and makes the data manager; call after the rows are in.
  void Start(int retryAttempts = 3, int busyTimeout_ms = 1) {
    StartDataManager(FData.string(), busyTimeout_ms, retryAttempts);
  }

  TSQLConnection Patients() { return TSQLConnection(FData / "PatientsDB.fdb"); }
  TSQLConnection Ongoing() { return TSQLConnection(FData / "OngoingDB.fdb"); }

  void AddPatient(const std::string& idx, const std::string& id, const std::string& name,
                  const std::string& dateOfBirth = "") {
    auto db = Patients();
    db.Exec("INSERT INTO IDTable VALUES ('" + idx + "','" + id + "','" + name + "',45000,0)");
    db.Exec("INSERT INTO Patients VALUES ('" + idx + "','PatientID','" + id + "',45000,0)");
    if (!dateOfBirth.empty())
      db.Exec("INSERT INTO Patients VALUES ('" + idx + "','DateOfBirth','" + dateOfBirth +
              "',45000,0)");
  }

  // What the API manager does before the data manager sees a request.
  THTTPResponseInfo Send(const std::string& path, const TParamList& params = {},
                         const std::string* body = nullptr) {
    THTTPRequestInfo request;
    request.Method = body != nullptr ? "POST" : "GET";
    request.Document = path;
    request.Params = params;
    if (body != nullptr) {
      request.HasBody = true;
      request.Body = *body;
      request.ContentType = "application/json";
    }
    return Process(request, true);
  }
  THTTPResponseInfo Post(const std::string& path, const std::string& body) {
    return Send(path, {}, &body);
  }

  std::filesystem::path FData;
};

}  // namespace requesttest

}  // namespace ovix
