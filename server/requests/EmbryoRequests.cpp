/*
 * Answers the read requests about embryos: their IDs, fertilization time, annotations, evaluation,
 * fate, details, a combined data list, and OxaScore. A handler first writes its audit entry, then
 * reads its parameters, lets a builder query the database and write JSON text, and sends that text
 * only after the builder returned dbOK. The same builders serve the single routes and the combined
 * one, which nests their output. Result codes travel back unchanged to the request frame, where
 * dbBusy makes the whole handler run again from its start, so no handler keeps partial results
 * between attempts.
 */
#include "EmbryoRequests.h"

#include "Answers.h"
#include "ApiVocabulary.h"
#include "Database.h"
#include "JsonText.h"
#include "RecordJson.h"
#include "RequestParams.h"
#include "Text.h"

// The builders answer their own failures (the status and text are set before they return), so a
// handler only passes a failed result on. They run one database call each; nothing here holds
// a lock across calls.

namespace ovix {

// ---- Builders ----

TDBResult TEmbryoRequests::CollectEmbryoIDs(const std::string& APatientIDx,
                                            const std::string& ATreatmentName,
                                            TEmbryoIDList& AEmbryos, THTTPResponseInfo& AResponse) {
  // Shown in the answers only.
  const std::string key = ShownInput(APatientIDx) + "/" + ShownInput(ATreatmentName);
  TTextList slides;
  // Two different cases end in 204 here: no slide is registered for the pair, answered right
  // below, or slides exist but none has an active well, answered after the loop. The texts differ
  // so that a client can tell them apart.
  TDBResult result = Database().GetSlideIDs(APatientIDx, ATreatmentName, slides);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No registered dishes found for PatientIDx/TreatmentName: " + key,
                              "Error during EmbryoID lookup");
  // Collected in a local list and handed over only at the end, so AEmbryos stays as the caller
  // passed it when a later slide fails.
  TEmbryoIDList embryos;
  for (const std::string& slideID : slides) {
    TIntList wells;
    result = Database().GetActiveWells(slideID, wells);
    if (result == dbNoData) continue;  // a slide without embryos adds nothing
    // The no-data text is empty because dbNoData has already moved on to the next slide; only busy
    // (503) and other failures (500) get here.
    if (result != dbOK)
      return SetDBFailureAnswer(AResponse, result, "", "Error during EmbryoID lookup");
    // One entry per active well, in the order the database gave slides and wells. A slide with
    // wells 2 and 5 followed by a slide without any gives two entries, both with the first slide's
    // ID.
    for (const int well : wells) embryos.emplace_back(MakeEmbryoID(slideID, well), slideID, well);
  }
  if (embryos.empty())
    return SetAnswer(AResponse, dbNoData, 204,
                     "No EmbryIDs found for PatientIDx/TreatmentName: " + key);
  AEmbryos = std::move(embryos);
  return dbOK;
}

TDBResult TEmbryoRequests::BuildEmbryoIDList(const std::string& APatientIDx,
                                             const std::string& ATreatmentName, TJSONText& AObject,
                                             THTTPResponseInfo& AResponse) {
  TEmbryoIDList embryos;
  // Runs before the object is opened, so a failure leaves AObject without a half-written list.
  const TDBResult result = CollectEmbryoIDs(APatientIDx, ATreatmentName, embryos, AResponse);
  if (result != dbOK) return result;
  AObject.BeginObject().Key(ApiKey::EmbryoIDList).BeginArray();
  for (const TEmbryoIDData& embryo : embryos) AObject.Text(embryo.EmbryoID);
  AObject.EndArray().EndObject();
  return dbOK;
}

TDBResult TEmbryoRequests::BuildFertilizationTime(const TEmbryoIDData& AEmbryo, TJSONText& AObject,
                                                  THTTPResponseInfo& AResponse) {
  TDateTime fertilization = 0;
  // Looked up by slide alone: the well number plays no part, so all embryos of one slide get the
  // same time.
  const TDBResult result = Database().GetFertilizationTime(AEmbryo.SlideID, fertilization);
  if (result != dbOK)
    return SetDBFailureAnswer(
        AResponse, result,
        "No fertilization time found for EmbryoID: " + ShownInput(AEmbryo.EmbryoID),
        "Error during fertilization time lookup");
  AObject.BeginObject()
      .Key(ApiKey::FertilizationTime)
      .Text(FormatDateTimeDots(fertilization))
      .EndObject();
  return dbOK;
}

// Needs two lookups in a row. The fertilization time comes first because each annotation's Time is
// counted from it; without one the result is dbNoData, even if the embryo has annotations. AArray
// is written only after both succeeded, so on any failure it is still untouched.
TDBResult TEmbryoRequests::BuildAnnotationArray(const TEmbryoIDData& AEmbryo,
                                                const std::string& AAnnotationName,
                                                TJSONText& AArray, THTTPResponseInfo& AResponse) {
  TOvixDatabase& db = Database();
  TDateTime fertilization = 0;
  TDBResult result = db.GetFertilizationTime(AEmbryo.SlideID, fertilization);
  if (result != dbOK)
    return SetDBFailureAnswer(
        AResponse, result,
        "No fertilization time found for EmbryoID: " + ShownInput(AEmbryo.EmbryoID),
        "Error during fertilization time lookup");
  TAnnotationList annotations;
  result = db.GetAnnotations(AEmbryo.SlideID, AEmbryo.WellNumber, AAnnotationName, annotations);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No annotations found for EmbryoID: " + ShownInput(AEmbryo.EmbryoID),
                              "Error during annotation lookup");
  AArray.BeginArray();
  for (const TAnnotation& annotation : annotations) {
    // The moment is given twice: Time as a number relative to fertilization, Timestamp as the
    // stored date and time.
    AArray.BeginObject()
        .TextMember(ApiKey::Name, annotation.Name)
        .Key(ApiKey::Time)
        .Number(HoursSinceFertilization(fertilization, annotation.Timestamp))
        .TextMember(ApiKey::Value, annotation.Value)
        .Key(ApiKey::Timestamp)
        .Text(FormatDateTimeDots(annotation.Timestamp))
        .EndObject();
  }
  AArray.EndArray();
  return dbOK;
}

TDBResult TEmbryoRequests::BuildAnnotationList(const TEmbryoIDData& AEmbryo,
                                               const std::string& AAnnotationName,
                                               TJSONText& AObject, THTTPResponseInfo& AResponse) {
  // The array is built apart and then set under its key. HandleGetEmbryoData calls
  // BuildAnnotationArray directly instead, because it writes the AnnotationList key itself and
  // would otherwise nest one object too many.
  TJSONText array;
  const TDBResult result = BuildAnnotationArray(AEmbryo, AAnnotationName, array, AResponse);
  if (result != dbOK) return result;
  AObject.BeginObject().Key(ApiKey::AnnotationList).Value(array).EndObject();
  return dbOK;
}

TDBResult TEmbryoRequests::BuildEvaluation(const TEmbryoIDData& AEmbryo, TJSONText& AObject,
                                           THTTPResponseInfo& AResponse) {
  TEvaluation evaluation;
  const TDBResult result =
      Database().GetEvaluation(AEmbryo.SlideID, AEmbryo.WellNumber, evaluation);
  if (result != dbOK)
    return SetDBFailureAnswer(
        AResponse, result,
        "No saved evaluation found for EmbryoID: " + ShownInput(AEmbryo.EmbryoID),
        "Error during evaluation lookup");
  AObject.BeginObject()
      .TextMember(ApiKey::Model, evaluation.Model)
      .TextMember(ApiKey::Evaluation, evaluation.Evaluation)
      .TextMember(ApiKey::User, evaluation.User)
      // Written even for a missing date (as 1899.12.30): clients expect the key to be there.
      .Key(ApiKey::EvaluationDate)
      .Text(FormatDateDots(evaluation.EvaluationDate))
      .EndObject();
  return dbOK;
}

TDBResult TEmbryoRequests::BuildEmbryoFate(const TEmbryoIDData& AEmbryo, TJSONText& AObject,
                                           THTTPResponseInfo& AResponse) {
  // The database holds the fate as a number; clients get the text that EmbryoFateText makes of it,
  // here and in the details.
  int fate = 0;
  const TDBResult result = Database().GetEmbryoFate(AEmbryo.SlideID, AEmbryo.WellNumber, fate);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No embryo fate found for EmbryoID: " + ShownInput(AEmbryo.EmbryoID),
                              "Error during embryo fate lookup");
  AObject.BeginObject().Key(ApiKey::EmbryoFate).Text(EmbryoFateText(fate)).EndObject();
  return dbOK;
}

// WellNumber is taken from the embryo ID of the request, the other members from the database
// record. The fertilization time is the one in that record, so this builder does not need
// GetFertilizationTime.
TDBResult TEmbryoRequests::BuildEmbryoDetails(const TEmbryoIDData& AEmbryo, TJSONText& AObject,
                                              THTTPResponseInfo& AResponse) {
  TEmbryoDetails details;
  const TDBResult result =
      Database().GetEmbryoDetails(AEmbryo.SlideID, AEmbryo.WellNumber, details);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No details found for EmbryoID: " + ShownInput(AEmbryo.EmbryoID),
                              "Error during embryo details lookup");
  AObject.BeginObject()
      .Key(ApiKey::InstrumentNumber)
      .Number(details.InstrumentNumber)
      .Key(ApiKey::Position)
      .Number(details.Position)
      .Key(ApiKey::WellNumber)
      .Number(AEmbryo.WellNumber)
      .Key(ApiKey::FertilizationTime)
      .Text(FormatDateTimeDots(details.FertilizationTime))
      .TextMember(ApiKey::FertilizationMethod, details.FertilizationMethod)
      .Key(ApiKey::EmbryoFate)
      .Text(EmbryoFateText(details.EmbryoFate))
      .TextMember(ApiKey::Description, details.Description)
      .TextMember(ApiKey::EmbryoDescriptionID, details.EmbryoDescriptionID)
      .EndObject();
  return dbOK;
}

// ---- Handlers ----

TDBResult TEmbryoRequests::HandleGetEmbryoID(const TJSON*, const TParamList& AParams,
                                             THTTPResponseInfo& AResponse) {
  Audit(acEmbryos, "Getting embryo IDs");
  std::string patientIDx, treatmentName;
  // The parameter helper gets the response to fill, so the handler adds no answer of its own.
  // Returning dbError stops the frame from retrying and makes it log the request as failed.
  if (GetPatientAndTreatmentParams(AParams, AResponse, patientIDx, treatmentName) != dbOK)
    return dbError;
  TJSONText answer;
  const TDBResult result = BuildEmbryoIDList(patientIDx, treatmentName, answer, AResponse);
  // The status is already set by the builder. The result still matters to the frame: dbBusy runs
  // the request again, dbError is logged with details, dbNoData ends without a log line.
  if (result != dbOK) return result;
  return SetJSONTextAnswer(AResponse, answer.Take());
}

// The shared path of the routes that need nothing but an embryo ID. ABuild is a pointer to one of
// the builders above and is called on this same object, so it works with the context of the
// current attempt.
TDBResult TEmbryoRequests::AnswerForEmbryo(const TParamList& AParams, THTTPResponseInfo& AResponse,
                                           TEmbryoBuilder ABuild) {
  TEmbryoIDData embryo;
  if (GetEmbryoIDParam(AParams, AResponse, embryo) != dbOK) return dbError;
  TJSONText answer;
  const TDBResult result = (this->*ABuild)(embryo, answer, AResponse);
  if (result != dbOK) return result;
  return SetJSONTextAnswer(AResponse, answer.Take());
}

TDBResult TEmbryoRequests::HandleGetFertilizationTime(const TJSON*, const TParamList& AParams,
                                                      THTTPResponseInfo& AResponse) {
  Audit(acFertilizationTime, "Getting fertilization time");
  return AnswerForEmbryo(AParams, AResponse, &TEmbryoRequests::BuildFertilizationTime);
}

TDBResult TEmbryoRequests::HandleGetAnnotation(const TJSON*, const TParamList& AParams,
                                               THTTPResponseInfo& AResponse) {
  Audit(acAnnotations, "Getting annotations");
  // Does not go through AnswerForEmbryo, since the builder takes the annotation name as an extra
  // argument.
  TEmbryoIDData embryo;
  if (GetEmbryoIDParam(AParams, AResponse, embryo) != dbOK) return dbError;
  const std::string name = ParamValue(AParams, ApiParam::AnnotationName);
  TJSONText answer;
  const TDBResult result = BuildAnnotationList(embryo, name, answer, AResponse);
  if (result != dbOK) return result;
  return SetJSONTextAnswer(AResponse, answer.Take());
}

TDBResult TEmbryoRequests::HandleGetEvaluation(const TJSON*, const TParamList& AParams,
                                               THTTPResponseInfo& AResponse) {
  Audit(acEvaluations, "Getting evaluation");
  return AnswerForEmbryo(AParams, AResponse, &TEmbryoRequests::BuildEvaluation);
}

TDBResult TEmbryoRequests::HandleGetEmbryoFate(const TJSON*, const TParamList& AParams,
                                               THTTPResponseInfo& AResponse) {
  Audit(acFatesAndOutcomes, "Getting embryo fate");
  return AnswerForEmbryo(AParams, AResponse, &TEmbryoRequests::BuildEmbryoFate);
}

TDBResult TEmbryoRequests::HandleGetEmbryoDetails(const TJSON*, const TParamList& AParams,
                                                  THTTPResponseInfo& AResponse) {
  Audit(acEmbryos, "Getting embryo details");
  return AnswerForEmbryo(AParams, AResponse, &TEmbryoRequests::BuildEmbryoDetails);
}

TDBResult TEmbryoRequests::HandleGetEmbryoData(const TJSON*, const TParamList& AParams,
                                               THTTPResponseInfo& AResponse) {
  Audit(acEmbryos, "Getting embryo data");
  std::string patientIDx, treatmentName;
  if (GetPatientAndTreatmentParams(AParams, AResponse, patientIDx, treatmentName) != dbOK)
    return dbError;
  TEmbryoIDList embryos;
  // Each embryo found here costs up to four more database calls below: one for details, two for
  // annotations, one for the evaluation. Five embryos can thus mean twenty calls, and a busy
  // answer from any of them repeats the request from the beginning.
  TDBResult result = CollectEmbryoIDs(patientIDx, treatmentName, embryos, AResponse);
  if (result != dbOK) return result;

  // Local until the last line, so the early returns in the loop drop the unfinished text and leave
  // the answer set by the failing builder.
  TJSONText answer;
  answer.BeginObject().Key(ApiKey::EmbryoDataList).BeginArray();
  for (const TEmbryoIDData& embryo : embryos) {
    // Details are required of every embryo: one without them ends the whole request with its
    // answer, even when others were complete. Annotations and evaluation may be missing.
    TJSONText details;
    result = BuildEmbryoDetails(embryo, details, AResponse);
    if (result != dbOK) return result;
    TJSONText annotations;
    // The empty name stands where the annotation route passes its parameter. A missing
    // fertilization time also comes back as dbNoData, so it too only leaves out the annotations.
    result = BuildAnnotationArray(embryo, "", annotations, AResponse);
    if (result != dbOK && result != dbNoData) return result;
    // Must be kept before result is overwritten by the evaluation lookup.
    const bool hasAnnotations = result == dbOK;
    TJSONText evaluation;
    result = BuildEvaluation(embryo, evaluation, AResponse);
    if (result != dbOK && result != dbNoData) return result;
    const bool hasEvaluation = result == dbOK;

    answer.BeginObject()
        .TextMember(ApiKey::EmbryoID, embryo.EmbryoID)
        .Key(ApiKey::EmbryoDetails)
        .Value(details);
    // After dbNoData the builder has written nothing, so there is no value to put behind the key;
    // the key is left out rather than given an empty array.
    if (hasAnnotations) answer.Key(ApiKey::AnnotationList).Value(annotations);
    if (hasEvaluation) answer.Key(ApiKey::Evaluation).Value(evaluation);
    answer.EndObject();
  }
  answer.EndArray().EndObject();
  // Replaces a 204 that a lookup without data set on the way.
  return SetJSONTextAnswer(AResponse, answer.Take());
}

TDBResult TEmbryoRequests::HandleGetOxaScore(const TJSON*, const TParamList& AParams,
                                             THTTPResponseInfo& AResponse) {
  Audit(acEvaluations, "Getting OxaScore");
  TOxaScoreList scores;
  // Any parameter at all selects the single-embryo branch, whatever its name; only a request with
  // no parameters lists all scores.
  if (!AParams.empty()) {
    TEmbryoIDData embryo;
    if (GetEmbryoIDParam(AParams, AResponse, embryo) != dbOK) return dbError;
    TOxaScore score;
    const TDBResult result = Database().GetOxaScore(embryo.SlideID, embryo.WellNumber, score);
    if (result != dbOK)
      return SetDBFailureAnswer(AResponse, result,
                                "No OxaScore found for EmbryoID: " + ShownInput(embryo.EmbryoID),
                                "Error during OxaScore lookup");
    // The one score goes into the same list the other branch fills, so both are turned into JSON
    // by the same call.
    scores.push_back(std::move(score));
  } else {
    const TDBResult result = Database().GetOxaScores(scores);
    if (result != dbOK)
      return SetDBFailureAnswer(AResponse, result, "No OxaScore values found",
                                "Error during OxaScore lookup");
  }
  return SetJSONAnswer(AResponse, OxaScoresToJSON(scores));
}

}  // namespace ovix
