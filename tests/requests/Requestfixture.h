/*
 * Runs requests straight through a real data manager, with no network between, and lets a test
 * look at the response, the database rows and the log files. A test derived from TRequestTest gets
 * empty tables from SetUp, adds rows through short-lived SQL connections, calls Start, and then
 * uses Send or Post. Start has to come before the first request, since it creates the manager. The
 * database, log and configuration are process-wide instances, so TearDown frees them before the
 * next test points them at another folder.
 */
#pragma once

// A small installation made with plain SQL in a fresh temporary folder, with the configuration,
// general log, database set and a data manager pointed at it. Each test gets its own folder, log
// and audit files, so tests run in parallel and in any order.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Configuration.h"
#include "Datamanager.h"
#include "Generallog.h"
#include "Httpmessage.h"
#include "Ovixdatabase.h"

namespace requesttest {

// The caller owns the folder and has to remove it.
inline std::filesystem::path MakeTempFolder(const std::string& tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("ovix-" + tag + "-XXXXXX")).string();
  // mkdtemp creates the folder and writes its real name over the six X's in place, so pattern
  // holds the final path afterwards. The X's must stay at the end of the name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Runs SQL on one file of the installation through a connection of its own.
class TSQLConnection {
 public:
  // A missing file is created, but its folder must exist already.
  explicit TSQLConnection(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &FDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("cannot open " + file.string());
  }
  ~TSQLConnection() { sqlite3_close_v2(FDB); }
  // A copy would close the same handle a second time.
  TSQLConnection(const TSQLConnection&) = delete;
  TSQLConnection& operator=(const TSQLConnection&) = delete;

  // Takes several statements separated by semicolons. Rows they return are dropped, as no callback
  // is given; use Rows to read them.
  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(FDB, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before it is freed.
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
        // SQLite converts numbers to text here and gives a null pointer for SQL NULL, so a row of
        // 'a', NULL and 3 becomes "a|NULL|3". The pointer is good only until the next step, hence
        // the copy into row.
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
  // Each temporary connection closes at the end of its statement, so none is left open on the
  // files when Start opens them.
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

// Binary mode keeps CR LF as it is for Lines to handle. A file that cannot be opened reads as an
// empty text.
inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines of a text, CR LF or LF ended.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    // getline has removed the LF already. "a\r\nb\n" gives "a" and "b", with no empty line after
    // the last LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Counts lines, not occurrences: a line that holds the part twice counts once.
inline int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  int count = 0;
  for (const auto& line : lines)
    if (line.find(part) != std::string::npos) ++count;
  return count;
}

class TRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = MakeTempFolder("requests");
    FData = FFolder / "data";
    std::filesystem::create_directories(FData);
    CreateInstallation(FData);
    std::ofstream ini(FFolder / "test.ini");
    ini << "[Log]\nLogFile=" << (FFolder / "general.log").string() << "\nLogLevel=4\n";
    // The file must be closed, and so written out, before the configuration is pointed at it.
    ini.close();
    TConfiguration::SetIniFileName((FFolder / "test.ini").string());
  }

  void TearDown() override {
    // Goes first, while the database and log that Start made before it still exist.
    FManager.reset();
    TOvixDatabase::FreeInstance();
    TGeneralLog::FreeInstance();
    TConfiguration::FreeInstance();
    TConfiguration::SetIniFileName("");
    // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }

  // Opens the database set and makes the data manager; call after the rows are in.
  void Start(int retryAttempts = 3, int busyTimeout_ms = 1) {
    TGeneralLog::Instance();
    // ASSERT_EQ returns from the function it stands in, which is why Start has to return void.
    ASSERT_EQ(TOvixDatabase::Instance()->Initialize(FData.string(), {}, busyTimeout_ms), dbOK);
    FManager = std::make_unique<TDataManager>((FFolder / "audit").string(), retryAttempts);
  }

  // Every call opens a new connection, which closes when the returned object goes. Keep it in a
  // variable, as AddPatient does, to run several statements on one.
  TSQLConnection Patients() { return TSQLConnection(FData / "PatientsDB.fdb"); }
  TSQLConnection Ongoing() { return TSQLConnection(FData / "OngoingDB.fdb"); }

  void AddPatient(const std::string& idx, const std::string& id, const std::string& name,
                  const std::string& dateOfBirth = "") {
    auto db = Patients();
    // The values are pasted between single quotes, so a quote inside a name has to be given
    // doubled. The rows follow the column order in CreateInstallation.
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
    // The pointer decides, not the text: an empty body passed by Post still makes a POST with
    // HasBody set.
    request.Method = body != nullptr ? "POST" : "GET";
    request.Document = path;
    request.Params = params;
    if (body != nullptr) {
      request.HasBody = true;
      request.Body = *body;
      request.ContentType = "application/json";
    }
    THTTPResponseInfo response;
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    response.SetHeader("Connection", "keep-alive");
    FManager->ProcessRequest(request, response);
    return response;
  }
  THTTPResponseInfo Post(const std::string& path, const std::string& body) {
    return Send(path, {}, &body);
  }

  std::vector<std::string> LogLines() { return Lines(ReadFile(FFolder / "general.log")); }
  std::vector<std::string> AuditLines() {
    std::vector<std::string> all;
    if (!std::filesystem::exists(FFolder / "audit")) return all;
    // Files come in no fixed order, so only lines of the same file are sure to keep their
    // sequence.
    for (const auto& entry : std::filesystem::directory_iterator(FFolder / "audit"))
      for (auto& line : Lines(ReadFile(entry.path()))) all.push_back(line);
    return all;
  }

  std::filesystem::path FFolder;
  std::filesystem::path FData;
  std::unique_ptr<TDataManager> FManager;
};

}  // namespace requesttest
