#pragma once

// The outcome, barcode, system and transfer routes: the record system writes back the clinical
// outcome of a transferred embryo, asks which patient and treatment a slide barcode belongs to,
// what the installation is, and which transfers a patient had and how they ended.
//
// The frame makes one object per attempt of a request, with that request's context.

#include <string>

#include "DbResult.h"
#include "HttpMessage.h"
#include "Json.h"
#include "RequestContext.h"

namespace ovix {

class TOutcomeRequests {
 public:
  explicit TOutcomeRequests(const TRequestContext& AContext) : FContext(AContext) {}

  TDBResult HandlePostOutcome(const TJSON* ABody, const TParamList& AParams,
                              THTTPResponseInfo& AResponse);
  TDBResult HandleGetBarcodeInfo(const TJSON* ABody, const TParamList& AParams,
                                 THTTPResponseInfo& AResponse);
  TDBResult HandleGetSystemInfo(const TJSON* ABody, const TParamList& AParams,
                                THTTPResponseInfo& AResponse);
  TDBResult HandleGetTransfers(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);
  TDBResult HandleGetTransferInfo(const TJSON* ABody, const TParamList& AParams,
                                  THTTPResponseInfo& AResponse);

 private:
  TOvixDatabase& Database() const { return FContext.Database(); }
  void Audit(TAuditCode ACode, const std::string& AText) const { FContext.Audit(ACode, AText); }
  // 400 "Patient is not found in database" unless a patient has this key.
  TDBResult CheckPatientExists(const std::string& APatientIDx, THTTPResponseInfo& AResponse);

  const TRequestContext& FContext;
};

}  // namespace ovix
