/*
 * Each answer built here goes through SetAnswer, which empties the body, so the success functions
 * must add their content after that call.
 */
#include "Answers.h"

namespace ovix {

TDBResult SetAnswer(THTTPResponseInfo& AResponse, TDBResult AResult, int AStatus,
                    const std::string& AText) {
  AResponse.ResponseNo = AStatus;
  AResponse.ResponseText = AText;  // empty: the listener sends the standard phrase
  // The frame reuses the response when it repeats a busy request, so content from an earlier
  // attempt must not remain.
  AResponse.ContentBody.clear();
  return AResult;
}

TDBResult SetDBFailureAnswer(THTTPResponseInfo& AResponse, TDBResult AResult,
                             const std::string& ANoDataText, const std::string& AErrorText) {
  switch (AResult) {
    case dbNoData: return SetAnswer(AResponse, AResult, 204, ANoDataText);
    case dbBusy:
      // Returning dbBusy makes ProcessRequest try again; the client gets this text only when the
      // last attempt is busy too.
      return SetAnswer(AResponse, AResult, 503,
                       "Database is busy. Please wait a moment and try again");
    // dbOK would land here as well, so call this only after a failure.
    default: return SetAnswer(AResponse, AResult, 500, AErrorText);
  }
}

TDBResult SetJSONAnswer(THTTPResponseInfo& AResponse, const TJSON& AObject) {
  SetAnswer(AResponse, dbOK, 200, "");
  AResponse.ContentBody = JSONToStream(AObject);
  return dbOK;
}

TDBResult SetJSONTextAnswer(THTTPResponseInfo& AResponse, std::string AText) {
  SetAnswer(AResponse, dbOK, 200, "");
  AResponse.ContentBody = std::move(AText);
  return dbOK;
}

std::string MissingMembersMessage(const std::vector<std::pair<std::string_view, bool>>& AMembers) {
  std::string names;
  for (const auto& [name, missing] : AMembers) {
    if (!missing) continue;
    // Testing the result, not the position, avoids stray commas: A and C missing, B present gives
    // "A, C".
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names.empty() ? names : "Missing parameters: " + names;
}

std::string JSONToStream(const TJSON& AObject) {
  // With the replace handler, invalid UTF-8 does not make dump throw, which the frame would answer
  // with 500.
  return AObject.dump(-1, ' ', false, TJSON::error_handler_t::replace);
}

}  // namespace ovix
