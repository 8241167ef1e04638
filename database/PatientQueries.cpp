// Queries on the patients file: users, patients, treatments and barcodes.

#include <sqlite3.h>

#include "Database.h"
#include "DatabaseInternals.h"
#include "DatabaseLog.h"
#include "Text.h"

namespace ovix {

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

bool TOvixDatabase::InsertParRow(sqlite3* ADB, TSQLStatement& AStatement, std::string_view AName,
                                 TDBResult& AResult) {
  if (!StepDone(ADB, AStatement, AName, AResult)) return false;
  const int code = AStatement.Reset();
  if (code != SQLITE_OK) {
    DBLogError("SQLStep: " + std::string(AName) + ". SQL Error: " + std::to_string(code) + " - " +
               sqlite3_errmsg(ADB));
    AResult = (code == SQLITE_BUSY || code == SQLITE_LOCKED) ? dbBusy : dbError;  // as a step
    return false;
  }
  return true;
}

TDBResult TOvixDatabase::GetUserInfo(const std::string& AUserName, TUserInfo& AUserInfo) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT UserPassword, UserType FROM Users WHERE UPPER(UserName)=UPPER(:UserName)");
  if (!Prepare(FPatientsDB, statement, result)) return result;
  statement.BindText(1, AUserName);
  if (StepRow(FPatientsDB, statement, "Get User Info", result)) {
    AUserInfo.UserName = AUserName;
    AUserInfo.UserPassword = statement.ColumnText(0);
    const int type = statement.ColumnInt(1);
    // An ordinal outside the enumeration must not pass for one of its members.
    AUserInfo.UserType =
        (type >= utAdministrator && type <= utUnknown) ? static_cast<TUserType>(type) : utUnknown;
  }
  return result;
}

TDBResult TOvixDatabase::PatientExists(const TPatientInfo& APatient, bool& AExists) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement("SELECT count(IDx) FROM IDTable WHERE Idx=:IDx OR Id=:ID");
  if (!Prepare(FPatientsDB, statement, result)) return result;
  statement.BindText(1, APatient.PatientIDx);
  // Left NULL when empty, so that an empty patient ID matches no row and only the key counts.
  if (!APatient.PatientID.empty()) statement.BindText(2, APatient.PatientID);
  if (!StepRow(FPatientsDB, statement, "Lookup Patient", result)) {
    return result == dbNoData ? dbError : result;
  }
  AExists = statement.ColumnInt(0) != 0;
  return result;
}

TDBResult TOvixDatabase::ReadPatients(TSQLStatement& AStatement, bool AFirstOnly,
                                      TPatientList& APatients) {
  TDBResult result = dbError;
  bool any = false;
  while (StepRow(FPatientsDB, AStatement, "Lookup Patient Info", result)) {
    TPatientInfo patient;
    patient.PatientIDx = AStatement.ColumnText(0);
    patient.PatientID = AStatement.ColumnText(1);
    SplitName(AStatement.ColumnText(2), patient.FirstName, patient.LastName);
    TDateTime birth = 0;
    if (GetDateOfBirth(patient.PatientIDx, birth) == dbOK) patient.DateOfBirth = birth;
    APatients.push_back(std::move(patient));
    any = true;
    if (AFirstOnly) return dbOK;
  }
  return (result == dbNoData && any) ? dbOK : result;
}

TDBResult TOvixDatabase::GetPatients(TPatientList& APatients) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement("SELECT IDx, ID, Name FROM IDTable");
  if (!Prepare(FPatientsDB, statement, result)) return result;
  return ReadPatients(statement, false, APatients);
}

TDBResult TOvixDatabase::ReadPatientBy(const char* ASQL, const std::string& AKey,
                                       TPatientInfo& APatient) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(ASQL);
  if (!Prepare(FPatientsDB, statement, result)) return result;
  statement.BindText(1, AKey);
  TPatientList found;
  result = ReadPatients(statement, true, found);
  if (result == dbOK) APatient = std::move(found.front());
  return result;
}

TDBResult TOvixDatabase::GetPatientByID(const std::string& APatientID, TPatientInfo& APatient) {
  return ReadPatientBy("SELECT IDx, ID, Name FROM IDTable WHERE Id=:PatientID", APatientID,
                       APatient);
}

TDBResult TOvixDatabase::GetPatientByIDx(const std::string& APatientIDx, TPatientInfo& APatient) {
  return ReadPatientBy("SELECT IDx, ID, Name FROM IDTable WHERE IDx=:PatientIDx", APatientIDx,
                       APatient);
}

TDBResult TOvixDatabase::GetPatientBySlideID(const std::string& ASlideID, TPatientInfo& APatient) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement("SELECT IDx AS 'PatientIDx' FROM SlideID WHERE Slide=:SlideID");
  if (!Prepare(FPatientsDB, statement, result)) return result;
  statement.BindText(1, ASlideID);
  if (!StepRow(FPatientsDB, statement, "Lookup PatientIDx Associated with SlideID", result)) {
    return result;
  }
  return GetPatientByIDx(statement.ColumnText(0), APatient);
}

TDBResult TOvixDatabase::GetDateOfBirth(const std::string& APatientIDx, TDateTime& ADateOfBirth) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement("SELECT Val FROM Patients WHERE Idx=:PatientIDx AND Par='DateOfBirth'");
  if (!Prepare(FPatientsDB, statement, result)) return result;
  statement.BindText(1, APatientIDx);
  if (StepRow(FPatientsDB, statement, "Lookup Date of Birth", result)) {
    ADateOfBirth = statement.ColumnDouble(0);
  }
  return result;
}

TDBResult TOvixDatabase::SavePatient(const TPatientInfo& APatient, TDateTime ATimestamp) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TWriteTransaction transaction(*this, FPatientsDB);
  if (!transaction.Begin(result)) return result;

  TSQLStatement patient("INSERT INTO IDTable VALUES (:IDx,:ID,:Name,:Timestamp,0)");
  if (!Prepare(FPatientsDB, patient, result)) return result;
  patient.BindText(1, APatient.PatientIDx);
  patient.BindText(2, APatient.PatientID);
  patient.BindText(3, Trim(APatient.FirstName) + " " + Trim(APatient.LastName));
  patient.BindDouble(4, ATimestamp);
  if (!StepDone(FPatientsDB, patient, "Save Patient Info", result)) return result;

  TSQLStatement parameter("INSERT INTO Patients VALUES (:IDx,:Par,:Val,:Timestamp,0)");
  if (!Prepare(FPatientsDB, parameter, result)) return result;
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
    if (!InsertParRow(FPatientsDB, parameter, "Save Patient Parameters", result)) return result;
  }
  return transaction.Commit();
}

TDBResult TOvixDatabase::GetTreatmentName(const std::string& APatientIDx,
                                          const std::string& ATreatmentIDx,
                                          std::string& ATreatmentName) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT TreatmentName FROM TreatmentID WHERE TreatmentIDx=:TreatmentIDx AND "
      "PatientIDx=:PatientIDx");
  if (!Prepare(FPatientsDB, statement, result)) return result;
  statement.BindText(1, ATreatmentIDx);
  statement.BindText(2, APatientIDx);
  if (StepRow(FPatientsDB, statement, "Get Treatment Name", result)) {
    ATreatmentName = statement.ColumnText(0);
  }
  return result;
}

TDBResult TOvixDatabase::TreatmentExists(const TTreatmentInfo& ATreatment, bool& AExists) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT count(IDx) FROM Treatments WHERE IDx=:IDx AND Treatment=:Treatment");
  if (!Prepare(FPatientsDB, statement, result)) return result;
  statement.BindText(1, ATreatment.PatientIDx);
  statement.BindText(2, ATreatment.TreatmentName);
  if (!StepRow(FPatientsDB, statement, "Lookup Treatment", result)) {
    return result == dbNoData ? dbError : result;
  }
  AExists = statement.ColumnInt(0) != 0;
  return result;
}

TDBResult TOvixDatabase::SaveTreatment(const TTreatmentInfo& ATreatment, TDateTime ACreated) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TWriteTransaction transaction(*this, FPatientsDB);
  if (!transaction.Begin(result)) return result;

  TSQLStatement treatment(
      "INSERT INTO TreatmentID VALUES (:TreatmentIDx, :PatientIDx, :TreatmentName, :Created)");
  if (!Prepare(FPatientsDB, treatment, result)) return result;
  treatment.BindText(1, ATreatment.TreatmentIDx);
  treatment.BindText(2, ATreatment.PatientIDx);
  treatment.BindText(3, ATreatment.TreatmentName);
  treatment.BindDouble(4, ACreated);
  if (!StepDone(FPatientsDB, treatment, "Insert Treatment ID", result)) return result;

  TSQLStatement parameter(
      "INSERT INTO Treatments VALUES (:IDx,:Treatment,:Par,-1,:Val,:Timestamp,0)");
  if (!Prepare(FPatientsDB, parameter, result)) return result;
  const std::pair<const char*, std::string> rows[] = {
      {"Created", NumberText(ACreated)},
      {"StartDate", NumberText(ATreatment.StartDate)},
      {"Origin", ATreatment.Origin},
  };
  for (const auto& [par, val] : rows) {
    parameter.BindText(1, ATreatment.PatientIDx);
    parameter.BindText(2, ATreatment.TreatmentName);
    parameter.BindText(3, par);
    parameter.BindText(4, val);
    parameter.BindDouble(5, ACreated);
    if (!InsertParRow(FPatientsDB, parameter, "Save Treatment Parameters", result)) return result;
  }
  return transaction.Commit();
}

TDBResult TOvixDatabase::UpdateTreatmentName(const TTreatmentInfo& ATreatment,
                                             const std::string& AOldTreatmentName) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TWriteTransaction transaction(*this, FPatientsDB);
  if (!transaction.Begin(result)) return result;

  TSQLStatement key(
      "UPDATE TreatmentID SET TreatmentName=:TreatmentName WHERE TreatmentIDx=:TreatmentIDx AND "
      "PatientIDx=:PatientIDx");
  if (!Prepare(FPatientsDB, key, result)) return result;
  key.BindText(1, ATreatment.TreatmentName);
  key.BindText(2, ATreatment.TreatmentIDx);
  key.BindText(3, ATreatment.PatientIDx);
  if (!StepDone(FPatientsDB, key, "Update Treatment ID", result)) return result;

  TSQLStatement info(
      "UPDATE Treatments SET Treatment=:TreatmentName WHERE IDx=:PatientIDx AND "
      "Treatment=:OldTreatmentName");
  if (!Prepare(FPatientsDB, info, result)) return result;
  info.BindText(1, ATreatment.TreatmentName);
  info.BindText(2, ATreatment.PatientIDx);
  info.BindText(3, AOldTreatmentName);
  if (!StepDone(FPatientsDB, info, "Update Treatment Info", result)) return result;
  return transaction.Commit();
}

TDBResult TOvixDatabase::GetTreatments(const std::string& APatientIDx, TTextList& ATreatments) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT DISTINCT Treatment FROM Treatments WHERE IDx=:IDx ORDER BY TimeStamp");
  if (!Prepare(FPatientsDB, statement, result)) return result;
  statement.BindText(1, APatientIDx);
  bool any = false;
  while (StepRow(FPatientsDB, statement, "Get Treatments", result)) {
    ATreatments.push_back(statement.ColumnText(0));
    any = true;
  }
  return (result == dbNoData && any) ? dbOK : result;
}

TDBResult TOvixDatabase::GetBarcodeInfo(const std::string& ABarcodeID, TBarcodeInfo& ABarcode) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT   b.PatientIDx, b.TreatmentID as Treatment, p.Id as PatientID, p.Name as "
      "PatientName FROM Barcodes b INNER JOIN IDTable p ON b.PatientIDx = p.Idx WHERE "
      "BarcodeID=:BarcodeID");
  if (!Prepare(FPatientsDB, statement, result)) return result;
  statement.BindText(1, ABarcodeID);
  if (StepRow(FPatientsDB, statement, "Lookup Barcode Info", result)) {
    ABarcode.PatientIDx = statement.ColumnText(0);
    ABarcode.TreatmentName = statement.ColumnText(1);
    ABarcode.PatientID = statement.ColumnText(2);
    SplitName(statement.ColumnText(3), ABarcode.FirstName, ABarcode.LastName);
  }
  return result;
}

}  // namespace ovix
