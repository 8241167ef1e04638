#pragma once
// What each button of the demo window must send on its first click after start: method, path
// with query (in the order the window writes the parameters), and the body of the POST buttons.
// Written out by hand so that a test fails when the window's samples drift.

#include <string>
#include <vector>

namespace ovix {

namespace clienttest {

struct TButtonRequest {
  const char* Button;
  std::string Method;
  std::string Target;
  std::string Body;  // POST only
};

inline const std::string SampleEmbryo = "D2012.03.04_S0005_I006-2";
inline const std::string SamplePatient = "QX-B-6604182957_41877.3925160374";

// Every button but Login and Clear, in the order of the window's table.
inline std::vector<TButtonRequest> SampleRequests() {
  const std::string& E = SampleEmbryo;
  const std::string& P = SamplePatient;
  return {
      {"btnPostPatient", "POST", "/POST/PATIENT",
       R"({"PatientIDx":"7395","PatientID":"230785-7395","FirstName":"Mirel","LastName":"Varkon","DateOfBirth":"1979.09.23"})"},
      {"btnPostTreatment", "POST", "/POST/TREATMENT",
       R"({"PatientIDx":"7395","TreatmentIDx":"8462","TreatmentName":"First Treatment","StartDate":"2017.01.09"})"},
      {"btnPostOutcome", "POST", "/POST/OUTCOME",
       R"({"EmbryoID":")" + E +
           R"(","HCGTest":"Positive","GestationalSacs":1.0,"FetalHeartBeat":0.5,"LiveBornBabies":0.5,"Abortion":"No","TransferDate":"2017.01.23"})"},
      {"btnGetPatients", "GET", "/GET/PATIENTS", ""},
      {"btnGetOngoingPatients", "GET", "/GET/ONGOINGPATIENTS", ""},
      {"btnGetPatient", "GET", "/GET/PATIENT?patientID=7395-5186", ""},
      {"btnGetTreatments", "GET", "/GET/TREATMENT?patientIDx=" + P, ""},
      {"btnGetEmbryoIDs", "GET", "/GET/EMBRYOID?patientIDx=" + P + "&treatmentName=Timelapse", ""},
      {"btnGetFertilizationTime", "GET", "/GET/FERTILIZATIONTIME?embryoID=" + E, ""},
      {"btnGetEmbryoData", "GET",
       "/GET/EMBRYODATA?patientIDx=LMT-RV4417K92WQ_41311.8264409175&treatmentName=Algorithm", ""},
      {"btnGetEmbryoDetails", "GET", "/GET/EMBRYODETAILS?embryoID=" + E, ""},
      {"btnGetEmbryoFate", "GET", "/GET/EMBRYOFATE?embryoID=" + E, ""},
      {"btnGetAnnotations", "GET", "/GET/ANNOTATION?embryoID=" + E, ""},
      {"btnGetTransfers", "GET", "/GET/TRANSFERS?patientIDx=" + P, ""},
      {"btnGetTransferInfo", "GET", "/GET/TRANSFERINFO?transferDate=2017.01.09&patientIDx=" + P,
       ""},
      {"btnGetEvaluation", "GET", "/GET/EVALUATION?embryoID=" + E, ""},
      {"btnGetOxaScore", "GET", "/GET/OXASCORE?embryoID=D2012.03.04_S0131_I006-2", ""},
      {"btnGetAllOxaScores", "GET", "/GET/OXASCORE", ""},
      {"btnGetSystemInfo", "GET", "/GET/SYSTEMINFO", ""},
      {"btnLookupBarcode", "GET", "/GET/BARCODEINFO?barcode=200030000047551", ""},
      {"btnGetImageRuns", "GET", "/GET/IMAGERUNS?embryoID=" + E, ""},
      {"btnGetImageByTime", "GET",
       "/GET/IMAGE?embryoID=" + E +
           "&imageTime=11.1000003814697&maxDiff=10&focalPlane=-2&imageOverlay=true",
       ""},
      {"btnGetImageByRun", "GET",
       "/GET/IMAGE?embryoID=" + E + "&imageRun=1&focalPlane=-2&imageOverlay=true", ""},
      {"btnGetLastImage", "GET", "/GET/LASTIMAGE?embryoID=" + E + "&focalPlane=3&imageOverlay=true",
       ""},
      {"btnGetAllImages", "GET", "/GET/ALLIMAGES?embryoID=" + E + "&focalPlane=3&imageOverlay=true",
       ""},
      {"btnGetImageTime", "GET",
       "/GET/IMAGETIME?embryoID=" + E + "&imageTime=11.1000003814697&maxDiff=10", ""},
      {"btnGetLateImage", "GET",
       "/GET/IMAGE?embryoID=" + E + "&imageTime=150.25&maxDiff=10&focalPlane=0&imageOverlay=true",
       ""},
  };
}

}  // namespace clienttest

}  // namespace ovix
