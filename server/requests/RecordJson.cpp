#include "RecordJson.h"

#include <cmath>

#include "ApiVocabulary.h"
#include "Clock.h"
#include "JsonText.h"

namespace ovix {

void AddJSONText(nlohmann::ordered_json& AObject, std::string_view AKey, const std::string& AText) {
  if (!AText.empty()) AObject[std::string(AKey)] = AText;
}

nlohmann::ordered_json PatientToJSON(const TPatientInfo& APatient) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  AddJSONText(object, ApiKey::PatientIDx, APatient.PatientIDx);
  AddJSONText(object, ApiKey::PatientID, APatient.PatientID);
  AddJSONText(object, ApiKey::FirstName, APatient.FirstName);
  AddJSONText(object, ApiKey::LastName, APatient.LastName);
  // An invalid date leaves the key out altogether, so a reader sees a missing date and not a wrong
  // one.
  if (IsValidDate(APatient.DateOfBirth)) {
    object[ApiKey::DateOfBirth] = FormatDateDots(APatient.DateOfBirth);
  }
  return object;
}

nlohmann::ordered_json PatientsToJSON(const TPatientList& APatients) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& patient : APatients) list.push_back(PatientToJSON(patient));
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object[ApiKey::Patients] = std::move(list);
  return object;
}

std::string PatientsJSONText(const TPatientList& APatients) {
  TJSONText text;
  text.Reserve(64 + APatients.size() * 128);
  text.BeginObject().Key(ApiKey::Patients).BeginArray();
  for (const TPatientInfo& patient : APatients) {
    text.BeginObject()
        .TextMember(ApiKey::PatientIDx, patient.PatientIDx)
        .TextMember(ApiKey::PatientID, patient.PatientID)
        .TextMember(ApiKey::FirstName, patient.FirstName)
        .TextMember(ApiKey::LastName, patient.LastName);
    // Written even with an empty text, as PatientToJSON does.
    if (IsValidDate(patient.DateOfBirth))
      text.Key(ApiKey::DateOfBirth).Text(FormatDateDots(patient.DateOfBirth));
    text.EndObject();
  }
  text.EndArray().EndObject();
  return text.Take();
}

nlohmann::ordered_json OxaScoreToJSON(const TOxaScore& AScore) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  AddJSONText(object, ApiKey::EmbryoID, MakeEmbryoID(AScore.SlideID, AScore.WellNumber));
  object[ApiKey::Viability] = AScore.Viability;
  object[ApiKey::Time] = AScore.Time;
  AddJSONText(object, ApiKey::Version, AScore.Version);
  AddJSONText(object, ApiKey::Timestamp, FormatDateTimeDots(AScore.Timestamp));
  return object;
}

nlohmann::ordered_json OxaScoresToJSON(const TOxaScoreList& AScores) {
  // As with patients, no scores give an empty array and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& score : AScores) list.push_back(OxaScoreToJSON(score));
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object[ApiKey::Scores] = std::move(list);
  return object;
}

// Times count in days, hence the factor 24. A difference of 1.25 hours is 12.5 tenths: the floor
// 12 is even, so the result is 1.2. With 1.75 hours the floor 17 is odd and goes up to 18, giving
// 1.8. A time before the fertilization gives a negative number.
double HoursSinceFertilization(TDateTime AFertilizationTime, TDateTime ATime) {
  const float hours = static_cast<float>((ATime - AFertilizationTime) * 24.0);
  // A float times ten fits here without rounding, so the comparison with exactly 0.5 below is
  // reliable.
  const long double tenths = static_cast<long double>(hours) * 10.0L;
  // Ties to even, whatever rounding mode the thread runs in.
  long double rounded = std::floor(tenths);
  const long double fraction = tenths - rounded;
  if (fraction > 0.5L || (fraction == 0.5L && std::fmod(rounded, 2.0L) != 0.0L)) rounded += 1.0L;
  return static_cast<double>(rounded * 0.1L);
}

}  // namespace ovix
