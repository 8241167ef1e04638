// Queries on the patients file: users, patients, treatments, barcodes, and the writes with
// their transactions.

#include <gtest/gtest.h>

#include "DatabaseTesting.h"

namespace ovix {

using namespace dbtest;

namespace {

// Each test opens a fresh installation, calls the queries and writes of the database object, and
// checks them against the patients file through connections of its own. Patients() plants rows,
// triggers or schema changes from outside and Count() reads numbers back, so both act like another
// program: they see only committed data, and the database object has to cope with changes made
// behind its open connections. Most lookups are also tried without a match, with marker values
// showing whether the caller's record was touched.
class PatientQueriesTest : public TInstallationTest {
 protected:
  // The busy timeout is only 50 ms so that the test with a locked file does not wait long.
  void SetUp() override { ASSERT_EQ(Open(50), dbOK); }
  void Patients(const std::string& ASQL) { ExecSQL(PatientsFile(), ASQL); }
  int Count(const std::string& ASQL) { return QueryInt(PatientsFile(), ASQL); }
};

TEST_F(PatientQueriesTest, UserLookupIgnoresCaseAndKeepsTheCallersName) {
  Patients(
      "INSERT INTO Users VALUES ('WebUser', 'ABCDEF', 4, 'x'), ('Odd', 'X', 9, 'y'),"
      "('Neg', 'X', -1, 'z');");
  struct {
    const char* Name;
    TDBResult Result;
    const char* Password;
    TUserType Type;
  } cases[] = {
      {"webuser", dbOK, "ABCDEF", utWeb}, {"WEBUSER", dbOK, "ABCDEF", utWeb},
      {"Odd", dbOK, "X", utUnknown},  // an ordinal outside the enumeration
      {"Neg", dbOK, "X", utUnknown},      {"nobody", dbNoData, "kept", utReader},
  };
  for (const auto& c : cases) {
    // The record starts with marker values: after a miss all three must still be there, which
    // shows that nothing was written to it.
    TUserInfo user{"kept", "kept", utReader};
    EXPECT_EQ(FDatabase.GetUserInfo(c.Name, user), c.Result) << c.Name;
    EXPECT_EQ(user.UserName, c.Result == dbOK ? c.Name : "kept");
    EXPECT_EQ(user.UserPassword, c.Password) << c.Name;
    EXPECT_EQ(user.UserType, c.Type) << c.Name;
  }
}

TEST_F(PatientQueriesTest, StoredNamesAreTrimmedAndSplitAtTheLastSpace) {
  struct {
    const char* Stored;
    const char* First;
    const char* Last;
  } cases[] = {
      {"Anna Maria Svensson", "Anna Maria", "Svensson"},
      {"Cher", "Cher", ""},
      {"   Cher  ", "Cher", ""},
      {"Anna Svensson ", "Anna", "Svensson"},
      {"\tBo  Ek\r\n", "Bo ", "Ek"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Each case stores its name under the same key P1, so the previous row has to go first.
    ExecSQL(PatientsFile(), "DELETE FROM IDTable");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(PatientsFile().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO IDTable VALUES ('P1', '1001', ?, 1, 0)", -1, &insert,
                       nullptr);
    // Binding the name carries the tab and line-end characters into the row unchanged, with no
    // quoting in the SQL.
    sqlite3_bind_text(insert, 1, c.Stored, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    TPatientInfo patient;
    ASSERT_EQ(FDatabase.GetPatientByIDx("P1", patient), dbOK) << c.Stored;
    EXPECT_EQ(patient.FirstName, c.First) << c.Stored;
    EXPECT_EQ(patient.LastName, c.Last) << c.Stored;
  }
}

TEST_F(PatientQueriesTest, PatientLookupsMapRowsAndDateOfBirth) {
  // P2 has no parameter rows, to show the defaults, and P9 has a slide but no row in IDTable, to
  // show a slide whose patient is unknown.
  Patients(
      "INSERT INTO IDTable VALUES ('P1', '1001', 'Anna Svensson', 1, 0), "
      "('P2', '1002', 'Bo Ek', 1, 0);"
      "INSERT INTO Patients VALUES ('P1', 'DateOfBirth', '32874', 1, 0);"
      "INSERT INTO SlideID VALUES ('P2', 'D2019.11.02_S0123_I123'), "
      "('P9', 'D2019.11.02_S0124_I123');");
  TPatientList all;
  ASSERT_EQ(FDatabase.GetPatients(all), dbOK);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].PatientIDx, "P1");
  EXPECT_EQ(all[0].PatientID, "1001");
  EXPECT_EQ(all[0].FirstName, "Anna");
  EXPECT_EQ(all[0].LastName, "Svensson");
  // The value is stored as text, '32874', and comes back as a number.
  EXPECT_EQ(all[0].DateOfBirth, 32874);
  EXPECT_EQ(all[1].DateOfBirth, 0);  // no date row: the default, still found
  EXPECT_EQ(all[1].Origin, "Unknown");

  TPatientInfo patient;
  EXPECT_EQ(FDatabase.GetPatientByID("1001", patient), dbOK);
  EXPECT_EQ(patient.PatientIDx, "P1");
  EXPECT_EQ(FDatabase.GetPatientBySlideID("D2019.11.02_S0123_I123", patient), dbOK);
  EXPECT_EQ(patient.PatientIDx, "P2");
  EXPECT_EQ(patient.FirstName, "Bo");

  // Not found: the caller's record is left as it was.
  const TDBResult misses[] = {
      FDatabase.GetPatientByID("9999", patient), FDatabase.GetPatientByIDx("P9", patient),
      FDatabase.GetPatientBySlideID("D2019.11.02_S0124_I123", patient),  // slide of no patient
      FDatabase.GetPatientBySlideID("D2019.11.02_S0125_I123", patient),  // no slide row
  };
  for (TDBResult result : misses) EXPECT_EQ(result, dbNoData);
  EXPECT_EQ(patient.PatientIDx, "P2");

  // P2 exists but has no date row, which gives dbNoData and leaves the marker -5 alone.
  TDateTime birth = -5;
  EXPECT_EQ(FDatabase.GetDateOfBirth("P2", birth), dbNoData);
  EXPECT_EQ(birth, -5);
  // The date row of P1 stays in Patients, yet the list is empty: a patient counts only through a
  // row in IDTable.
  Patients("DELETE FROM IDTable");
  all.clear();
  EXPECT_EQ(FDatabase.GetPatients(all), dbNoData);
}

// Either match is enough: P1 is found by its key even with the unknown ID 9999, and 1001 is found
// even with the unknown key PX. Not finding the patient is a normal answer, so the result is dbOK
// either way.
TEST_F(PatientQueriesTest, PatientExistsByKeyOrNonEmptyID) {
  Patients("INSERT INTO IDTable VALUES ('P1', '1001', 'A B', 1, 0), ('P2', '', 'C D', 1, 0);");
  struct {
    const char* IDx;
    const char* ID;
    bool Exists;
  } cases[] = {
      {"P1", "", true},      {"P1", "9999", true}, {"PX", "1001", true},
      {"PX", "", false},  // the empty patient ID of P2 does not match an empty ID
      {"PX", "9999", false},
  };
  for (const auto& c : cases) {
    TPatientInfo patient;
    patient.PatientIDx = c.IDx;
    patient.PatientID = c.ID;
    // Starts as the opposite of the expected answer, so a call that leaves it unset fails.
    bool exists = !c.Exists;
    EXPECT_EQ(FDatabase.PatientExists(patient, exists), dbOK);
    EXPECT_EQ(exists, c.Exists) << c.IDx << "/" << c.ID;
  }
}

TEST_F(PatientQueriesTest, SavePatientWritesTheRowAndItsParameters) {
  TPatientInfo patient;
  patient.PatientIDx = "GUID1";
  patient.PatientID = "2001";
  // The stored name is the trimmed first name, a space and the last name, so an empty last name
  // leaves "Bo " with its space. Reading trims before it splits, which brings back "Bo" and "".
  patient.FirstName = "  Bo\t";
  patient.LastName = "";
  patient.DateOfBirth = 42744;
  patient.Origin = "EMR System";
  ASSERT_EQ(FDatabase.SavePatient(patient, 44197.5), dbOK);
  EXPECT_EQ(QueryText(PatientsFile(), "SELECT Name FROM IDTable WHERE IDx='GUID1'"), "Bo ");
  EXPECT_EQ(Count("SELECT count(*) FROM IDTable WHERE IDx='GUID1' AND ID='2001' AND "
                  "TimeStamp=44197.5 AND Flag=0"),
            1);
  // Joins the parameter rows into one text, which checks names, values and the order of writing
  // together, as SQLite scans the rows in the order they were inserted. The date must appear as
  // 42744, without a decimal part.
  EXPECT_EQ(QueryText(PatientsFile(),
                      "SELECT group_concat(Par || '=' || Val, ';') FROM Patients WHERE "
                      "IDx='GUID1' AND TimeStamp=44197.5 AND Flag=0"),
            "PatientID=2001;DateOfBirth=42744;Origin=EMR System");
  TPatientInfo read;
  ASSERT_EQ(FDatabase.GetPatientByID("2001", read), dbOK);
  EXPECT_EQ(read.DateOfBirth, 42744);
  EXPECT_EQ(read.FirstName, "Bo");
  EXPECT_EQ(read.LastName, "");
}

TEST_F(PatientQueriesTest, TreatmentsAreSavedRenamedAndListed) {
  TTreatmentInfo treatment;
  treatment.PatientIDx = "P1";
  treatment.TreatmentIDx = "T1";
  treatment.TreatmentName = "IVF 1";
  treatment.StartDate = 44197;
  treatment.Origin = "EMR System";
  ASSERT_EQ(FDatabase.SaveTreatment(treatment, 44197.75), dbOK);
  // Created takes the time passed to the call, 44197.75, while StartDate comes from the record.
  EXPECT_EQ(QueryText(PatientsFile(),
                      "SELECT group_concat(Par || '=' || Val, ';') FROM Treatments WHERE "
                      "IDx='P1' AND Treatment='IVF 1' AND Reserved=-1 AND TimeStamp=44197.75 "
                      "AND Flag=0"),
            "Created=44197.75;StartDate=44197;Origin=EMR System");

  std::string name;
  EXPECT_EQ(FDatabase.GetTreatmentName("P1", "T1", name), dbOK);
  EXPECT_EQ(name, "IVF 1");
  // The treatment key alone is not enough; the patient has to match as well.
  EXPECT_EQ(FDatabase.GetTreatmentName("P2", "T1", name), dbNoData);

  bool exists = false;
  EXPECT_EQ(FDatabase.TreatmentExists(treatment, exists), dbOK);
  EXPECT_TRUE(exists);

  treatment.TreatmentName = "IVF renamed";
  // The old name is passed along because the Treatments rows carry the treatment's name and not
  // its key. All three parameter rows have to change, or the treatment would split into two names.
  ASSERT_EQ(FDatabase.UpdateTreatmentName(treatment, "IVF 1"), dbOK);
  EXPECT_EQ(FDatabase.GetTreatmentName("P1", "T1", name), dbOK);
  EXPECT_EQ(name, "IVF renamed");
  EXPECT_EQ(Count("SELECT count(*) FROM Treatments WHERE Treatment='IVF renamed'"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM Treatments WHERE Treatment='IVF 1'"), 0);

  TTreatmentInfo unknown = treatment;
  unknown.TreatmentIDx = "T9";
  // A rename that matches no row still succeeds.
  EXPECT_EQ(FDatabase.UpdateTreatmentName(unknown, "nothing"), dbOK);

  // This treatment has a row in Treatments only, none in TreatmentID, and is listed all the same.
  // The three parameter rows of the renamed treatment give one name in the list, not three.
  Patients("INSERT INTO Treatments VALUES ('P1', 'Earlier', 'X', -1, '', 10, 0);");
  TTextList names;
  ASSERT_EQ(FDatabase.GetTreatments("P1", names), dbOK);
  EXPECT_EQ(names, (TTextList{"Earlier", "IVF renamed"}));
  names.clear();
  EXPECT_EQ(FDatabase.GetTreatments("P2", names), dbNoData);
  EXPECT_TRUE(names.empty());
  // The same treatment under another patient does not exist, and that answer also comes with dbOK.
  treatment.PatientIDx = "P2";
  EXPECT_EQ(FDatabase.TreatmentExists(treatment, exists), dbOK);
  EXPECT_FALSE(exists);
}

TEST_F(PatientQueriesTest, BarcodeJoinsThePatient) {
  Patients(
      "INSERT INTO IDTable VALUES ('P1', '1001', 'Anna Maria Svensson', 1, 0);"
      "INSERT INTO Barcodes VALUES ('B1', 'P1', 'IVF 1'), ('B2', 'P1', ''), ('B3', 'PX', 'x');");
  TBarcodeInfo barcode;
  // The treatment name comes from the barcode row's TreatmentID column, the patient's ID and name
  // from IDTable.
  ASSERT_EQ(FDatabase.GetBarcodeInfo("B1", barcode), dbOK);
  EXPECT_EQ(barcode.PatientIDx, "P1");
  EXPECT_EQ(barcode.PatientID, "1001");
  EXPECT_EQ(barcode.FirstName, "Anna Maria");
  EXPECT_EQ(barcode.LastName, "Svensson");
  EXPECT_EQ(barcode.TreatmentName, "IVF 1");
  // The record is used again, so the empty treatment has to replace the "IVF 1" left by B1.
  ASSERT_EQ(FDatabase.GetBarcodeInfo("B2", barcode), dbOK);
  EXPECT_EQ(barcode.TreatmentName, "");
  EXPECT_EQ(FDatabase.GetBarcodeInfo("B3", barcode), dbNoData);  // its patient is unknown
  EXPECT_EQ(FDatabase.GetBarcodeInfo("B9", barcode), dbNoData);
}

// A parameter row that fails must fail the whole write: nothing of it may stay behind.
TEST_F(PatientQueriesTest, FailingParameterRowRollsTheWholeWriteBack) {
  struct {
    const char* Label;
    const char* Trigger;
    const char* Logged;
  } cases[] = {
      {"patient",
       "CREATE TRIGGER refuse BEFORE INSERT ON Patients WHEN NEW.Par='Origin' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "SQLStep: Save Patient Parameters. SQL Error: 19 - refused"},
      {"treatment",
       "CREATE TRIGGER refuse BEFORE INSERT ON Treatments WHEN NEW.Par='StartDate' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "SQLStep: Save Treatment Parameters. SQL Error: 19 - refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    Patients(c.Trigger);
    // Drops the lines of the previous case, so the message found below belongs to this one.
    TLogCapture::Clear();
    TPatientInfo patient;
    patient.PatientIDx = "P1";
    patient.PatientID = "1001";
    TTreatmentInfo treatment;
    treatment.PatientIDx = "P1";
    treatment.TreatmentIDx = "T1";
    treatment.TreatmentName = "IVF";
    const TDBResult result = std::string(c.Label) == "patient"
                                 ? FDatabase.SavePatient(patient, 1)
                                 : FDatabase.SaveTreatment(treatment, 1);
    EXPECT_EQ(result, dbError);
    EXPECT_TRUE(TLogCapture::Contains(c.Logged));
    // One sum over the four tables that the two writes fill: it is 0 only if each of them is
    // empty.
    EXPECT_EQ(Count("SELECT (SELECT count(*) FROM IDTable) + (SELECT count(*) FROM Patients) + "
                    "(SELECT count(*) FROM Treatments) + (SELECT count(*) FROM TreatmentID)"),
              0);
    // The next case creates a trigger of the same name, and the final save must not meet one.
    Patients("DROP TRIGGER refuse;");
  }
  // The connection is usable again: no transaction was left open.
  TPatientInfo patient;
  patient.PatientIDx = "P1";
  EXPECT_EQ(FDatabase.SavePatient(patient, 1), dbOK);
}

TEST_F(PatientQueriesTest, WriteWhileAnotherProcessHoldsTheLockIsBusy) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(PatientsFile().c_str(), &other), SQLITE_OK);
  // Takes the write lock and holds it for longer than the 50 ms the database object waits.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  TPatientInfo patient;
  patient.PatientIDx = "P1";
  EXPECT_EQ(FDatabase.SavePatient(patient, 1), dbBusy);
  // The transaction changed nothing; ending it only releases the lock.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The busy write left no row behind, so the repeat below cannot produce a second one.
  EXPECT_EQ(Count("SELECT count(*) FROM IDTable"), 0);
  // The request frame repeats the request; the repeat must be able to begin a transaction.
  EXPECT_EQ(FDatabase.SavePatient(patient, 1), dbOK);
  EXPECT_EQ(Count("SELECT count(*) FROM IDTable"), 1);
}

TEST_F(PatientQueriesTest, MissingTableFailsOnlyItsQueries) {
  // The table goes after the installation was opened, so the failure shows in the query and not in
  // Initialize.
  Patients("DROP TABLE Barcodes;");
  TBarcodeInfo barcode;
  EXPECT_EQ(FDatabase.GetBarcodeInfo("B1", barcode), dbError);
  EXPECT_TRUE(TLogCapture::Contains("ERROR   : 101 : "));
  EXPECT_TRUE(TLogCapture::Contains("SQL Error: 1 - no such table: Barcodes"));
  TPatientList patients;
  // IDTable exists but is empty, so dbNoData is the normal answer here; an effect of the missing
  // table would show as dbError.
  EXPECT_EQ(FDatabase.GetPatients(patients), dbNoData);
}

}  // namespace

}  // namespace ovix
