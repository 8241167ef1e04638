#include "ImageRequests.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Answers.h"
#include "ApiVocabulary.h"
#include "Configuration.h"
#include "DataManager.h"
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
//
// The archive is not built by its handler: the handler checks the request and lists where the
// pictures are, and leaves a body producer on the answer that reads, draws and compresses them
// one at a time while the listener sends what is written, so that one request holds one picture
// and the archive's directory, whatever the size of the archive.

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

TLog& Log() { return *TGeneralLog::Instance()->GetLog(); }

// The decoder's refusal leaves the handler as an exception, which the dispatcher answers
// 500 "Exception: " + the message. An empty picture has nothing to draw on and stays empty.
void DrawOverlay(TImageData& AImage, TDateTime AFertilizationTime, const TOverlayFont& AFont) {
  if (!AImage.Image || AImage.Image->empty()) return;
  std::string error;
  if (!DrawOverlayOnJPEG(*AImage.Image, OverlayText(HoursAfter(AFertilizationTime, AImage.Time)),
                         AFont, error))
    throw std::runtime_error(error);
}

TDBResult FertilizationFailure(THTTPResponseInfo& AResponse, TDBResult AResult,
                               const TEmbryoIDData& AEmbryo) {
  return SetDBFailureAnswer(
      AResponse, AResult,
      "No fertilization time found for EmbryoID: " + ShownInput(AEmbryo.EmbryoID),
      "Error during fertilization time lookup");
}

TDBResult FocalPlaneFailure(THTTPResponseInfo& AResponse, TDBResult AResult, int AStep,
                            const TEmbryoIDData& AEmbryo) {
  return SetDBFailureAnswer(AResponse, AResult,
                            "No image found at focal plane " + std::to_string(AStep) +
                                " for EmbryoID: " + ShownInput(AEmbryo.EmbryoID),
                            "Error during focal plane lookup");
}

// The archive of one "/GET/ALLIMAGES" answer while it is sent. Each call of Next reads, draws
// and compresses pictures one at a time and hands on what the archive has written: the first
// picture alone, so that the first byte leaves at once, then as many as make up PieceBytes, and
// at last the central directory. A failure in the first call is answered as the handler would
// have answered it; after that the archive is cut off (the listener closes the connection) and
// logged as a failed request.
//
// It outlives its handler and the request context: the database set and the overlay font it
// keeps are the frame's, which live as long as the data manager, and the API manager ends a body
// whose database set was replaced by a restore before it asks for another piece.
class TAllImagesBody {
 public:
  TOvixDatabase* Database = nullptr;
  const TOverlayFont* Font = nullptr;
  int Attempts = 1;  // reads of one picture while its file is busy
  bool LogRequestValues = true;
  TEmbryoIDData Embryo;
  TImageList Images;  // where the pictures are, without their bytes
  bool Overlay = false;
  TDateTime Fertilization = 0;
  THTTPRequestInfo Request;  // what the failure lines show of the request
  std::optional<TJSON> JSONBody;

  static constexpr std::size_t PieceBytes = 128 * 1024;

  TBodyStep Next(std::string& APiece, THTTPResponseInfo& AFailure) {
    const bool first = FCalls++ == 0;
    TDBResult result = dbOK;
    try {
      while (FNext < Images.size()) {
        TImageData& image = Images[FNext];
        // The request is past the frame's retry loop, so a busy file is waited out here, picture
        // by picture, as often as the loop would have run the whole request.
        for (int attempt = 0; attempt < Attempts; ++attempt) {
          result = Database->GetImagePicture(Embryo.SlideID, Embryo.WellNumber, image);
          if (result != dbBusy) break;
          Log().LogWarning(lcDatabaseBusyRetry, "Request failed: " + Path() + "... Retrying");
        }
        if (result != dbOK) break;
        if (Overlay) DrawOverlay(image, Fertilization, *Font);
        const std::string name = TImageArchive::EntryName(image.FocalPlane, Embryo.SlideID,
                                                          Embryo.WellNumber, image.Run);
        if (!FArchive.Add(name, std::move(image.Image), std::time(nullptr)))
          throw std::runtime_error("Zip archive: " + FArchive.Error());
        ++FNext;
        if (first || FArchive.PendingBytes() >= PieceBytes) {
          FArchive.TakeWritten(APiece);
          return TBodyStep::More;
        }
      }
      if (result == dbOK) {
        std::string rest;
        if (!FArchive.Close(rest)) throw std::runtime_error("Zip archive: " + FArchive.Error());
        APiece.append(rest);
        Images = {};
        return TBodyStep::Done;
      }
      // A row listed a moment ago that is gone is no "not found": the archive can no longer be
      // what was listed.
      SetDBFailureAnswer(AFailure, result == dbNoData ? dbError : result,
                         "No images found for EmbryoID: " + Embryo.EmbryoID,
                         "Error during images lookup");
    } catch (const std::exception& e) {
      result = dbError;
      SetAnswer(AFailure, dbError, 500, std::string("Exception: ") + e.what());
    }
    AFailure.ContentType = ApiContent::JSON;
    AFailure.CharSet = ApiContent::CharSetUTF8;
    LogFailure(AFailure, result == dbBusy, first);
    Images = {};
    return TBodyStep::Failed;
  }

 private:
  std::string Path() const { return ApiRoute::GetAllImages; }

  // The lines the request frame writes for a failed request, so that a failed archive reads in
  // the log like any other failed request; when part of the archive was sent already, one more
  // line says that the client got it cut off.
  void LogFailure(const THTTPResponseInfo& AFailure, bool ABusy, bool AFirst) const {
    if (ABusy && AFirst) {
      Log().LogWarning(lcDatabaseBusy, "Database is busy: " + Path());
      return;
    }
    std::vector<std::string> details = TDataManager::FailedRequestDetails(
        Request, AFailure.ResponseText, JSONBody ? &*JSONBody : nullptr, LogRequestValues);
    if (!AFirst)
      details.insert(details.begin() + 1,
                     "Archive cut off after " + std::to_string(FNext) + " of " +
                         std::to_string(Images.size()) +
                         " entries: the connection is closed without the end of the answer");
    Log().LogErrorWithStrings(
        lcRequestFailed, "Request failed (" + std::to_string(AFailure.ResponseNo) + ") : " + Path(),
        details);
  }

  TImageArchive FArchive;
  std::size_t FNext = 0;
  int FCalls = 0;
};

}  // namespace

std::shared_ptr<const TOverlayFont> LoadOverlayFont(const std::vector<std::string>& ASearchList) {
  std::shared_ptr<const TOverlayFont> font = TOverlayFont::Load(ASearchList);
  TLog& log = *TGeneralLog::Instance()->GetLog();
  // Code 300 is the life-cycle code, an info code: the lines are written at that level.
  if (font->IsLoaded())
    log.LogInfo(lcLifeCycle, "Image overlay font: " + font->Path());
  else
    log.LogInfo(lcLifeCycle, font->Problem());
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
    if (run < 1)
      return SetAnswer(AResponse, dbError, 400, "Invalid ImageRun: " + ShownInput(runText));
    result = Database().GetImageByRun(embryo.SlideID, embryo.WellNumber, run, focal, image);
    if (result != dbOK)
      return SetDBFailureAnswer(AResponse, result,
                                "No image found at run " + std::to_string(run) +
                                    " for EmbryoID: " + ShownInput(embryo.EmbryoID),
                                "Error during image lookup");
  } else {
    double parsed = NAN;
    if (!TryStrToFloat(timeText, parsed)) parsed = NAN;
    const float hours = static_cast<float>(parsed);
    // An overflowing number is no time either; it would put the window at infinity.
    if (std::isnan(hours) || !std::isfinite(hours) || !(static_cast<double>(hours) > 0.1))
      return SetAnswer(AResponse, dbError, 400, "Invalid ImageTime: " + ShownInput(timeText));
    const TDateTime target = fertilization + static_cast<double>(hours) / 24.0;
    result =
        Database().GetImageByTime(embryo.SlideID, embryo.WellNumber, target, maxDiff, focal, image);
    if (result != dbOK)
      return SetDBFailureAnswer(AResponse, result,
                                "No image found at " + ShownInput(timeText) +
                                    "h for EmbryoID: " + ShownInput(embryo.EmbryoID),
                                "Error during image lookup");
  }
  AImage = std::move(image);
  AFertilizationTime = fertilization;
  return dbOK;
}

void TImageRequests::DrawImageOverlay(TImageData& AImage, TDateTime AFertilizationTime) {
  DrawOverlay(AImage, AFertilizationTime, FContext.OverlayFont());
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
                              "No last image found for EmbryoID: " + ShownInput(embryo.EmbryoID),
                              "Error during image lookup");

  if (OverlayAsked(AParams)) {
    TDateTime fertilization = 0;
    result = Database().GetFertilizationTime(embryo.SlideID, fertilization);
    if (result != dbOK) return FertilizationFailure(AResponse, result, embryo);
    DrawImageOverlay(image, fertilization);
  }
  return SetPictureAnswer(AResponse, ContentTypeJPEG, PictureBytes(image));
}

TDBResult TImageRequests::HandleGetAllImages(const TJSON* ABody, const TParamList& AParams,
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

  // Only where the pictures are: they are read one at a time while the archive is sent.
  TImageList images;
  result = Database().GetImageKeys(embryo.SlideID, embryo.WellNumber, focal, images);
  if (result != dbOK)
    return SetDBFailureAnswer(AResponse, result,
                              "No images found for EmbryoID: " + ShownInput(embryo.EmbryoID),
                              "Error during images lookup");

  const bool overlay = OverlayAsked(AParams);
  TDateTime fertilization = 0;
  if (overlay) {
    result = Database().GetFertilizationTime(embryo.SlideID, fertilization);
    if (result != dbOK) return FertilizationFailure(AResponse, result, embryo);
  }

  // Two rows of one plane and run would be one entry name twice, which no archive can hold; that
  // is known now, before anything is sent, and answered as the archive's refusal.
  std::vector<std::pair<int, int>> planeRuns;
  planeRuns.reserve(images.size());
  for (const TImageData& image : images) planeRuns.emplace_back(image.FocalPlane, image.Run);
  std::sort(planeRuns.begin(), planeRuns.end());
  if (std::adjacent_find(planeRuns.begin(), planeRuns.end()) != planeRuns.end())
    throw std::runtime_error(std::string("Zip archive: ") + TImageArchive::DuplicateNameError);
  planeRuns = {};

  auto body = std::make_shared<TAllImagesBody>();
  body->Database = &Database();
  body->Font = &FContext.OverlayFont();
  body->Attempts = std::max(FContext.RetryAttempts(), 0) + 1;
  body->LogRequestValues = FContext.LogRequestValues();
  body->Embryo = embryo;
  body->Images = std::move(images);
  body->Overlay = overlay;
  body->Fertilization = fertilization;
  body->Request.Document = ApiRoute::GetAllImages;
  body->Request.Params = AParams;
  if (ABody != nullptr) body->JSONBody = *ABody;
  SetPictureAnswer(AResponse, ContentTypeZip, std::string());
  AResponse.BodyProducer = [body](std::string& APiece, THTTPResponseInfo& AFailure) {
    return body->Next(APiece, AFailure);
  };
  return dbOK;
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
                              "No image runs found for EmbryoID: " + ShownInput(embryo.EmbryoID),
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
