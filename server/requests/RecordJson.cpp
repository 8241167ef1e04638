/*
 * Turns patient and score records into JSON, as ordered objects that keep their keys in the order
 * they were added or, for patient lists, directly as text. The list functions wrap the form of one
 * record in an array under a single key. PatientToJSON and PatientsJSONText must stay in step: a
 * member added, moved or renamed in one needs the same change in the other.
 * HoursSinceFertilization stands apart and only does arithmetic on two times.
 */
#include "RecordJson.h"

#include <cmath>

#include "Answers.h"
#include "ApiVocabulary.h"
#include "Clock.h"
#include "Text.h"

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

namespace {

// A text as the compact dump writes it. Most texts need no escape and are well-formed UTF-8,
// and then they are written as they are; the others are left to the dump itself.
void AppendDumpedText(std::string& AOut, std::string_view AText) {
  bool plain = true;
  // Plain ASCII advances one byte, a UTF-8 sequence by its whole length. "Zoë" moves on by 1, 1
  // and 2 bytes and stays plain. A quote, a backslash or a control character gets length 0, which
  // ends the loop.
  for (std::size_t i = 0; i < AText.size() && plain;) {
    // Where char is signed, a byte from 0x80 up would be negative without the cast and be treated
    // like a control character, so no accented text could be written directly.
    const auto c = static_cast<unsigned char>(AText[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    const std::size_t length = c < 0x80 ? 0 : UTF8SequenceLength(AText.substr(i));
    plain = length > 0;
    i += length;
  }
  if (plain) {
    AOut.push_back('"');
    AOut.append(AText);
    AOut.push_back('"');
  } else {
    AOut.append(JSONToStream(nlohmann::ordered_json(std::string(AText))));
  }
}

// A member whose key needs no escape; a text member is left out when empty, as AddJSONText does.
void AppendTextMember(std::string& AOut, bool& AFirst, std::string_view AKey,
                      std::string_view AText) {
  // Returns before AFirst changes, so the comma stays right: with PatientIDx empty, PatientID
  // becomes the first member and gets no comma.
  if (AText.empty()) return;
  AOut.append(AFirst ? "\"" : ",\"").append(AKey).append("\":");
  AFirst = false;
  AppendDumpedText(AOut, AText);
}

}  // namespace

std::string PatientsJSONText(const TPatientList& APatients) {
  std::string text;
  // Only an estimate to save reallocations: three patients reserve 64 + 3 * 128 = 448 bytes, and
  // longer texts simply make the string grow.
  text.reserve(64 + APatients.size() * 128);
  text.append("{\"").append(ApiKey::Patients).append("\":[");
  for (std::size_t i = 0; i < APatients.size(); ++i) {
    const TPatientInfo& patient = APatients[i];
    text.append(i == 0 ? "{" : ",{");
    bool first = true;
    AppendTextMember(text, first, ApiKey::PatientIDx, patient.PatientIDx);
    AppendTextMember(text, first, ApiKey::PatientID, patient.PatientID);
    AppendTextMember(text, first, ApiKey::FirstName, patient.FirstName);
    AppendTextMember(text, first, ApiKey::LastName, patient.LastName);
    // Written even with an empty text, as PatientToJSON does.
    if (IsValidDate(patient.DateOfBirth)) {
      text.append(first ? "\"" : ",\"").append(ApiKey::DateOfBirth).append("\":");
      first = false;
      AppendDumpedText(text, FormatDateDots(patient.DateOfBirth));
    }
    text.push_back('}');
  }
  text.append("]}");
  return text;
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
