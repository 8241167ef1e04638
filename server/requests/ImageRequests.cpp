#include "ImageRequests.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "Answers.h"
#include "ApiVocabulary.h"
#include "Configuration.h"
#include "Database.h"
#include "GeneralLog.h"
#include "ImageArchive.h"
#include "LogCodes.h"
#include "RecordJson.h"
#include "RequestParams.h"
#include "Text.h"

// The fertilization time, the focal planes and the pictures are read in separate database
// calls, none holding a lock across them. A picture is passed on as stored
// unless the overlay is asked for; only then is it decoded and encoded again.

namespace ovix {

namespace {

constexpr char ContentTypeJPEG[] = "image/jpeg";
constexpr char ContentTypeZip[] = "images/zip";

// Hours as the API speaks of them, from the picture's date-time and the fertilization time.
double HoursAfter(TDateTime AFertilization, TDateTime ATime) {
  return (ATime - AFertilization) * 24.0;
}

// "focalPlane" of the single-picture routes: text that is no integer counts as 0.
int FocalStepParam(const TParamList& AParams) {
  int step = 0;
  return TryStrToInt(ParamValue(AParams, ApiParam::FocalPlane), step) ? step : 0;
}

bool OverlayAsked(const TParamList& AParams) {
  return ParamValue(AParams, ApiParam::ImageOverlay) == "true";
}

// A binary answer: the stored or re-encoded bytes, no text charset.
TDBResult SetPictureAnswer(THTTPResponseInfo& AResponse, const char* AContentType,
                           std::string ABody) {
  AResponse.ResponseNo = 200;
  AResponse.ResponseText.clear();
  AResponse.ContentType = AContentType;
  AResponse.CharSet.clear();
  AResponse.ContentBody = std::move(ABody);
  return dbOK;
}

std::string PictureBytes(const TImageData& AImage) {
  return AImage.Image ? std::string(AImage.Image->begin(), AImage.Image->end()) : std::string();
}

TDBResult FertilizationFailure(THTTPResponseInfo& AResponse, TDBResult AResult,
                               const TEmbryoIDData& AEmbryo) {
  return SetDBFailureAnswer(AResponse, AResult,
                            "No fertilization time found for EmbryoID: " + AEmbryo.EmbryoID,
                            "Error during fertilization time lookup");
}

TDBResult FocalPlaneFailure(THTTPResponseInfo& AResponse, TDBResult AResult, int AStep,
                            const TEmbryoIDData& AEmbryo) {
  return SetDBFailureAnswer(AResponse, AResult,
                            "No image found at focal plane " + std::to_string(AStep) +
                                " for EmbryoID: " + AEmbryo.EmbryoID,
                            "Error during focal plane lookup");
}

}  // namespace

std::shared_ptr<const TOverlayFont> LoadOverlayFont(const std::vector<std::string>& ASearchList) {
  std::shared_ptr<const TOverlayFont> font = TOverlayFont::Load(ASearchList);
  TLog& log = *TGeneralLog::Instance()->GetLog();
  if (font->IsLoaded())
    log.LogDebug(lcLifeCycle, "Image overlay font: " + font->Path());
  else
    log.LogWarning(lcLifeCycle, font->Problem());
  return font;
}

// ---- Shared steps ----

TDBResult TImageRequests::ResolveFocalPlane(const std::string& ASlideID, int AWell, int AStep,
                                            int& AFocal) {
  TIntList planes;
  const TDBResult result = Database().GetFocalPlanes(ASlideID, AWell, planes);
  if (result != dbOK) return result;
  long long reference = static_cast<long long>(planes.size());
  for (size_t i = 0; i < planes.size(); ++i)
    if (planes[i] == 0) {
      reference = static_cast<long long>(i);
      break;
    }
  // In 64 bits the sum cannot overflow whatever step a caller sends.
  const long long position = reference + AStep;
  if (position < 0 || position >= static_cast<long long>(planes.size())) return dbNoData;
  AFocal = planes[static_cast<size_t>(position)];
  return dbOK;
}

TDBResult TImageRequests::FindImage(const TParamList& AParams, THTTPResponseInfo& AResponse,
                                    TImageData& AImage, TDateTime& AFertilizationTime) {
  TEmbryoIDData embryo;
  TDBResult result = GetEmbryoIDParam(AParams, AResponse, embryo);
  if (result != dbOK) return result;

  const std::string timeText = ParamValue(AParams, ApiParam::ImageTime);
  const std::string runText = ParamValue(AParams, ApiParam::ImageRun);
  int maxDiff = 0;
  if (!TryStrToInt(ParamValue(AParams, ApiParam::MaxDiff), maxDiff))
    maxDiff = TConfiguration::Instance()->MaxImageDiff();
  const int step = FocalStepParam(AParams);

  if (timeText.empty() && runText.empty())
    return SetAnswer(
        AResponse, dbError, 400,
        std::string("Missing parameter: ") + ApiKey::ImageTime + " or " + ApiKey::ImageRun);

  TDateTime fertilization = 0;
  result = Database().GetFertilizationTime(embryo.SlideID, fertilization);
  if (result != dbOK) return FertilizationFailure(AResponse, result, embryo);

  int focal = 0;
  if (step != 0) {
    result = ResolveFocalPlane(embryo.SlideID, embryo.WellNumber, step, focal);
    if (result != dbOK) return FocalPlaneFailure(AResponse, result, step, embryo);
  }

  TImageData image;
  if (!runText.empty()) {
    int run = -1;
    if (!TryStrToInt(runText, run)) run = -1;
    if (run < 1) return SetAnswer(AResponse, dbError, 400, "Invalid ImageRun: " + runText);
    result = Database().GetImageByRun(embryo.SlideID, embryo.WellNumber, run, focal, image);
    if (result != dbOK)
      return SetDBFailureAnswer(
          AResponse, result,
          "No image found at run " + std::to_string(run) + " for EmbryoID: " + embryo.EmbryoID,
          "Error during image lookup");
  } else {
    double parsed = NAN;
    if (!TryStrToFloat(timeText, parsed)) parsed = NAN;
    const float hours = static_cast<float>(parsed);
    // An overflowing number is no time either; it would put the window at infinity.
    if (std::isnan(hours) || !std::isfinite(hours) || !(static_cast<double>(hours) > 0.1))
      return SetAnswer(AResponse, dbError, 400, "Invalid ImageTime: " + timeText);
    const TDateTime target = fertilization + static_cast<double>(hours) / 24.0;
    result =
        Database().GetImageByTime(embryo.SlideID, embryo.WellNumber, target, maxDiff, focal, image);
    if (result != dbOK)
      return SetDBFailureAnswer(
          AResponse, result, "No image found at " + timeText + "h for EmbryoID: " + embryo.EmbryoID,
          "Error during image lookup");
  }
  AImage = std::move(image);
  AFertilizationTime = fertilization;
  return dbOK;
}

// The decoder's refusal leaves the handler as an exception, which the dispatcher answers
// 500 "Exception: " + the message. An empty picture has nothing to draw on and stays empty.
void TImageRequests::DrawImageOverlay(TImageData& AImage, TDateTime AFertilizationTime) {
  if (!AImage.Image || AImage.Image->empty()) return;
  std::string error;
  if (!DrawOverlayOnJPEG(*AImage.Image, OverlayText(HoursAfter(AFertilizationTime, AImage.Time)),
                         FContext.OverlayFont(), error))
    throw std::runtime_error(error);
}

// ---- Handlers ----

TDBResult TImageRequests::HandleGetImage(const TJSON*, const TParamList& AParams,
                                         THTTPResponseInfo& AResponse) {
  Audit(acImages, "Getting image");
  if (AParams.size() < 2)
    return SetAnswer(AResponse, dbError, 400,
                     "Missing parameter: Expected ('EmbryoID', 'ImageRun' _or_ 'ImageTime', "
                     "['MaxDiff'], ['FocalPlane'], ['ImageOverlay'])");
  TImageData image;
  TDateTime fertilization = 0;
  const TDBResult result = FindImage(AParams, AResponse, image, fertilization);
  if (result != dbOK) return result;
  if (OverlayAsked(AParams)) DrawImageOverlay(image, fertilization);
  return SetPictureAnswer(AResponse, ContentTypeJPEG, PictureBytes(image));
}

TDBResult TImageRequests::HandleGetLastImage(const TJSON*, const TParamList& AParams,
                                             THTTPResponseInfo& AResponse) {
  Audit(acImages, "Getting last image");
  if (AParams.empty())
    return SetAnswer(AResponse, dbError, 400,
                     "Missing parameter: Expected ('EmbryoID', ['FocalPlane'], ['ImageOverlay])");
  TEmbryoIDData embryo;
  TDBResult result = GetEmbryoIDParam(AParams, AResponse, embryo);
  if (result != dbOK) return result;

  const int step = FocalStepParam(AParams);
  int focal = 0;
  if (step != 0) {
    result = ResolveFocalPlane(embryo.SlideID, embryo.WellNumber, step, focal);
    if (result != dbOK) return FocalPlaneFailure(AResponse, result, step, embryo);
  }

  TImageData image;
  result = Database().GetLastImage(embryo.SlideID, embryo.WellNumber, focal, image);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No last image found for EmbryoID: " + embryo.EmbryoID,
                              "Error during image lookup");

  if (OverlayAsked(AParams)) {
    TDateTime fertilization = 0;
    result = Database().GetFertilizationTime(embryo.SlideID, fertilization);
    if (result != dbOK) return FertilizationFailure(AResponse, result, embryo);
    DrawImageOverlay(image, fertilization);
  }
  return SetPictureAnswer(AResponse, ContentTypeJPEG, PictureBytes(image));
}

TDBResult TImageRequests::HandleGetAllImages(const TJSON*, const TParamList& AParams,
                                             THTTPResponseInfo& AResponse) {
  Audit(acImages, "Getting all images");
  if (AParams.empty())
    return SetAnswer(AResponse, dbError, 400,
                     "Missing parameter: Expected ('EmbryoID'), ['FocalPlane], ['ImageOverlay']");
  TEmbryoIDData embryo;
  TDBResult result = GetEmbryoIDParam(AParams, AResponse, embryo);
  if (result != dbOK) return result;

  // Absent, or no integer: every plane.
  int step = 0;
  int focal = TOvixDatabase::AllFocalPlanes;
  if (TryStrToInt(ParamValue(AParams, ApiParam::FocalPlane), step)) {
    focal = 0;
    if (step != 0) {
      result = ResolveFocalPlane(embryo.SlideID, embryo.WellNumber, step, focal);
      if (result != dbOK) return FocalPlaneFailure(AResponse, result, step, embryo);
    }
  }

  TImageList images;
  result = Database().GetImages(embryo.SlideID, embryo.WellNumber, focal, images);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result, "No images found for EmbryoID: " + embryo.EmbryoID,
                              "Error during images lookup");

  const bool overlay = OverlayAsked(AParams);
  TDateTime fertilization = 0;
  if (overlay) {
    result = Database().GetFertilizationTime(embryo.SlideID, fertilization);
    if (result != dbOK) return FertilizationFailure(AResponse, result, embryo);
  }

  // Each picture goes into the archive with its entry and is let go there once written; the
  // list keeps no reference to it.
  TImageArchive archive;
  for (TImageData& image : images) {
    if (overlay) DrawImageOverlay(image, fertilization);
    const std::string name =
        TImageArchive::EntryName(image.FocalPlane, embryo.SlideID, embryo.WellNumber, image.Run);
    if (!archive.Add(name, std::move(image.Image), std::time(nullptr)))
      throw std::runtime_error("Zip archive: " + archive.Error());
  }
  images.clear();
  std::string zipped;
  if (!archive.Close(zipped)) throw std::runtime_error("Zip archive: " + archive.Error());
  return SetPictureAnswer(AResponse, ContentTypeZip, std::move(zipped));
}

TDBResult TImageRequests::HandleGetImageTime(const TJSON*, const TParamList& AParams,
                                             THTTPResponseInfo& AResponse) {
  Audit(acImages, "Getting image time");
  if (AParams.size() < 2)
    return SetAnswer(AResponse, dbError, 400,
                     "Missing parameter: Expected ('EmbryoID', 'ImageTime', ['MaxDiff'])");
  TImageData image;
  TDateTime fertilization = 0;
  const TDBResult result = FindImage(AParams, AResponse, image, fertilization);
  if (result != dbOK) return result;
  image.Image.reset();
  TJSON answer = TJSON::object();
  answer[ApiKey::ImageTime] = FormatHours(HoursAfter(fertilization, image.Time), 2) + " h";
  return SetJSONAnswer(AResponse, answer);
}

TDBResult TImageRequests::HandleGetImageRuns(const TJSON*, const TParamList& AParams,
                                             THTTPResponseInfo& AResponse) {
  Audit(acImages, "Getting image runs");
  TEmbryoIDData embryo;
  TDBResult result = GetEmbryoIDParam(AParams, AResponse, embryo);
  if (result != dbOK) return result;

  TImageRunList runs;
  result = Database().GetImageRuns(embryo.SlideID, embryo.WellNumber, runs);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No image runs found for EmbryoID: " + embryo.EmbryoID,
                              "Error during image run lookup");
  TDateTime fertilization = 0;
  result = Database().GetFertilizationTime(embryo.SlideID, fertilization);
  if (result != dbOK) return FertilizationFailure(AResponse, result, embryo);

  TJSON list = TJSON::array();
  for (const TImageRun& run : runs)
    list.push_back(
        {{ApiKey::Run, run.Run}, {ApiKey::Time, HoursSinceFertilization(fertilization, run.Time)}});
  TJSON answer = TJSON::object();
  answer[ApiKey::ImageRuns] = std::move(list);
  return SetJSONAnswer(AResponse, answer);
}

}  // namespace ovix
