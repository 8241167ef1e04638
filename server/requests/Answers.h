#pragma once

// How a handler answers. Error answers carry their message as the reason phrase of the status
// line and have an empty body; success answers with content are compact UTF-8 JSON. Each
// function returns the result the handler passes on to the frame, so a handler ends with
//     return SetAnswer(AResponse, dbError, 400, "PatientIDx is not specified");

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DbResult.h"
#include "HttpMessage.h"
#include "Json.h"

namespace ovix {

// Sets the status; the status text only when AText is not empty (else the standard phrase).
// Drops any content: these answers have an empty body. Returns AResult unchanged.
TDBResult SetAnswer(THTTPResponseInfo& AResponse, TDBResult AResult, int AStatus,
                    const std::string& AText);
// The answer to a failed database call: dbNoData 204 with ANoDataText, dbBusy 503 (and the frame
// runs the request again), anything else 500 with AErrorText. Returns AResult unchanged.
TDBResult SetDBFailureAnswer(THTTPResponseInfo& AResponse, TDBResult AResult,
                             const std::string& ANoDataText, const std::string& AErrorText);
// 200 with the object as compact UTF-8 JSON.
TDBResult SetJSONAnswer(THTTPResponseInfo& AResponse, const TJSON& AObject);
// 200 with a compact UTF-8 JSON text made by other means.
TDBResult SetJSONTextAnswer(THTTPResponseInfo& AResponse, std::string AText);
// "Missing parameters: " + the names whose flag is set, in the given order, joined by ", ";
// empty when nothing is missing.
std::string MissingMembersMessage(const std::vector<std::pair<std::string_view, bool>>& AMembers);
// The compact JSON text of the object, UTF-8 (invalid UTF-8 in stored texts becomes U+FFFD).
std::string JSONToStream(const TJSON& AObject);

}  // namespace ovix
