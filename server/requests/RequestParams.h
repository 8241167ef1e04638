#pragma once

// The request's parameters as the handlers read them. Parameter names are matched without regard
// to case and the first occurrence of a name counts, so a repeated name cannot override what came
// first. The Get* helpers answer 400 themselves and return dbError when the input is not usable,
// so a handler only passes that result on.

#include <string>
#include <string_view>

#include "DateTime.h"
#include "DbResult.h"
#include "HttpMessage.h"
#include "Records.h"

namespace ovix {

// The value of the first parameter of that name; "" when there is none.
inline std::string ParamValue(const TParamList& params, std::string_view name) {
  for (const auto& param : params)
    if (SameText(param.Name, name)) return param.Value;
  return {};
}

// Exactly one parameter, "patientIDx", not empty.
TDBResult GetPatientIDxParam(const TParamList& AParams, THTTPResponseInfo& AResponse,
                             std::string& APatientIDx);
// Exactly two parameters, "patientIDx" and "treatmentName", neither empty.
TDBResult GetPatientAndTreatmentParams(const TParamList& AParams, THTTPResponseInfo& AResponse,
                                       std::string& APatientIDx, std::string& ATreatmentName);
// "embryoID", a valid embryo identifier; other parameters may be present.
TDBResult GetEmbryoIDParam(const TParamList& AParams, THTTPResponseInfo& AResponse,
                           TEmbryoIDData& AEmbryo);
// The input date rule: a date text of a request, or 400 "<text> is not a valid date".
TDBResult GetInputDate(const std::string& AText, THTTPResponseInfo& AResponse, TDateTime& ADate);

}  // namespace ovix
