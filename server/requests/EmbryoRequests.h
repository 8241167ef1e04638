#pragma once

// The embryo routes: which embryos a treatment has, and for one embryo its fertilization time,
// annotations, saved evaluation, fate, details and AI scores. "/GET/EMBRYODATA" gathers details,
// annotations and evaluation of every embryo of a treatment in one answer.
//
// The frame makes one object per attempt of a request, with that request's context.

#include <string>
#include <vector>

#include "DbResult.h"
#include "HttpMessage.h"
#include "Json.h"
#include "JsonText.h"
#include "Records.h"
#include "RequestContext.h"

namespace ovix {

class TEmbryoRequests {
 public:
  explicit TEmbryoRequests(const TRequestContext& AContext) : FContext(AContext) {}

  TDBResult HandleGetEmbryoID(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);
  TDBResult HandleGetFertilizationTime(const TJSON* ABody, const TParamList& AParams,
                                       THTTPResponseInfo& AResponse);
  TDBResult HandleGetAnnotation(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetEvaluation(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetEmbryoFate(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetEmbryoDetails(const TJSON* ABody, const TParamList& AParams,
                                   THTTPResponseInfo& AResponse);
  TDBResult HandleGetEmbryoData(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetOxaScore(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);

 private:
  TOvixDatabase& Database() const { return FContext.Database(); }
  void Audit(TAuditCode ACode, const std::string& AText) const { FContext.Audit(ACode, AText); }

  // The builders answer their own failures and return the result; on dbOK they have written the
  // value to their TJSONText, and nothing otherwise. Shared by the single-embryo routes and
  // "/GET/EMBRYODATA".
  using TEmbryoIDList = std::vector<TEmbryoIDData>;
  TDBResult CollectEmbryoIDs(const std::string& APatientIDx, const std::string& ATreatmentName,
                             TEmbryoIDList& AEmbryos, THTTPResponseInfo& AResponse);
  TDBResult BuildEmbryoIDList(const std::string& APatientIDx, const std::string& ATreatmentName,
                              TJSONText& AObject, THTTPResponseInfo& AResponse);
  TDBResult BuildFertilizationTime(const TEmbryoIDData& AEmbryo, TJSONText& AObject,
                                   THTTPResponseInfo& AResponse);
  TDBResult BuildAnnotationArray(const TEmbryoIDData& AEmbryo, const std::string& AAnnotationName,
                                 TJSONText& AArray, THTTPResponseInfo& AResponse);
  TDBResult BuildAnnotationList(const TEmbryoIDData& AEmbryo, const std::string& AAnnotationName,
                                TJSONText& AObject, THTTPResponseInfo& AResponse);
  TDBResult BuildEvaluation(const TEmbryoIDData& AEmbryo, TJSONText& AObject,
                            THTTPResponseInfo& AResponse);
  TDBResult BuildEmbryoFate(const TEmbryoIDData& AEmbryo, TJSONText& AObject,
                            THTTPResponseInfo& AResponse);
  TDBResult BuildEmbryoDetails(const TEmbryoIDData& AEmbryo, TJSONText& AObject,
                               THTTPResponseInfo& AResponse);
  // The routes that answer one object about one embryo: the embryo parameter, the builder, the
  // JSON answer.
  using TEmbryoBuilder = TDBResult (TEmbryoRequests::*)(const TEmbryoIDData&, TJSONText&,
                                                        THTTPResponseInfo&);
  TDBResult AnswerForEmbryo(const TParamList& AParams, THTTPResponseInfo& AResponse,
                            TEmbryoBuilder ABuild);

  const TRequestContext& FContext;
};

}  // namespace ovix
