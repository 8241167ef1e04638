#pragma once

// The image routes: one picture by run or by hours after fertilization, the newest picture, all
// pictures of an embryo as one zip archive, and the times of the pictures.
//
// The frame makes one object per attempt of a request, with that request's context; the overlay
// font is the one the frame read at its creation (LoadOverlayFont).

#include <memory>
#include <string>
#include <vector>

#include "DateTime.h"
#include "DbResult.h"
#include "HttpMessage.h"
#include "ImageOverlay.h"
#include "Json.h"
#include "Records.h"
#include "RequestContext.h"

namespace ovix {

// Finds and reads the overlay font, once, when the data manager is created; a missing font is
// written to the general log as a warning (the overlay then carries no text).
std::shared_ptr<const TOverlayFont> LoadOverlayFont(
    const std::vector<std::string>& ASearchList = TOverlayFont::DefaultSearchList());

class TImageRequests {
 public:
  explicit TImageRequests(const TRequestContext& AContext) : FContext(AContext) {}

  TDBResult HandleGetImage(const TJSON* ABody, const TParamList& AParams,
                           THTTPResponseInfo& AResponse);
  TDBResult HandleGetLastImage(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);
  TDBResult HandleGetAllImages(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);
  TDBResult HandleGetImageTime(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);
  TDBResult HandleGetImageRuns(const TJSON* ABody, const TParamList& AParams,
                               THTTPResponseInfo& AResponse);

 private:
  TOvixDatabase& Database() const { return FContext.Database(); }
  void Audit(TAuditCode ACode, const std::string& AText) const { FContext.Audit(ACode, AText); }
  // The picture of "/GET/IMAGE" and "/GET/IMAGETIME" by run or by hours after fertilization,
  // with the fertilization time; answers its own failures.
  TDBResult FindImage(const TParamList& AParams, THTTPResponseInfo& AResponse, TImageData& AImage,
                      TDateTime& AFertilizationTime);
  // A focal plane step (1: the next plane above the central one) as the well's focal value.
  TDBResult ResolveFocalPlane(const std::string& ASlideID, int AWell, int AStep, int& AFocal);
  // Hours after fertilization drawn into the picture, which is encoded again; throws with the
  // decoder's message when the picture cannot be decoded.
  void DrawImageOverlay(TImageData& AImage, TDateTime AFertilizationTime);

  const TRequestContext& FContext;
};

}  // namespace ovix
