/*
 * Stores and looks up patients and their treatments. The posts validate the body first and then
 * hold the write lock over the existence checks and the save. HandlePostTreatment chooses between
 * UpdateTreatment and AddTreatment, which take no lock themselves and rely on the one it holds.
 * The reads audit, query and answer without that lock; the two patient lists are sent as ready
 * JSON text, while a single patient and the treatment names go through a TJSON.
 */
#include "PatientRequests.h"

#include <mutex>

#include "Answers.h"
#include "ApiVocabulary.h"
#include "Clock.h"
#include "Database.h"
#include "JsonBody.h"
#include "RecordJson.h"
#include "RequestParams.h"
#include "Text.h"

namespace ovix {

namespace {

// Set as the origin of both patients and treatments posted here; it does not come from the body.
constexpr char kOrigin[] = "EMR System";

}  // namespace

// The body is read before the audit, so a member of the wrong kind throws EJSONMemberInvalid and
// "Posting patient" is not audited for it. What can be judged without the database is checked
// before the lock is taken, so a malformed post never waits for other writers.
TDBResult TPatientRequests::HandlePostPatient(const TJSON* ABody, const TParamList&,
                                              THTTPResponseInfo& AResponse) {
  if (ABody == nullptr) return SetAnswer(AResponse, dbError, 400, "JSON content is invalid");
  TPatientInfo patient;
  patient.PatientIDx = JSONText(*ABody, ApiKey::PatientIDx);
  patient.PatientID = JSONText(*ABody, ApiKey::PatientID);
  patient.FirstName = JSONText(*ABody, ApiKey::FirstName);
  patient.LastName = JSONText(*ABody, ApiKey::LastName);
  const std::string dateOfBirth = JSONText(*ABody, ApiKey::DateOfBirth);
  patient.Origin = kOrigin;

  Audit(acPatients, "Posting patient");

  // Every absent member is named in one answer. The date is tested as text, because once parsed it
  // could no longer be told whether it was absent or unreadable.
  const std::string missing =
      MissingMembersMessage({{ApiKey::PatientIDx, patient.PatientIDx.empty()},
                             {ApiKey::PatientID, patient.PatientID.empty()},
                             {ApiKey::FirstName, patient.FirstName.empty()},
                             {ApiKey::LastName, patient.LastName.empty()},
                             {ApiKey::DateOfBirth, dateOfBirth.empty()}});
  if (!missing.empty()) return SetAnswer(AResponse, dbError, 400, missing);
  if (GetInputDate(dateOfBirth, AResponse, patient.DateOfBirth) != dbOK) return dbError;

  // The check and the write as one step: two identical posts arriving together must not both
  // add the patient.
  TOvixDatabase& db = Database();
  // Held until the method returns, which includes the save in the last statement. Releasing it
  // after the check would let a second post pass the same check.
  std::lock_guard hold(FContext.WriteLock());
  bool exists = false;
  // The whole patient is handed over, not just the key as in AddTreatment, so the patient ID can
  // produce a match as well.
  TDBResult result = db.PatientExists(patient, exists);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result, "", "Error during patient lookup");
  if (exists) return SetAnswer(AResponse, dbError, 409, "Patient already found in database");
  TAuditedWrite write(FContext, AResponse, 201, "Patient added");
  // SavePatient runs as an argument, before Finish is entered, and Finish turns its result into
  // the 201 given above or the failure answer.
  return write.Finish(db.SavePatient(patient, NowLocal(), write.BeforeCommit()),
                      "Error while posting patient");
}

TDBResult TPatientRequests::HandleGetPatient(const TJSON*, const TParamList& AParams,
                                             THTTPResponseInfo& AResponse) {
  Audit(acPatients, "Getting patient");
  // The count must be exactly one; an additional parameter is refused with the same text as a
  // missing one.
  if (AParams.size() != 1)
    return SetAnswer(AResponse, dbError, 400, "Missing parameter: Expected ('PatientID')");
  const std::string patientID = ParamValue(AParams, ApiParam::PatientID);
  if (patientID.empty()) return SetAnswer(AResponse, dbError, 400, "PatientID is not specified");

  TPatientInfo patient;
  // This route searches by PatientID, while HandleGetTreatment takes PatientIDx. The two are
  // separate members of a patient and cannot be exchanged.
  const TDBResult result = Database().GetPatientByID(patientID, patient);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No information found for PatientID: " + ShownInput(patientID),
                              "Error during patient lookup");
  return SetJSONAnswer(AResponse, PatientToJSON(patient));
}

TDBResult TPatientRequests::HandleGetPatients(const TJSON*, const TParamList&,
                                              THTTPResponseInfo& AResponse) {
  Audit(acPatients, "Getting patients");
  TPatientList patients;
  const TDBResult result = Database().GetPatients(patients);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result, "No patients found",
                              "Error during patient lookup");
  // The text is written straight from the list, without a TJSON for each patient, which matters
  // because this answer grows with the number of patients.
  return SetJSONTextAnswer(AResponse, PatientsJSONText(patients));
}

TDBResult TPatientRequests::HandleGetOngoingPatients(const TJSON*, const TParamList&,
                                                     THTTPResponseInfo& AResponse) {
  Audit(acPatients, "Getting ongoing patients");
  TOvixDatabase& db = Database();
  TTextList slides;
  TDBResult result = db.GetOngoingSlides(slides);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result, "No ongoing slides found",
                              "Error during ongoing slides lookup");
  // One entry per slide, so a patient with two ongoing slides is listed twice; a slide without a
  // patient ends the request, no partial list is sent.
  TPatientList patients;
  for (const std::string& slideID : slides) {
    // A new object for each slide, so no field of the previous patient can remain in it, and
    // moving it into the list below is harmless.
    TPatientInfo patient;
    // One lookup per slide: five ongoing slides take six database calls, counting the one for the
    // slide list.
    result = db.GetPatientBySlideID(slideID, patient);
    if (result != dbOK)
      return SetDBFailureAnswer(AResponse, result, "No patient found",
                                "Error during patient lookup");
    patients.push_back(std::move(patient));
  }
  return SetJSONTextAnswer(AResponse, PatientsJSONText(patients));
}

TDBResult TPatientRequests::HandlePostTreatment(const TJSON* ABody, const TParamList&,
                                                THTTPResponseInfo& AResponse) {
  if (ABody == nullptr) return SetAnswer(AResponse, dbError, 400, "JSON content is invalid");
  TTreatmentInfo treatment;
  treatment.PatientIDx = JSONText(*ABody, ApiKey::PatientIDx);
  treatment.TreatmentIDx = JSONText(*ABody, ApiKey::TreatmentIDx);
  treatment.TreatmentName = JSONText(*ABody, ApiKey::TreatmentName);
  const std::string startDate = JSONText(*ABody, ApiKey::StartDate);
  treatment.Origin = kOrigin;

  // Comes before the checks, so a refused post is audited too, possibly with an empty name.
  Audit(acTreatments, "Posting treatment: " + ShownInput(treatment.TreatmentName));

  const std::string missing =
      MissingMembersMessage({{ApiKey::PatientIDx, treatment.PatientIDx.empty()},
                             {ApiKey::TreatmentIDx, treatment.TreatmentIDx.empty()},
                             {ApiKey::TreatmentName, treatment.TreatmentName.empty()},
                             {ApiKey::StartDate, startDate.empty()}});
  if (!missing.empty()) return SetAnswer(AResponse, dbError, 400, missing);
  if (GetInputDate(startDate, AResponse, treatment.StartDate) != dbOK) return dbError;

  // Every check and the write as one step, as for patients.
  TOvixDatabase& db = Database();
  std::lock_guard hold(FContext.WriteLock());
  std::string oldName;
  // The stored name decides the route. If T1 of a patient is stored as "Cycle 1", posting T1 as
  // "Cycle 2" renames it, while posting an identifier the patient does not have yet goes to
  // AddTreatment.
  const TDBResult result =
      db.GetTreatmentName(treatment.PatientIDx, treatment.TreatmentIDx, oldName);
  // dbNoData only means that there is nothing to rename, so it must not end the request; any other
  // failure does, before something is written.
  if (result != dbOK && result != dbNoData)
    return SetDBFailureAnswer(AResponse, result, "", "Error during treatment lookup");
  // A treatment found with an empty name is not renamed but goes to AddTreatment, whose own
  // existence check then decides.
  if (result == dbOK && !oldName.empty()) return UpdateTreatment(treatment, oldName, AResponse);
  return AddTreatment(treatment, AResponse);
}

// Renames the treatment that has this clinic identifier; the posted start date is not stored.
TDBResult TPatientRequests::UpdateTreatment(const TTreatmentInfo& ATreatment,
                                            const std::string& AOldName,
                                            THTTPResponseInfo& AResponse) {
  TOvixDatabase& db = Database();
  // An unchanged name skips the check, which could otherwise find this very treatment and refuse
  // it. Posting the same treatment twice is therefore answered 201 "Treatment updated" and not
  // 409.
  if (ATreatment.TreatmentName != AOldName) {
    // Renaming onto a name another treatment of the patient already has would merge the two
    // treatments' rows for good.
    bool exists = false;
    const TDBResult result = db.TreatmentExists(ATreatment, exists);
    if (result != dbOK)
      return SetDBFailureAnswer(AResponse, result, "", "Error during treatment lookup");
    if (exists) return SetAnswer(AResponse, dbError, 409, "Treatment already found in database");
  }
  TAuditedWrite write(FContext, AResponse, 201, "Treatment updated");
  // The old name goes along with the new one, so it must be the name read under the lock that is
  // still held.
  return write.Finish(db.UpdateTreatmentName(ATreatment, AOldName, write.BeforeCommit()),
                      "Error while updating treatment");
}

TDBResult TPatientRequests::AddTreatment(const TTreatmentInfo& ATreatment,
                                         THTTPResponseInfo& AResponse) {
  TOvixDatabase& db = Database();
  bool exists = false;
  // This also guards against a new identifier that arrives with a name the patient already uses.
  // It comes before the patient check, so a duplicate is answered 409 without asking for the
  // patient.
  TDBResult result = db.TreatmentExists(ATreatment, exists);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result, "", "Error during treatment lookup");
  if (exists) return SetAnswer(AResponse, dbError, 409, "Treatment already found in database");

  // Only the key is given: an empty patient ID matches no patient.
  TPatientInfo patient;
  patient.PatientIDx = ATreatment.PatientIDx;
  bool patientExists = false;
  // A treatment is stored only for a patient already in the database; posting one does not create
  // the patient.
  result = db.PatientExists(patient, patientExists);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result, "", "Error during patient lookup");
  if (!patientExists) return SetAnswer(AResponse, dbError, 400, "Patient is not found in database");

  TAuditedWrite write(FContext, AResponse, 201, "Treatment added");
  return write.Finish(db.SaveTreatment(ATreatment, NowLocal(), write.BeforeCommit()),
                      "Error while posting treatment");
}

TDBResult TPatientRequests::HandleGetTreatment(const TJSON*, const TParamList& AParams,
                                               THTTPResponseInfo& AResponse) {
  Audit(acTreatments, "Getting treatment");
  std::string patientIDx;
  // On failure the answer is already in AResponse. The patient's existence is not checked
  // separately here, so the answer below does not tell an unknown patient from one without
  // treatments.
  if (GetPatientIDxParam(AParams, AResponse, patientIDx) != dbOK) return dbError;
  TTextList treatments;
  const TDBResult result = Database().GetTreatments(patientIDx, treatments);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No treatments found for PatientIDx: " + ShownInput(patientIDx),
                              "Error during treatment lookup");
  // A default TJSON is null and becomes an object with the first member assigned by key; the list
  // of names converts to a JSON array of strings.
  TJSON answer;
  answer[ApiKey::TreatmentList] = treatments;
  return SetJSONAnswer(AResponse, answer);
}

}  // namespace ovix
