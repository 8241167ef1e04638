#pragma once

// The JSON form of the records that have one, and the one rule every object of the API follows:
// a text member whose value is empty is left out (its key is absent); numbers are always written;
// strings inside arrays are always written. Keys in answer order.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "DateTime.h"
#include "Records.h"

namespace ovix {

// Adds a text member unless the text is empty: the one rule every object of the API follows.
void AddJSONText(nlohmann::ordered_json& AObject, std::string_view AKey, const std::string& AText);

nlohmann::ordered_json PatientToJSON(const TPatientInfo& APatient);
nlohmann::ordered_json PatientsToJSON(const TPatientList& APatients);
// The compact text of PatientsToJSON(APatients), byte for byte, made without the object model:
// a list of thousands of patients spent a quarter of its time building and walking that model.
std::string PatientsJSONText(const TPatientList& APatients);
nlohmann::ordered_json OxaScoreToJSON(const TOxaScore& AScore);
nlohmann::ordered_json OxaScoresToJSON(const TOxaScoreList& AScores);

// The "Time" of annotations and image runs: hours from the fertilization to the time, to one
// decimal. The difference is taken as a single-precision number of hours and its tenths are
// rounded half to even, as the installation's own software shows these times.
double HoursSinceFertilization(TDateTime AFertilizationTime, TDateTime ATime);

}  // namespace ovix
