#pragma once

// A small installation made with plain SQL in the data manager harness's folder, with the
// database set and a data manager pointed at it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HandmadeInstallation.h"
#include "TestDataManager.h"

namespace ovix {

namespace requesttest {

using ovix::CountContaining;
using ovix::Lines;

// Runs SQL on one file of the installation through a connection of its own.
using TSQLConnection = handmade::TSQLFile;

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
