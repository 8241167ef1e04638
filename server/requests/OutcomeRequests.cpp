/*
 * Checks requests about outcomes, barcodes, the system and transfers, asks the database and builds
 * the JSON answers. The four reads audit the call first, then look up and answer. The post reads
 * its whole body, audits, validates every value and only then takes the write lock, under which it
 * confirms the well and saves. Both transfer routes pass through CheckPatientExists before their
 * own lookup. A step that fails fills the response and the handler returns at once, so no later
 * step overwrites that answer.
 */
#include "OutcomeRequests.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "Answers.h"
#include "ApiVocabulary.h"
#include "Clock.h"
#include "Database.h"
#include "JsonBody.h"
#include "RecordJson.h"
#include "RequestParams.h"
#include "Rounding.h"
#include "SlideId.h"
#include "Text.h"

namespace ovix {

namespace {

// Stored as the origin of each outcome posted here. The server sets it itself; it is not read from
// the body.
constexpr char kOrigin[] = "EMR System";

// The largest count kept exactly: a single holds every whole number up to 2^24, and the answer's
// integer gives back what the single holds. Beyond it a count would be read back as another
// number, so it is refused.
constexpr double kCountLimit = 16777216;

// Body numbers are kept as single-precision counts. A value beyond that range (refused before
// anything is stored) keeps its sign and becomes the largest count instead of overflowing the
// conversion; NaN (absent) stays NaN.
float ToSingle(double AValue) {
  // The bounds are compared as doubles, before the cast, because converting a double outside the
  // range of float is undefined behaviour. 1e300 becomes about 3.4e38 and -1e300 its negative; the
  // two infinities take the same branches.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(AValue)) return std::numeric_limits<float>::quiet_NaN();
  if (AValue > kMax) return std::numeric_limits<float>::max();
  if (AValue < -kMax) return -std::numeric_limits<float>::max();
  // Within the range the cast may still round: 16777217 becomes 16777216. A test of the single
  // could not notice that, so HandlePostOutcome compares the double with kCountLimit.
  return static_cast<float>(AValue);
}

// The match is exact and case-sensitive: "positive" is not "Positive". AValue must stay a
// std::string, since comparing two char pointers with == would compare addresses instead of text.
bool IsOneOf(const std::string& AValue, std::initializer_list<const char*> AAccepted) {
  for (const char* accepted : AAccepted)
    if (AValue == accepted) return true;
  return false;
}

std::string DisplayName(TInstrumentType AType) {
  // A negative value would wrap to a huge unsigned index, so the single upper bound test covers
  // both ends of the range. The fallback needs a table with at least one entry.
  const std::size_t index = static_cast<std::size_t>(AType);
  // A type the table does not know is shown as its last entry, "Unknown".
  return std::string(index < InstrumentTypeDisplayNames.size() ? InstrumentTypeDisplayNames[index]
                                                               : InstrumentTypeDisplayNames.back());
}

}  // namespace

// Sent only with the key: an empty patient ID matches no patient, so the key alone decides.
TDBResult TOutcomeRequests::CheckPatientExists(const std::string& APatientIDx,
                                               THTTPResponseInfo& AResponse) {
  TPatientInfo patient;
  patient.PatientIDx = APatientIDx;
  bool exists = false;
  const TDBResult result = Database().PatientExists(patient, exists);
  // A failed lookup and an absent patient are kept apart: the first is answered as a database
  // failure, the second as a 400 that the client can correct.
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result, "", "Error during patient lookup");
  if (!exists) return SetAnswer(AResponse, dbError, 400, "Patient is not found in database");
  return dbOK;
}

// Members are read before anything is audited or reported as missing, so a member of the wrong
// kind throws EJSONMemberInvalid out of this method first. A body of only {"HCGTest": {}} is
// therefore refused for its HCGTest value, not for the six absent members.
TDBResult TOutcomeRequests::HandlePostOutcome(const TJSON* ABody, const TParamList&,
                                              THTTPResponseInfo& AResponse) {
  if (ABody == nullptr) return SetAnswer(AResponse, dbError, 400, "JSON content is invalid");
  const std::string embryoText = JSONText(*ABody, ApiKey::EmbryoID);
  TOutcomeInfo outcome;
  outcome.HCGTest = JSONText(*ABody, ApiKey::HCGTest);
  // Each key stays beside its value as read, because the limit check further down needs the number
  // before narrowing and the key for its message. With it 16777216 passes and 16777217 is refused.
  // Braced initialisers run from left to right, so of several wrong counts the first one listed is
  // the one that throws.
  const std::pair<const char*, double> counts[] = {
      {ApiKey::GestationalSacs, JSONFloat(*ABody, ApiKey::GestationalSacs)},
      {ApiKey::FetalHeartBeat, JSONFloat(*ABody, ApiKey::FetalHeartBeat)},
      {ApiKey::LiveBornBabies, JSONFloat(*ABody, ApiKey::LiveBornBabies)}};
  // The indexes follow the order of the array above. Reordering its rows without changing these
  // three lines would silently store one count as another.
  outcome.GestationalSacs = ToSingle(counts[0].second);
  outcome.FetalHeartBeat = ToSingle(counts[1].second);
  outcome.LiveBornBabies = ToSingle(counts[2].second);
  outcome.Abortion = JSONText(*ABody, ApiKey::Abortion);
  // Kept as text until the missing members are known, so an absent date is reported with them and
  // not as an unreadable date.
  const std::string transferDate = JSONText(*ABody, ApiKey::TransferDate);
  outcome.Origin = kOrigin;

  // Audited ahead of the checks below, so a post that they refuse leaves its entry too, even with
  // an empty embryo ID.
  Audit(acFatesAndOutcomes, "Posting outcome: " + ShownInput(embryoText));

  // All absent members are reported in one message. A count is missing only when it is NaN, so a
  // posted 0 is accepted, while null counts as absent for texts and numbers alike.
  const std::string missing =
      MissingMembersMessage({{ApiKey::EmbryoID, embryoText.empty()},
                             {ApiKey::HCGTest, outcome.HCGTest.empty()},
                             {ApiKey::GestationalSacs, std::isnan(outcome.GestationalSacs)},
                             {ApiKey::FetalHeartBeat, std::isnan(outcome.FetalHeartBeat)},
                             {ApiKey::LiveBornBabies, std::isnan(outcome.LiveBornBabies)},
                             {ApiKey::Abortion, outcome.Abortion.empty()},
                             {ApiKey::TransferDate, transferDate.empty()}});
  if (!missing.empty()) return SetAnswer(AResponse, dbError, 400, missing);

  std::string slideID;
  int well = -1;
  // Only the form is judged here, and slideID and well are filled for the lookup below. Whether
  // the embryo exists is asked later, under the lock, and that refusal carries the same text.
  if (!ParseEmbryoID(embryoText, slideID, well))
    return SetAnswer(AResponse, dbError, 400, "EmbryoID is invalid: " + ShownInput(embryoText));
  if (!IsOneOf(outcome.HCGTest, {"Positive", "Negative", "Unknown"}))
    return SetAnswer(AResponse, dbError, 400,
                     "'HCGTest' value is invalid: " + ShownInput(outcome.HCGTest) +
                         ". Accepted values are 'Positive', 'Negative', 'Unknown'");
  // Fractions and negative counts ("Unknown" when stored) stay what they always were.
  for (const auto& [key, value] : counts)
    if (!(std::fabs(value) <= kCountLimit))
      return SetAnswer(
          AResponse, dbError, 400,
          std::string("'") + key + "' value is invalid: " + ShownInput(JSONSentValue(*ABody, key)));
  if (!IsOneOf(outcome.Abortion, {"No", "Yes", "Unknown"}))
    return SetAnswer(AResponse, dbError, 400,
                     "'Abortion' value invalid: " + ShownInput(outcome.Abortion) +
                         ". Accepted values are 'No', 'Yes', 'Unknown'");
  // GetInputDate is relied on to fill the answer when it fails; this method only passes the
  // failure on.
  if (GetInputDate(transferDate, AResponse, outcome.TransferDate) != dbOK) return dbError;

  // A well identifier that merely looks right must not leave outcome rows of an embryo the
  // installation never had: the slide must be in the main database with this well among its
  // wells. Checked last, so that every answer about the values stays what it was.
  std::lock_guard hold(FContext.WriteLock());
  // The lock is held until the method returns, so no other writer that takes it can change the
  // wells between this lookup and the save.
  TIntList wells;
  TDBResult result = Database().GetActiveWells(slideID, wells);
  // dbNoData is let through on purpose: the search below then finds no such well, and an unknown
  // slide is answered as a client error instead of a database failure.
  if (result != dbOK && result != dbNoData)
    return SetDBFailureAnswer(AResponse, result, "", "Error during EmbryoID lookup");
  // For a slide with active wells 1, 2 and 5, an embryo ID naming well 3 is refused here.
  if (std::find(wells.begin(), wells.end(), well) == wells.end())
    return SetAnswer(AResponse, dbError, 400, "EmbryoID is invalid: " + ShownInput(embryoText));

  // Replaces every earlier outcome of the well, so a corrected outcome is posted again whole.
  TAuditedWrite write(FContext, AResponse, 201, "Outcome added");
  // The save runs first, as an argument, and is given the BeforeCommit hook. Finish then receives
  // its result and the text for a failure; the status and text for success went to the
  // constructor.
  return write.Finish(
      Database().SaveOutcome(slideID, well, outcome, NowLocal(), write.BeforeCommit()),
      "Error while posting outcome");
}

TDBResult TOutcomeRequests::HandleGetBarcodeInfo(const TJSON*, const TParamList& AParams,
                                                 THTTPResponseInfo& AResponse) {
  Audit(acBarcodes, "Getting barcode info");
  // Exactly one parameter is accepted, so two are refused with the same text as none.
  if (AParams.size() != 1)
    return SetAnswer(AResponse, dbError, 400, "Missing parameter: Expected ('Barcode')");
  const std::string barcode = ParamValue(AParams, ApiParam::Barcode);
  if (barcode.empty()) return SetAnswer(AResponse, dbError, 400, "Barcode is not specified");

  TBarcodeInfo info;
  const TDBResult result = Database().GetBarcodeInfo(barcode, info);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No information found for Barcode: " + ShownInput(barcode),
                              "Error during barcode lookup");
  // Starting from an object makes the answer {} and not null when every text is empty, because
  // AddJSONText leaves empty texts out. Clients may thus see fewer than five members.
  TJSON answer = TJSON::object();
  AddJSONText(answer, ApiKey::PatientIDx, info.PatientIDx);
  AddJSONText(answer, ApiKey::PatientID, info.PatientID);
  AddJSONText(answer, ApiKey::FirstName, info.FirstName);
  AddJSONText(answer, ApiKey::LastName, info.LastName);
  AddJSONText(answer, ApiKey::TreatmentName, info.TreatmentName);
  return SetJSONAnswer(AResponse, answer);
}

TDBResult TOutcomeRequests::HandleGetSystemInfo(const TJSON*, const TParamList&,
                                                THTTPResponseInfo& AResponse) {
  Audit(acSystemInfo, "Getting system info");
  TOvixDatabase& db = Database();
  TServerInfo info;
  TDBResult result = db.GetSystemInfo(info);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result, "No information found about the system",
                              "Error during system info lookup");
  TInstrumentList instruments;
  // Both lookups must succeed before any JSON is built, so a failure here discards the system info
  // already read and no partial answer is sent.
  result = db.GetInstruments(instruments);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result, "No information found about the instrument",
                              "Error during instrument info lookup");

  // Created as an array so that an installation without entries gives [] and not null.
  TJSON list = TJSON::array();
  for (const TInstrument& instrument : instruments) {
    TJSON entry = TJSON::object();
    entry[ApiKey::InstrumentNumber] = instrument.InstrumentNumber;
    entry[ApiKey::InstrumentType] = DisplayName(instrument.InstrumentType);
    // The version is left out when empty, whereas number and type are assigned directly and appear
    // in each entry.
    AddJSONText(entry, ApiKey::InstrumentVersion, instrument.InstrumentVersion);
    list.push_back(std::move(entry));
  }
  TJSON answer = TJSON::object();
  answer[ApiKey::GuidedAnnotationStatus] = info.GuidedAnnotation ? "Enabled" : "Disabled";
  answer[ApiKey::DatabaseVersion] = info.DatabaseVersion;
  answer[ApiKey::InstrumentList] = std::move(list);
  return SetJSONAnswer(AResponse, answer);
}

TDBResult TOutcomeRequests::HandleGetTransfers(const TJSON*, const TParamList& AParams,
                                               THTTPResponseInfo& AResponse) {
  Audit(acTransfers, "Getting transfers");
  std::string patientIDx;
  if (GetPatientIDxParam(AParams, AResponse, patientIDx) != dbOK) return dbError;
  // Asked before the dates, so an unknown patient is told apart from a known one without
  // transfers.
  TDBResult result = CheckPatientExists(patientIDx, AResponse);
  if (result != dbOK) return result;

  TDateTimeList dates;
  result = Database().GetTransferDates(patientIDx, dates);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No transfers found for patientIDx: " + ShownInput(patientIDx),
                              "Error during transfer lookup");
  TJSON list = TJSON::array();
  for (const TDateTime date : dates) list.push_back(FormatDateDots(date));
  TJSON answer = TJSON::object();
  answer[ApiKey::TransferList] = std::move(list);
  return SetJSONAnswer(AResponse, answer);
}

TDBResult TOutcomeRequests::HandleGetTransferInfo(const TJSON*, const TParamList& AParams,
                                                  THTTPResponseInfo& AResponse) {
  Audit(acTransfers, "Getting transfer info");
  if (AParams.size() != 2)
    return SetAnswer(AResponse, dbError, 400,
                     "Missing parameter: Expected ('TransferDate', 'PatientIDx')");
  const std::string dateText = ParamValue(AParams, ApiParam::TransferDate);
  const std::string patientIDx = ParamValue(AParams, ApiParam::PatientIDx);
  TDateTime date = 0;
  // A failed parse is not answered yet; date goes back to 0 and the two empty checks speak first.
  // With "abc" as date and an empty PatientIDx the answer is about PatientIDx. Refusing "abc"
  // afterwards depends on IsValidDate rejecting 0.
  if (!TryParseInputDate(dateText, date)) date = 0;
  if (dateText.empty()) return SetAnswer(AResponse, dbError, 400, "TransferDate is not specified");
  if (patientIDx.empty()) return SetAnswer(AResponse, dbError, 400, "PatientIDx is not specified");
  if (!IsValidDate(date))
    return SetAnswer(AResponse, dbError, 400, ShownInput(dateText) + " is not a valid date");
  TDBResult result = CheckPatientExists(patientIDx, AResponse);
  if (result != dbOK) return result;

  TTransferInfo info;
  result = Database().GetTransferInfo(patientIDx, date, info);
  if (result != dbOK)
    // The date and "and" meet without a blank: clients match this text as it always was.
    return SetDBFailureAnswer(AResponse, result,
                              "No transfers found for transfer date: " + FormatDateISO(date) +
                                  "and patientIDx: " + ShownInput(patientIDx),
                              "Error during transfer info lookup");
  // The list is assigned to the answer unconditionally, so without embryos the member is still
  // there, as [].
  TJSON ids = TJSON::array();
  for (const std::string& id : info.EmbryoIdList) ids.push_back(id);
  TJSON answer = TJSON::object();
  AddJSONText(answer, ApiKey::EmbryosFromOtherSources, info.EmbryosFromOtherSources);
  AddJSONText(answer, ApiKey::TransferComment, info.TransferComment);
  AddJSONText(answer, ApiKey::StimulationMedicationProtocol, info.StimulationMedicationProtocol);
  AddJSONText(answer, ApiKey::StimulationComment, info.StimulationComment);
  AddJSONText(answer, ApiKey::TransferMedia, info.TransferMedia);
  AddJSONText(answer, ApiKey::TransferMediaComment, info.TransferMediaComment);
  AddJSONText(answer, ApiKey::HCGTest, info.HCGTest);
  // The counts are assigned directly and so appear even when 0, unlike the texts around them.
  answer[ApiKey::GestationalSacs] = RoundHalfAway(info.GestationalSacs);
  answer[ApiKey::FetalHeartBeat] = RoundHalfAway(info.FetalHeartBeat);
  answer[ApiKey::LiveBornBabies] = RoundHalfAway(info.LiveBornBabies);
  AddJSONText(answer, ApiKey::Miscarriage, info.Miscarriage);
  AddJSONText(answer, ApiKey::OutcomeComment, info.OutcomeComment);
  answer[ApiKey::EmbryoIdList] = std::move(ids);
  return SetJSONAnswer(AResponse, answer);
}

}  // namespace ovix
