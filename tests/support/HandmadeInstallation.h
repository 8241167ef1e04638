#pragma once

// A tiny installation written row by row with plain SQL, for tests that need to show one exact
// situation (a slide without embryos, an annotation 2.25 hours after fertilization, a well
// transferred on two dates...). Only the tables and columns the server reads exist. Each object
// owns a fresh temporary folder and removes it when destroyed, so tests can run in parallel.

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include <vector>

#include "DateTime.h"
#include "TestFiles.h"

namespace ovix {

namespace handmade {

// A value bound into a row: text, integer, real or SQL NULL.
using TCell = std::variant<std::monostate, std::string, long long, double>;

// One SQLite file kept open while rows are added.
class TSQLFile {
 public:
  explicit TSQLFile(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.string().c_str(), &FDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot create " + file.string());
  }
  ~TSQLFile() { sqlite3_close_v2(FDB); }
  TSQLFile(const TSQLFile&) = delete;
  TSQLFile& operator=(const TSQLFile&) = delete;

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(FDB, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  void Insert(const std::string& table, std::initializer_list<TCell> cells) {
    std::string sql = "INSERT INTO " + table + " VALUES (";
    for (size_t i = 0; i < cells.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(FDB, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(FDB));
    int pos = 1;
    for (const TCell& c : cells) {
      if (auto* s = std::get_if<std::string>(&c))
        sqlite3_bind_text(st, pos, s->c_str(), -1, SQLITE_TRANSIENT);
      else if (auto* i = std::get_if<long long>(&c))
        sqlite3_bind_int64(st, pos, *i);
      else if (auto* d = std::get_if<double>(&c))
        sqlite3_bind_double(st, pos, *d);
      ++pos;
    }
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(FDB));
  }

  // Texts of every row of a query, columns joined by "|", rows in delivery order.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(FDB, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(FDB));
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* FDB = nullptr;
};

// The data folder of an installation: main, patients, optionally ongoing and score files.
class THandMadeInstallation {
 public:
  struct TOptions {
    bool Ongoing = true;
    // "" for no score file; else "OxaScoresDB.fdb" or "UloScoresDB.fdb".
    std::string ScoreFileName = "OxaScoresDB.fdb";
  };

  THandMadeInstallation() : THandMadeInstallation(TOptions{}) {}
  explicit THandMadeInstallation(const TOptions& options)
      : THandMadeInstallation(MakeTempFolder("handmade"), options) {
    FOwnsFolder = true;
  }
  // The files in a folder that exists (and stays when this object goes).
  THandMadeInstallation(const std::filesystem::path& folder, const TOptions& options)
      : FFolder(folder), FOptions(options) {
    Main().Exec(
        "CREATE TABLE General (ID TEXT, Type TEXT, Par TEXT, Val, Time REAL);"
        "CREATE TABLE Well (ID TEXT, Well INTEGER, Type TEXT, Par TEXT, Unused INTEGER, Val,"
        " Time REAL, Flag INTEGER);");
    Patients().Exec(
        "CREATE TABLE Users (UserName TEXT, UserPassword TEXT, UserType INTEGER);"
        "CREATE TABLE IDTable (IDx TEXT, ID TEXT, Name TEXT, Stamp REAL, Flag INTEGER);"
        "CREATE TABLE Patients (IDx TEXT, Par TEXT, Val TEXT, Stamp REAL, Flag INTEGER);"
        "CREATE TABLE SlideID (IDx TEXT, Slide TEXT);"
        "CREATE TABLE Treatments (IDx TEXT, Treatment TEXT, Par TEXT, Unused INTEGER, Val TEXT,"
        " TimeStamp REAL, Flag INTEGER);"
        "CREATE TABLE Barcodes (BarcodeID TEXT, PatientIDx TEXT, TreatmentID TEXT);");
    if (FOptions.Ongoing)
      Ongoing().Exec(
          "CREATE TABLE Ongoing (ID TEXT, Par TEXT);"
          "CREATE TABLE Instrument (Instrument INTEGER, Par TEXT, Val);");
    if (!FOptions.ScoreFileName.empty())
      Score().Exec(
          "CREATE TABLE Scores (SlideID TEXT, WellNumber INTEGER, Score REAL, Time INTEGER,"
          " Version TEXT, Timestamp);");
  }
  ~THandMadeInstallation() {
    FMain.reset();
    FPatients.reset();
    FOngoing.reset();
    FScore.reset();
    std::error_code ec;
    if (FOwnsFolder) std::filesystem::remove_all(FFolder, ec);
  }
  THandMadeInstallation(const THandMadeInstallation&) = delete;
  THandMadeInstallation& operator=(const THandMadeInstallation&) = delete;

  const std::filesystem::path& Folder() const { return FFolder; }

  TSQLFile& Main() { return Open(FMain, "MainDB.fdb"); }
  TSQLFile& Patients() { return Open(FPatients, "PatientsDB.fdb"); }
  TSQLFile& Ongoing() { return Open(FOngoing, "OngoingDB.fdb"); }
  TSQLFile& Score() { return Open(FScore, FOptions.ScoreFileName); }

  // A user of the given type (4 = web) with the stored password digest.
  void AddUser(const std::string& name, const std::string& digest, int type) {
    Patients().Insert("Users", {name, digest, static_cast<long long>(type)});
  }

  // A patient with key and ID; the stored name is "first last".
  void AddPatient(const std::string& idx, const std::string& id, const std::string& name) {
    Patients().Insert("IDTable", {idx, id, name, 45000.0, 0LL});
    Patients().Insert("Patients", {idx, std::string("PatientID"), id, 45000.0, 0LL});
  }

  // A slide registered for the patient's treatment, with its fertilization time (NAN: none).
  void AddSlide(const std::string& slideID, const std::string& patientIDx,
                const std::string& treatmentName, double fertilization, int instrument = 1,
                int position = 2, const std::string& method = "ICSI") {
    Main().Insert("General",
                  {slideID, std::string("Slide"), std::string("PatientIDx"), patientIDx, 0.0});
    Main().Insert("General",
                  {slideID, std::string("Slide"), std::string("TreatmentID"), treatmentName, 0.0});
    if (!std::isnan(fertilization))
      Main().Insert("General", {slideID, std::string("Slide"), std::string("Fertilization"),
                                fertilization, 0.0});
    Main().Insert("General",
                  {slideID, std::string("Slide"), std::string("FertilizationMethod"), method, 0.0});
    Main().Insert("General", {slideID, std::string("Slide"), std::string("Instrument"),
                              static_cast<long long>(instrument), 0.0});
    Main().Insert("General", {slideID, std::string("Slide"), std::string("SlidePosition"),
                              static_cast<long long>(position), 0.0});
    Patients().Insert("SlideID", {patientIDx, slideID});
  }

  // Marks a well as holding an embryo, with its description.
  void AddEmbryo(const std::string& slideID, int well, const std::string& descriptionID,
                 const std::string& description = "") {
    Main().Insert("General", {slideID, std::string("Slide"), "Embryo" + std::to_string(well),
                              descriptionID, 0.0});
    if (!description.empty())
      Main().Insert("General", {slideID, std::string("Slide"), "Description" + std::to_string(well),
                                description, 0.0});
  }

  void AddWellRow(const std::string& slideID, int well, const std::string& type,
                  const std::string& par, const TCell& val, double time = 0.0) {
    Main().Insert("Well", {slideID, static_cast<long long>(well), type, par, -1LL, val, time, 0LL});
  }

  void AddFate(const std::string& slideID, int well, int fate) {
    AddWellRow(slideID, well, "Selection", "Selection", static_cast<long long>(fate));
  }

  // The slide's evaluation model and user, and one well's evaluation text.
  void AddEvaluationModel(const std::string& slideID, const std::string& model,
                          const std::string& user, double date) {
    Main().Insert("General",
                  {slideID, std::string("Evaluation"), std::string("Model"), model, date});
    Main().Insert("General", {slideID, std::string("Evaluation"), std::string("User"), user, date});
  }
  void AddEvaluation(const std::string& slideID, int well, const std::string& text) {
    AddWellRow(slideID, well, "Evaluation", "Evaluation", text);
  }

  void AddServerInfo(const std::string& par, const TCell& val) {
    Main().Insert("General", {std::string(""), std::string("ServerInfo"), par, val, 0.0});
  }

  void AddInstrument(int number, long long type, const std::string& version) {
    Ongoing().Insert("Instrument", {static_cast<long long>(number), std::string("Type"), type});
    Ongoing().Insert("Instrument",
                     {static_cast<long long>(number), std::string("Version"), version});
  }

  void AddBarcode(const std::string& barcode, const std::string& patientIDx,
                  const std::string& treatmentName) {
    Patients().Insert("Barcodes", {barcode, patientIDx, treatmentName});
  }

  void AddScore(const std::string& slideID, int well, double viability, int time,
                const std::string& version, const TCell& stamp) {
    Score().Insert("Scores", {slideID, static_cast<long long>(well), viability,
                              static_cast<long long>(time), version, stamp});
  }

 private:
  TSQLFile& Open(std::unique_ptr<TSQLFile>& file, const std::string& name) {
    if (!file) file = std::make_unique<TSQLFile>(FFolder / name);
    return *file;
  }

  std::filesystem::path FFolder;
  TOptions FOptions;
  bool FOwnsFolder = false;
  std::unique_ptr<TSQLFile> FMain, FPatients, FOngoing, FScore;
};

// Slides of the hand-made installations (short form: date, slide number, instrument).
inline const std::string kSlideEmpty = "D2021.03.15_S0001_I001";   // registered, no embryos
inline const std::string kSlide = "D2021.03.15_S0002_I001";        // embryos in wells 1 and 3
inline const std::string kSlideNoFert = "D2021.03.17_S0004_I001";  // no fertilization time

// 2021-03-15 10:00 local, the fertilization of kSlide.
inline double Fertilization() { return EncodeDate(2021, 3, 15) + EncodeTime(10, 0, 0, 0); }

// Patient IDX1 with treatment "T1" (kSlideEmpty, then kSlide with embryos 3 and 1), treatment
// "Empty" (a slide without embryos) and treatment "NoFert" (an embryo whose slide has no
// fertilization time). Patient IDX2 has no slides.
inline void AddStandardRows(THandMadeInstallation& in) {
  in.AddPatient("IDX1", "ID1", "Anna Berg");
  in.AddPatient("IDX2", "ID2", "Bo");
  in.AddSlide(kSlideEmpty, "IDX1", "T1", Fertilization() - 1);
  in.AddSlide(kSlide, "IDX1", "T1", Fertilization());
  // Out of order, and well 2 has an empty description ID: it holds no embryo.
  in.AddEmbryo(kSlide, 3, "E-3");
  in.AddEmbryo(kSlide, 1, "E-1", "Good");
  in.AddEmbryo(kSlide, 2, "");
  in.AddSlide("D2021.03.16_S0003_I001", "IDX1", "Empty", Fertilization());
  in.AddSlide(kSlideNoFert, "IDX1", "NoFert", NAN);
  in.AddEmbryo(kSlideNoFert, 5, "E-5");
  in.AddFate(kSlide, 1, 1);
  in.AddFate(kSlide, 3, 6);  // the frozen discard reads as "Avoid"
  in.AddEvaluationModel(kSlide, "ModelA", "eva", EncodeDate(2021, 3, 20) + 0.5);
  in.AddEvaluation(kSlide, 1, "A1");
}

}  // namespace handmade

}  // namespace ovix
