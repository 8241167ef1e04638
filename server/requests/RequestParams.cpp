/*
 * Checks the parameters and date texts of a request before a handler uses them. The number of
 * parameters is tested first, then the values, and the first test that fails decides the answer.
 * Output arguments may be used only after dbOK, since some are assigned before the test that
 * refuses them.
 */
#include "RequestParams.h"

#include "Answers.h"
#include "ApiVocabulary.h"
#include "SlideId.h"
#include "Text.h"

namespace ovix {

TDBResult GetPatientIDxParam(const TParamList& AParams, THTTPResponseInfo& AResponse,
                             std::string& APatientIDx) {
  if (AParams.size() != 1)
    return SetAnswer(AResponse, dbError, 400, "Missing parameter: Expected ('PatientIDx')");
  APatientIDx = ParamValue(AParams, ApiParam::PatientIDx);
  if (APatientIDx.empty()) return SetAnswer(AResponse, dbError, 400, "PatientIDx is not specified");
  return dbOK;
}

TDBResult GetPatientAndTreatmentParams(const TParamList& AParams, THTTPResponseInfo& AResponse,
                                       std::string& APatientIDx, std::string& ATreatmentName) {
  // The count alone does not prove that both names are there: patientIDx given twice passes this
  // line, but TreatmentName is then empty and is reported as missing below.
  if (AParams.size() != 2)
    return SetAnswer(AResponse, dbError, 400,
                     "Missing parameter: Expected ('PatientIDx', 'TreatmentName')");
  APatientIDx = ParamValue(AParams, ApiParam::PatientIDx);
  ATreatmentName = ParamValue(AParams, ApiParam::TreatmentName);
  const std::string missing = MissingMembersMessage(
      {{"PatientIDx", APatientIDx.empty()}, {"TreatmentName", ATreatmentName.empty()}});
  if (!missing.empty()) return SetAnswer(AResponse, dbError, 400, missing);
  return dbOK;
}

TDBResult GetEmbryoIDParam(const TParamList& AParams, THTTPResponseInfo& AResponse,
                           TEmbryoIDData& AEmbryo) {
  if (AParams.empty())
    return SetAnswer(AResponse, dbError, 400, "Missing parameter: Expected ('EmbryoID')");
  const std::string text = ParamValue(AParams, ApiParam::EmbryoID);
  if (text.empty()) return SetAnswer(AResponse, dbError, 400, "EmbryoID is not specified");
  std::string slideID;
  int well = -1;
  if (!ParseEmbryoID(text, slideID, well))
    return SetAnswer(AResponse, dbError, 400, "EmbryoID is invalid: " + ShownInput(text));
  // Assigned only after the text was parsed, so a refused identifier leaves the caller's AEmbryo
  // as it was.
  AEmbryo = TEmbryoIDData(text, slideID, well);
  return dbOK;
}

TDBResult GetInputDate(const std::string& AText, THTTPResponseInfo& AResponse, TDateTime& ADate) {
  if (!TryParseInputDate(AText, ADate))
    return SetAnswer(AResponse, dbError, 400, ShownInput(AText) + " is not a valid date");
  return dbOK;
}

}  // namespace ovix
