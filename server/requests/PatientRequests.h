#pragma once

// The patient and treatment routes: an outside record system registers patients and treatments
// in the installation and reads them back. Records written here carry the origin "EMR System".
//
// The frame makes one object per attempt of a request, with that request's context.

#include <string>

#include "DbResult.h"
#include "HttpMessage.h"
#include "Json.h"
#include "Records.h"
#include "RequestContext.h"

namespace ovix {

class TPatientRequests {
 public:
  explicit TPatientRequests(const TRequestContext& AContext) : FContext(AContext) {}

  TDBResult HandlePostPatient(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);
  TDBResult HandleGetPatient(const TJSON* ABody, const TParamList& AParams,
                             THTTPResponseInfo& AResponse);
  TDBResult HandleGetPatients(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);
  TDBResult HandleGetOngoingPatients(const TJSON* ABody, const TParamList& AParams,
                                     THTTPResponseInfo& AResponse);
  TDBResult HandlePostTreatment(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetTreatment(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);

 private:
  TOvixDatabase& Database() const { return FContext.Database(); }
  void Audit(TAuditCode ACode, const std::string& AText) const { FContext.Audit(ACode, AText); }
  TDBResult UpdateTreatment(const TTreatmentInfo& ATreatment, const std::string& AOldName,
                            THTTPResponseInfo& AResponse);
  TDBResult AddTreatment(const TTreatmentInfo& ATreatment, THTTPResponseInfo& AResponse);

  const TRequestContext& FContext;
};

}  // namespace ovix
