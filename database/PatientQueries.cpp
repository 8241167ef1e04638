// Queries on the patients file: users, patients, treatments and barcodes.

#include <sqlite3.h>

#include <unordered_map>

#include "Database.h"
#include "DatabaseInternals.h"
#include "DatabaseLog.h"
#include "Text.h"

namespace ovix {

// Splits at the last space, so every word but the last goes to the first name: "Anna Maria Smith"
// gives "Anna Maria" and "Smith". A name of one word is a first name with an empty last name, and
// an empty name leaves both empty. Both outputs are set on every path, so nothing of an earlier
// value stays behind.
void SplitName(std::string_view AName, std::string& AFirstName, std::string& ALastName) {
  const std::string name = Trim(AName);
  const auto space = name.rfind(' ');
  if (space == std::string::npos) {
    AFirstName = name;
    ALastName.clear();
  } else {
    AFirstName = name.substr(0, space);
    ALastName = name.substr(space + 1);
  }
}

// Runs one row of a multi-row insert and readies the statement for the next, for the loops of
// SavePatient and SaveTreatment. AResult is written only on failure; after true the caller must
// not read it as the outcome of the insert.
bool InsertParRow(TSQLStatement& AStatement, TDBResult& AResult) {
  if (!AStatement.StepDone()) {
    AResult = AStatement.Result();
    return false;
  }
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
  // this the second row of a loop could not be bound.
  const int code = AStatement.Reset();
  if (code != SQLITE_OK) {
    DBLogError("SQLStep: " + std::string(AStatement.Name()) +
               ". SQL Error: " + std::to_string(code) + " - " +
               sqlite3_errmsg(sqlite3_db_handle(AStatement.Handle())));
    // A lock conflict stays distinguishable from a real failure, since dbBusy invites the caller
    // to try again and dbError does not.
    AResult = IsBusyCode(code) ? dbBusy : dbError;  // as a step
    return false;
  }
  return true;
}

namespace {

// The dates of birth of all patients, read once for a list of them: the first row of each key,
// as the lookup of a single patient takes it. False when the rows hold a key that the lookup
// would compare otherwise (no text), or the read failed: the caller then looks each patient up.
bool ReadDatesOfBirth(TDBConnection& ADB, std::unordered_map<std::string, TDateTime>& ABirths) {
  TSQLStatement births =
      ADB.GetQuietStatement("SELECT Idx, Val FROM Patients WHERE Par='DateOfBirth'");
  if (!births.IsValid()) return false;
  while (births.StepRow()) {
    const int keyType = births.ColumnType(0);
    // In SQL a NULL key equals nothing, so the single lookup would never find this row either.
    if (keyType == SQLITE_NULL) continue;
    // The map compares keys as text only, while SQLite may compare a numeric key by other rules.
    // One such key makes the whole map unusable, and the entries gathered so far are ignored by
    // ReadPatients.
    if (keyType != SQLITE_TEXT) return false;
    // An existing key is left alone: with rows ("P1", 100) and ("P1", 200) the map keeps 100, the
    // row a single step of ReadDateOfBirth would stop at if delivered in the same order.
    ABirths.try_emplace(births.ColumnText(0), births.ColumnDouble(1));
  }
  // The loop also ends when a step fails or the file is locked. Only dbNoData shows that all rows
  // were read; a partial map would list patients without the dates they have.
  return births.Result() == dbNoData;
}

}  // namespace

// Finds the user whatever the case of the letters, as both sides go through UPPER; SQLite's
// built-in UPPER folds ASCII letters only. Without a matching row AUserInfo stays as the caller
// passed it.
TDBResult TOvixDatabase::GetUserInfo(const std::string& AUserName, TUserInfo& AUserInfo) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  // Declared before the statement, so the statement is destroyed first and cannot outlive the
  // lease on its connection. The other queries here keep the same order.
  const auto lease = file->Read();
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Get User Info",
      "SELECT UserPassword, UserType FROM Users WHERE UPPER(UserName)=UPPER(:UserName)");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, AUserName);
  if (statement.StepRow()) {
    // The name comes back as the caller spelled it, not as the table holds it: a login as "ANNA"
    // for a stored "Anna" returns "ANNA".
    AUserInfo.UserName = AUserName;
    AUserInfo.UserPassword = statement.ColumnText(0);
    const int type = statement.ColumnInt(1);
    // An ordinal outside the enumeration must not pass for one of its members.
    AUserInfo.UserType =
        (type >= utAdministrator && type <= utUnknown) ? static_cast<TUserType>(type) : utUnknown;
  }
  return statement.Result();
}

// Matches on either the internal key or the clinic's identifier. A patient that does not exist is
// reported by AExists being false, not by dbNoData.
TDBResult TOvixDatabase::PatientExists(const TPatientInfo& APatient, bool& AExists) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Patient", "SELECT count(IDx) FROM IDTable WHERE Idx=:IDx OR Id=:ID");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, APatient.PatientIDx);
  // Left NULL when empty, so that an empty patient ID matches no row and only the key counts.
  if (!APatient.PatientID.empty()) statement.BindText(2, APatient.PatientID);
  // A count without GROUP BY gives one row even when nothing matches, so an end without a row is a
  // failure and must not reach the caller as "not found".
  if (!statement.StepRow()) {
    return statement.Result() == dbNoData ? dbError : statement.Result();
  }
  AExists = statement.ColumnInt(0) != 0;
  return statement.Result();
}

// Leaves ADateOfBirth untouched when there is no row, so callers set their own default first. It
// takes no lease or snapshot itself and sees the state its caller's connection is in.
TDBResult TOvixDatabase::ReadDateOfBirth(TDBConnection& ADB, const std::string& APatientIDx,
                                         TDateTime& ADateOfBirth) {
  TSQLStatement statement = ADB.GetCachedStatement(
      "Lookup Date of Birth",
      "SELECT Val FROM Patients WHERE Idx=:PatientIDx AND Par='DateOfBirth'");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, APatientIDx);
  // SavePatient binds this value as text; reading it as a double converts it, so "30000.5" arrives
  // as 30000.5.
  if (statement.StepRow()) ADateOfBirth = statement.ColumnDouble(0);
  return statement.Result();
}

// Turns the rows of a statement that is already bound into patients and appends them. The
// statement must select IDx, ID and Name in this order, as the columns are read by position. The
// caller holds the snapshot that keeps these rows and the dates of birth consistent.
TDBResult TOvixDatabase::ReadPatients(TDBConnection& ADB, TSQLStatement& AStatement,
                                      bool AFirstOnly, TPatientList& APatients) {
  // A whole list joins the dates of birth read once; a single patient looks its own up.
  std::unordered_map<std::string, TDateTime> births;
  // With AFirstOnly the bulk read is skipped, as it would go through the dates of all patients to
  // serve one.
  const bool joined = !AFirstOnly && ReadDatesOfBirth(ADB, births);
  bool any = false;
  while (AStatement.StepRow()) {
    TPatientInfo patient;
    patient.PatientIDx = AStatement.ColumnText(0);
    patient.PatientID = AStatement.ColumnText(1);
    SplitName(AStatement.ColumnText(2), patient.FirstName, patient.LastName);
    if (joined) {
      if (const auto birth = births.find(patient.PatientIDx); birth != births.end()) {
        patient.DateOfBirth = birth->second;
      }
    } else {
      TDateTime birth = 0;
      // A patient without a recorded date keeps the record's default of 0 and is still listed.
      if (ReadDateOfBirth(ADB, patient.PatientIDx, birth) == dbOK) patient.DateOfBirth = birth;
    }
    APatients.push_back(std::move(patient));
    any = true;
    // Stops after one row, so further matches are ignored and the statement is left before its
    // end.
    if (AFirstOnly) return dbOK;
  }
  // After the last row the statement reports dbNoData even if rows came before it, so ListResult
  // is also told whether there were any.
  return ListResult(AStatement.Result(), any);
}

// Appends to APatients without clearing it; the caller passes an empty list to get just the
// patients of the file.
TDBResult TOvixDatabase::GetPatients(TPatientList& APatients) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TDBConnection& db = lease.Connection();
  // The patients and their dates of birth from one snapshot: a patient being added is listed
  // with its date of birth or not at all.
  const TReadTransaction snapshot(db);
  TSQLStatement statement =
      db.GetCachedStatement("Lookup Patient Info", "SELECT IDx, ID, Name FROM IDTable");
  if (!statement.IsValid()) return statement.Result();
  return ReadPatients(db, statement, false, APatients);
}

// The common end of the three single-patient lookups. ASQL must take the key as its only parameter
// and select the columns ReadPatients expects. APatient is changed only on dbOK.
TDBResult TOvixDatabase::ReadPatientBy(TDBConnection& ADB, const char* ASQL,
                                       const std::string& AKey, TPatientInfo& APatient) {
  // GetPatientBySlideID already holds a read transaction on this connection when it calls here, so
  // TReadTransaction has to keep working when nested.
  const TReadTransaction snapshot(ADB);
  TSQLStatement statement = ADB.GetCachedStatement("Lookup Patient Info", ASQL);
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, AKey);
  TPatientList found;
  const TDBResult result = ReadPatients(ADB, statement, true, found);
  // dbOK comes only after ReadPatients has appended its one patient, so front() has an element to
  // give.
  if (result == dbOK) APatient = std::move(found.front());
  return result;
}

TDBResult TOvixDatabase::GetPatientByID(const std::string& APatientID, TPatientInfo& APatient) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  return ReadPatientBy(lease.Connection(), "SELECT IDx, ID, Name FROM IDTable WHERE Id=:PatientID",
                       APatientID, APatient);
}

TDBResult TOvixDatabase::GetPatientByIDx(const std::string& APatientIDx, TPatientInfo& APatient) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  return ReadPatientBy(lease.Connection(),
                       "SELECT IDx, ID, Name FROM IDTable WHERE IDx=:PatientIDx", APatientIDx,
                       APatient);
}

// Goes from the slide to the internal patient key and from there to the patient. The outer
// snapshot covers both reads, so a commit between them cannot pair the slide with a patient from a
// later state.
TDBResult TOvixDatabase::GetPatientBySlideID(const std::string& ASlideID, TPatientInfo& APatient) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TDBConnection& db = lease.Connection();
  const TReadTransaction snapshot(db);
  TSQLStatement statement =
      db.GetCachedStatement("Lookup PatientIDx Associated with SlideID",
                            "SELECT IDx AS 'PatientIDx' FROM SlideID WHERE Slide=:SlideID");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, ASlideID);
  // For an unknown slide this passes on the statement's dbNoData, and no patient is looked up.
  if (!statement.StepRow()) return statement.Result();
  return ReadPatientBy(db, "SELECT IDx, ID, Name FROM IDTable WHERE IDx=:PatientIDx",
                       statement.ColumnText(0), APatient);
}

// Needs no read transaction of its own: a single SELECT already sees one consistent state.
TDBResult TOvixDatabase::GetDateOfBirth(const std::string& APatientIDx, TDateTime& ADateOfBirth) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  return ReadDateOfBirth(lease.Connection(), APatientIDx, ADateOfBirth);
}

// Writes one IDTable row and three Patients rows in one transaction, so that readers see the
// patient whole or not at all. It does not look for an existing patient; PatientExists answers
// that.
TDBResult TOvixDatabase::SavePatient(const TPatientInfo& APatient, TDateTime ATimestamp,
                                     const TBeforeCommit& ABeforeCommit) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Write();
  TDBConnection& db = lease.Connection();
  TDBResult result = dbError;
  TWriteTransaction transaction(db);
  if (!transaction.Begin(result)) return result;

  // The INSERT names no columns, so its values follow the table's column order and must change
  // along with the table.
  TSQLStatement patient = db.GetCachedStatement(
      "Save Patient Info", "INSERT INTO IDTable VALUES (:IDx,:ID,:Name,:Timestamp,0)");
  if (!patient.IsValid()) return patient.Result();
  patient.BindText(1, APatient.PatientIDx);
  patient.BindText(2, APatient.PatientID);
  // One space joins the parts, which is where SplitName parts them again: "Ada" and "Lovelace" are
  // stored as "Ada Lovelace".
  patient.BindText(3, Trim(APatient.FirstName) + " " + Trim(APatient.LastName));
  patient.BindDouble(4, ATimestamp);
  if (!patient.StepDone()) return patient.Result();

  TSQLStatement parameter = db.GetCachedStatement(
      "Save Patient Parameters", "INSERT INTO Patients VALUES (:IDx,:Par,:Val,:Timestamp,0)");
  if (!parameter.IsValid()) return parameter.Result();
  // The values share one text binding, so the date is turned into text first. The name
  // "DateOfBirth" must stay as the date queries above spell it, or they find nothing.
  const std::pair<const char*, std::string> rows[] = {
      {"PatientID", APatient.PatientID},
      {"DateOfBirth", NumberText(APatient.DateOfBirth)},
      {"Origin", APatient.Origin},
  };
  for (const auto& [par, val] : rows) {
    parameter.BindText(1, APatient.PatientIDx);
    parameter.BindText(2, par);
    parameter.BindText(3, val);
    parameter.BindDouble(4, ATimestamp);
    if (!InsertParRow(parameter, result)) return result;
  }
  // Reached only when all four rows went in; each earlier return leaves without Commit.
  return transaction.Commit(ABeforeCommit);
}

// The identifier counts only together with its patient, so another patient's treatment with the
// same identifier is not returned. ATreatmentName is unchanged when nothing matches.
TDBResult TOvixDatabase::GetTreatmentName(const std::string& APatientIDx,
                                          const std::string& ATreatmentIDx,
                                          std::string& ATreatmentName) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Get Treatment Name",
      "SELECT TreatmentName FROM TreatmentID WHERE TreatmentIDx=:TreatmentIDx AND "
      "PatientIDx=:PatientIDx");
  if (!statement.IsValid()) return statement.Result();
  // SQLite numbers named parameters by their first appearance in the SQL, so the treatment is 1
  // and the patient 2, the reverse of this method's arguments.
  statement.BindText(1, ATreatmentIDx);
  statement.BindText(2, APatientIDx);
  if (statement.StepRow()) ATreatmentName = statement.ColumnText(0);
  return statement.Result();
}

// Looks for the treatment's name under the patient and ignores TreatmentIDx. A treatment written
// by SaveTreatment has three rows here, so the count is tested against 0 and not against 1.
TDBResult TOvixDatabase::TreatmentExists(const TTreatmentInfo& ATreatment, bool& AExists) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Treatment",
      "SELECT count(IDx) FROM Treatments WHERE IDx=:IDx AND Treatment=:Treatment");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, ATreatment.PatientIDx);
  statement.BindText(2, ATreatment.TreatmentName);
  if (!statement.StepRow()) {
    return statement.Result() == dbNoData ? dbError : statement.Result();
  }
  AExists = statement.ColumnInt(0) != 0;
  return statement.Result();
}

// Stores a treatment in two places in one transaction: TreatmentID ties its identifier to its
// name, and Treatments holds its parameters under patient and name. UpdateTreatmentName relies on
// this split.
TDBResult TOvixDatabase::SaveTreatment(const TTreatmentInfo& ATreatment, TDateTime ACreated,
                                       const TBeforeCommit& ABeforeCommit) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Write();
  TDBConnection& db = lease.Connection();
  TDBResult result = dbError;
  TWriteTransaction transaction(db);
  if (!transaction.Begin(result)) return result;

  TSQLStatement treatment = db.GetCachedStatement(
      "Insert Treatment ID",
      "INSERT INTO TreatmentID VALUES (:TreatmentIDx, :PatientIDx, :TreatmentName, :Created)");
  if (!treatment.IsValid()) return treatment.Result();
  treatment.BindText(1, ATreatment.TreatmentIDx);
  treatment.BindText(2, ATreatment.PatientIDx);
  treatment.BindText(3, ATreatment.TreatmentName);
  treatment.BindDouble(4, ACreated);
  if (!treatment.StepDone()) return treatment.Result();

  TSQLStatement parameter = db.GetCachedStatement(
      "Save Treatment Parameters",
      "INSERT INTO Treatments VALUES (:IDx,:Treatment,:Par,-1,:Val,:Timestamp,0)");
  if (!parameter.IsValid()) return parameter.Result();
  // ACreated is kept both as the value of the "Created" row and as the timestamp of all three
  // rows.
  const std::pair<const char*, std::string> rows[] = {
      {"Created", NumberText(ACreated)},
      {"StartDate", NumberText(ATreatment.StartDate)},
      {"Origin", ATreatment.Origin},
  };
  for (const auto& [par, val] : rows) {
    parameter.BindText(1, ATreatment.PatientIDx);
    parameter.BindText(2, ATreatment.TreatmentName);
    parameter.BindText(3, par);
    // The literal -1 before :Val takes no parameter number, so the value is 4 and the timestamp 5.
    parameter.BindText(4, val);
    parameter.BindDouble(5, ACreated);
    if (!InsertParRow(parameter, result)) return result;
  }
  return transaction.Commit(ABeforeCommit);
}

// Renames in both tables within one transaction, as a name changed in only one would part the
// identifier from its parameters. An UPDATE that matches no row also runs to its end, so dbOK does
// not prove that a treatment was renamed.
TDBResult TOvixDatabase::UpdateTreatmentName(const TTreatmentInfo& ATreatment,
                                             const std::string& AOldTreatmentName,
                                             const TBeforeCommit& ABeforeCommit) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Write();
  TDBConnection& db = lease.Connection();
  TDBResult result = dbError;
  TWriteTransaction transaction(db);
  if (!transaction.Begin(result)) return result;

  TSQLStatement key = db.GetCachedStatement(
      "Update Treatment ID",
      "UPDATE TreatmentID SET TreatmentName=:TreatmentName WHERE TreatmentIDx=:TreatmentIDx AND "
      "PatientIDx=:PatientIDx");
  if (!key.IsValid()) return key.Result();
  key.BindText(1, ATreatment.TreatmentName);
  key.BindText(2, ATreatment.TreatmentIDx);
  key.BindText(3, ATreatment.PatientIDx);
  if (!key.StepDone()) return key.Result();

  TSQLStatement info = db.GetCachedStatement(
      "Update Treatment Info",
      "UPDATE Treatments SET Treatment=:TreatmentName WHERE IDx=:PatientIDx AND "
      "Treatment=:OldTreatmentName");
  if (!info.IsValid()) return info.Result();
  // Treatments has no identifier to match in this statement, so its rows are found by the old
  // name, which must be passed as stored. All parameter rows of the treatment change at once.
  info.BindText(1, ATreatment.TreatmentName);
  info.BindText(2, ATreatment.PatientIDx);
  info.BindText(3, AOldTreatmentName);
  if (!info.StepDone()) return info.Result();
  return transaction.Commit(ABeforeCommit);
}

// DISTINCT folds the several parameter rows of a treatment into one name; the three rows from
// SaveTreatment yield one entry. Names are appended to ATreatments.
TDBResult TOvixDatabase::GetTreatments(const std::string& APatientIDx, TTextList& ATreatments) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Get Treatments",
      "SELECT DISTINCT Treatment FROM Treatments WHERE IDx=:IDx ORDER BY TimeStamp");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, APatientIDx);
  bool any = false;
  while (statement.StepRow()) {
    ATreatments.push_back(statement.ColumnText(0));
    any = true;
  }
  return ListResult(statement.Result(), any);
}

// The inner join needs the patient as well: a barcode whose patient key is missing from IDTable
// gives no row and leaves ABarcode unchanged.
TDBResult TOvixDatabase::GetBarcodeInfo(const std::string& ABarcodeID, TBarcodeInfo& ABarcode) {
  const auto file = PatientsFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Barcode Info",
      "SELECT   b.PatientIDx, b.TreatmentID as Treatment, p.Id as PatientID, p.Name as "
      "PatientName FROM Barcodes b INNER JOIN IDTable p ON b.PatientIDx = p.Idx WHERE "
      "BarcodeID=:BarcodeID");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, ABarcodeID);
  if (statement.StepRow()) {
    ABarcode.PatientIDx = statement.ColumnText(0);
    // The barcode's TreatmentID column, selected as Treatment, is what fills the treatment name;
    // it is not looked up in the TreatmentID table.
    ABarcode.TreatmentName = statement.ColumnText(1);
    ABarcode.PatientID = statement.ColumnText(2);
    SplitName(statement.ColumnText(3), ABarcode.FirstName, ABarcode.LastName);
  }
  return statement.Result();
}

}  // namespace ovix
