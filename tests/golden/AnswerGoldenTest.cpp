// What the server answers, route by route, on one fixed generated installation, compared with the
// table in answers.json beside this file: status, reason phrase, content type and body of every
// request, so that a change of how the answers are reached (locks, caches, statements, streaming)
// is seen at once if it changes what they are.
//
// How bodies are kept in the table:
//   - JSON and other text bodies as their exact text;
//   - pictures (image/jpeg) as SHA-256 and length;
//   - the archive (images/zip) as its entries in order, read back with libzip: name, size, CRC-32
//     and SHA-256 of the content, compression method and modification time.
// What differs from run to run is made fixed where it can be, and otherwise written in a form
// that stays the same; each such place says why where it is done (see Normalised* below and
// TGoldenAnswerTest::FixedClock).
//
// Re-recording, on purpose only (after a change that is meant to change answers, reviewed in the
// diff of answers.json, and never in CI, which must compare):
//
//   OVIX_GOLDEN_RECORD=1 build/test/tests/golden/test_golden_answers
//
// plays the whole table twice on two fresh installations, refuses to write when the two plays
// differ (something that varies slipped in), and otherwise writes answers.json in the source tree;
// the test then reports itself skipped, since it compared nothing.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "DateTime.h"
#include "E2EFixture.h"
#include "Platform.h"
#include "SampleInstallation.h"
#include "TestTimeZone.h"

namespace ovix {

namespace {

using TJSON = nlohmann::ordered_json;
using e2e::TAnswer;
using ovix::sample::TSampleInstallation;
using ovix::sample::TSampleSlide;

// ---- The installation ----

// Small but with every kind of record the generator writes: the first patient's extra "No
// embryos" and "Planned" treatments, the second patient without a date of birth, three
// instruments with both slide ID forms, ongoing slides, wells 1..5 (transferred, without
// description, frozen discard without evaluation or score, without fate, a plain fate), three
// focal planes, and pictures large enough for the overlay's text.
ovix::sample::TSampleOptions GoldenSample() {
  ovix::sample::TSampleOptions options;
  options.Seed = 20240613;
  options.Patients = 3;
  options.TreatmentsPerPatient = 2;
  options.SlidesPerTreatment = 1;
  options.WellsPerSlide = 5;
  options.Runs = 3;
  options.FocalPlanes = 3;
  options.PictureWidth = 64;
  options.PictureHeight = 48;
  options.JpegQuality = 85;
  options.RunIntervalMinutes = 20;
  return options;
}

// ---- The requests ----

enum class TAuth { Token, None, Wrong };

struct TRequest {
  std::string Method;
  std::string Route;
  TParamList Params;
  std::string Body;  // POST only
  TAuth Auth = TAuth::Token;
  bool TakesToken = false;  // a /LOGIN whose token the requests after it send
};

TRequest Get(std::string route, TParamList params = {}, TAuth auth = TAuth::Token) {
  return {"GET", std::move(route), std::move(params), "", auth, false};
}
TRequest Head(std::string route, TParamList params = {}) {
  return {"HEAD", std::move(route), std::move(params), "", TAuth::Token, false};
}
TRequest Post(std::string route, std::string body) {
  return {"POST", std::move(route), {}, std::move(body), TAuth::Token, false};
}

const char kWrongToken[] = "0123456789ABCDEF0123456789ABCDEF";

std::string EmbryoID(const TSampleSlide& slide, int well) {
  return slide.SlideID + "-" + std::to_string(well);
}

// Every slide of the installation that holds embryos, in patient and treatment order.
std::vector<const TSampleSlide*> SlidesWithEmbryos(const TSampleInstallation& inst) {
  std::vector<const TSampleSlide*> slides;
  for (const auto& patient : inst.Patients)
    for (const auto& treatment : patient.Treatments)
      for (const auto& slide : treatment.Slides)
        if (!slide.Embryos.empty()) slides.push_back(&slide);
  return slides;
}

// The unchanged installation: every read route with its variants and refusals.
std::vector<TRequest> ReadRequests(const TSampleInstallation& inst, const std::string& user,
                                   const std::string& password) {
  const auto& p0 = inst.Patients.at(0);
  const auto& p1 = inst.Patients.at(1);
  const auto& p2 = inst.Patients.at(2);
  const auto& t1 = p0.Treatments.at(0);
  const TSampleSlide& slide = t1.Slides.at(0);
  const TSampleSlide& emptySlide = p0.Treatments.at(2).Slides.at(0);  // "No embryos"
  const std::string e1 = EmbryoID(slide, 1);
  const std::string unusedWell = EmbryoID(slide, 8);  // an empty "Embryo8" row
  const std::string emptyEmbryo = EmbryoID(emptySlide, 1);
  const std::string unknownSlide = "D2023.01.02_S0999_I123-1";  // well formed, no such file
  const std::string invalid = "nonsense";
  const std::string wellTooHigh = EmbryoID(slide, 17);

  std::vector<TRequest> r;
  // A login replaces the user's token, so the refusals come first and the login in use last.
  r.push_back(Get("/LOGIN", {{"username", user}, {"password", "wrong"}}, TAuth::None));
  r.push_back(Get("/LOGIN", {{"username", user}}, TAuth::None));
  r.push_back(Get("/LOGIN", {{"username", "nobody"}, {"password", password}}, TAuth::None));
  r.push_back(Get("/LOGIN", {{"username", "reader"}, {"password", password}}, TAuth::None));
  r.push_back(Get("/LOGIN", {{"username", user}, {"password", password}}, TAuth::None));
  r.back().TakesToken = true;

  r.push_back(Get("/GET/PATIENTS", {}, TAuth::None));
  r.push_back(Get("/GET/PATIENTS", {}, TAuth::Wrong));
  r.push_back(Get("/GET/NOSUCHROUTE"));
  r.push_back({"DELETE", "/GET/PATIENTS", {}, "", TAuth::Token, false});
  r.push_back(Get("/get/systeminfo"));

  r.push_back(Get("/GET/PATIENTS"));
  r.push_back(Get("/GET/PATIENTS", {{"unused", "1"}}));
  r.push_back(Get("/GET/ONGOINGPATIENTS"));
  for (const auto* patient : {&p0, &p1, &p2})
    r.push_back(Get("/GET/PATIENT", {{"patientID", patient->PatientID}}));
  r.push_back(Get("/GET/PATIENT", {{"PATIENTID", p0.PatientID}}));
  r.push_back(Get("/GET/PATIENT", {{"patientID", "nobody"}}));
  r.push_back(Get("/GET/PATIENT"));
  r.push_back(Get("/GET/PATIENT", {{"patientID", ""}}));
  r.push_back(Get("/GET/PATIENT", {{"patientID", p0.PatientID}, {"patientIDx", p0.PatientIDx}}));

  for (const auto* patient : {&p0, &p1})
    r.push_back(Get("/GET/TREATMENT", {{"patientIDx", patient->PatientIDx}}));
  r.push_back(Get("/GET/TREATMENT", {{"patientIDx", "nobody"}}));
  r.push_back(Get("/GET/TREATMENT"));
  r.push_back(Get("/GET/TREATMENT", {{"patientIDx", ""}}));

  for (const char* route : {"/GET/EMBRYOID", "/GET/EMBRYODATA"}) {
    r.push_back(Get(route, {{"patientIDx", p0.PatientIDx}, {"treatmentName", t1.TreatmentName}}));
    r.push_back(Get(route, {{"patientIDx", p2.PatientIDx},
                            {"treatmentName", p2.Treatments.at(1).TreatmentName}}));
    r.push_back(Get(route, {{"patientIDx", p0.PatientIDx}, {"treatmentName", "No embryos"}}));
    r.push_back(Get(route, {{"patientIDx", p0.PatientIDx}, {"treatmentName", "Planned"}}));
    r.push_back(Get(route, {{"patientIDx", "nobody"}, {"treatmentName", t1.TreatmentName}}));
    r.push_back(Get(route, {{"patientIDx", p0.PatientIDx}}));
    r.push_back(Get(route, {{"patientIDx", p0.PatientIDx}, {"treatmentName", ""}}));
  }

  // The single-embryo routes on every kind of well, and on embryo IDs that are not there.
  for (const char* route : {"/GET/FERTILIZATIONTIME", "/GET/ANNOTATION", "/GET/EVALUATION",
                            "/GET/EMBRYOFATE", "/GET/EMBRYODETAILS", "/GET/OXASCORE"}) {
    for (const auto& embryo : slide.Embryos)
      r.push_back(Get(route, {{"embryoID", embryo.EmbryoID}}));
    for (const std::string& id :
         {unusedWell, emptyEmbryo, unknownSlide, invalid, wellTooHigh, std::string()})
      r.push_back(Get(route, {{"embryoID", id}}));
    if (std::string(route) != "/GET/OXASCORE") r.push_back(Get(route));
  }
  for (const char* name : {"PN", "t2", "Diameter", "Note", "AnnotationUserName", "none such"})
    r.push_back(Get("/GET/ANNOTATION", {{"embryoID", e1}, {"annotationName", name}}));
  r.push_back(Get("/GET/OXASCORE"));
  r.push_back(Get("/GET/OXASCORE", {{"patientIDx", p0.PatientIDx}}));
  // The other slides: other instruments, the short slide ID form, ongoing slides.
  for (const TSampleSlide* other : SlidesWithEmbryos(inst)) {
    if (other == &slide) continue;
    r.push_back(Get("/GET/EMBRYODETAILS", {{"embryoID", EmbryoID(*other, 2)}}));
    r.push_back(Get("/GET/IMAGERUNS", {{"embryoID", EmbryoID(*other, 1)}}));
    r.push_back(Get("/GET/IMAGE", {{"embryoID", EmbryoID(*other, 1)}, {"imageRun", "2"}}));
  }

  r.push_back(Get("/GET/BARCODEINFO", {{"barcode", slide.Barcode}}));
  r.push_back(Get("/GET/BARCODEINFO", {{"barcode", p1.Treatments.at(1).Slides.at(0).Barcode}}));
  r.push_back(Get("/GET/BARCODEINFO", {{"barcode", "none"}}));
  r.push_back(Get("/GET/BARCODEINFO"));
  r.push_back(Get("/GET/BARCODEINFO", {{"barcode", ""}}));
  r.push_back(Get("/GET/SYSTEMINFO"));

  for (const auto* patient : {&p0, &p1, &p2})
    r.push_back(Get("/GET/TRANSFERS", {{"patientIDx", patient->PatientIDx}}));
  r.push_back(Get("/GET/TRANSFERS", {{"patientIDx", "nobody"}}));
  r.push_back(Get("/GET/TRANSFERS"));
  for (const auto* patient : {&p0, &p1, &p2})
    for (const auto& treatment : patient->Treatments)
      if (treatment.HasTransfer)
        r.push_back(Get("/GET/TRANSFERINFO",
                        {{"transferDate", FormatDateDots(treatment.Transfer.TransferDate)},
                         {"patientIDx", patient->PatientIDx}}));
  const std::string firstTransfer = FormatDateDots(t1.Transfer.TransferDate);
  r.push_back(
      Get("/GET/TRANSFERINFO", {{"transferDate", "2001.01.01"}, {"patientIDx", p0.PatientIDx}}));
  r.push_back(
      Get("/GET/TRANSFERINFO", {{"transferDate", "31.12.2001"}, {"patientIDx", p0.PatientIDx}}));
  r.push_back(
      Get("/GET/TRANSFERINFO", {{"transferDate", "2001-01-01"}, {"patientIDx", p0.PatientIDx}}));
  r.push_back(
      Get("/GET/TRANSFERINFO", {{"transferDate", firstTransfer}, {"patientIDx", "nobody"}}));
  r.push_back(Get("/GET/TRANSFERINFO", {{"transferDate", ""}, {"patientIDx", p0.PatientIDx}}));
  r.push_back(Get("/GET/TRANSFERINFO", {{"transferDate", firstTransfer}, {"patientIDx", ""}}));
  r.push_back(Get("/GET/TRANSFERINFO", {{"transferDate", firstTransfer}}));

  // Pictures. Runs are taken 0.5 h after fertilization and every 20 minutes after that; the
  // focal planes are 0, -15 and 15, steps -1, 0 and 1 from the central one.
  const std::vector<TParamList> images = {
      {{"embryoID", e1}, {"imageRun", "1"}},
      {{"embryoID", e1}, {"imageRun", "3"}},
      {{"embryoID", e1}, {"imageRun", "2"}, {"focalPlane", "1"}},
      {{"embryoID", e1}, {"imageRun", "2"}, {"focalPlane", "-1"}},
      {{"embryoID", e1}, {"imageRun", "1"}, {"focalPlane", "2"}},
      {{"embryoID", e1}, {"imageRun", "1"}, {"focalPlane", "abc"}},
      {{"embryoID", e1}, {"imageRun", "4"}},
      {{"embryoID", e1}, {"imageRun", "0"}},
      {{"embryoID", e1}, {"imageRun", "x"}},
      {{"embryoID", e1}, {"imageTime", "0.6"}},
      {{"embryoID", e1}, {"imageTime", "1.2"}, {"focalPlane", "1"}},
      {{"embryoID", e1}, {"imageTime", "1"}, {"maxDiff", "1"}},
      {{"embryoID", e1}, {"imageTime", "1"}, {"maxDiff", "30"}},
      {{"embryoID", e1}, {"imageTime", "50"}},
      {{"embryoID", e1}, {"imageTime", "abc"}},
      {{"embryoID", e1}, {"imageTime", "0.05"}},
      {{"embryoID", e1}, {"imageTime", "0.6"}, {"imageRun", "3"}},
      {{"embryoID", e1}, {"imageRun", "2"}, {"imageOverlay", "true"}},
      {{"embryoID", e1}, {"imageTime", "0.9"}, {"focalPlane", "-1"}, {"imageOverlay", "true"}},
      {{"embryoID", e1}, {"imageRun", "2"}, {"imageOverlay", "True"}},
      {{"embryoID", e1}, {"maxDiff", "5"}},
      {{"embryoID", e1}},
      {{"imageRun", "1"}, {"imageTime", "1"}},
      {{"embryoID", unusedWell}, {"imageRun", "1"}},
      {{"embryoID", emptyEmbryo}, {"imageRun", "1"}},
      {{"embryoID", unknownSlide}, {"imageRun", "1"}},
      {{"embryoID", invalid}, {"imageRun", "1"}},
  };
  for (const TParamList& params : images) {
    r.push_back(Get("/GET/IMAGE", params));
    r.push_back(Get("/GET/IMAGETIME", params));
  }
  const std::vector<TParamList> lastImages = {
      {{"embryoID", e1}},
      {{"embryoID", e1}, {"focalPlane", "1"}},
      {{"embryoID", e1}, {"focalPlane", "-1"}},
      {{"embryoID", e1}, {"focalPlane", "2"}},
      {{"embryoID", e1}, {"imageOverlay", "true"}},
      {{"embryoID", EmbryoID(slide, 5)}},
      {{"embryoID", unusedWell}},
      {{"embryoID", emptyEmbryo}},
      {{"embryoID", unknownSlide}},
      {{"embryoID", invalid}},
      {},
  };
  for (const TParamList& params : lastImages) r.push_back(Get("/GET/LASTIMAGE", params));
  for (const TParamList& params : lastImages) r.push_back(Get("/GET/IMAGERUNS", params));
  const std::vector<TParamList> archives = {
      {{"embryoID", e1}},
      {{"embryoID", e1}, {"focalPlane", "0"}},
      {{"embryoID", e1}, {"focalPlane", "1"}},
      {{"embryoID", e1}, {"focalPlane", "-1"}},
      {{"embryoID", e1}, {"focalPlane", "2"}},
      {{"embryoID", e1}, {"focalPlane", "abc"}},
      {{"embryoID", e1}, {"imageOverlay", "true"}},
      {{"embryoID", e1}, {"focalPlane", "0"}, {"imageOverlay", "true"}},
      {{"embryoID", EmbryoID(slide, 4)}},
      {{"embryoID", unusedWell}},
      {{"embryoID", emptyEmbryo}},
      {{"embryoID", unknownSlide}},
      {{"embryoID", invalid}},
      {},
  };
  for (const TParamList& params : archives) r.push_back(Get("/GET/ALLIMAGES", params));

  // HEAD: the status line and content type of the GET, no body.
  r.push_back(Head("/GET/ALLIMAGES", {{"embryoID", e1}}));
  r.push_back(Head("/GET/IMAGE", {{"embryoID", e1}, {"imageRun", "1"}}));
  r.push_back(Head("/GET/LASTIMAGE", {{"embryoID", unusedWell}}));
  r.push_back(Head("/GET/PATIENTS"));
  return r;
}

// A fresh copy of the installation: every write route with its refusals, each followed by the
// reads that show what it wrote.
std::vector<TRequest> WriteRequests(const TSampleInstallation& inst, const std::string& user,
                                    const std::string& password) {
  const auto& p0 = inst.Patients.at(0);
  const auto& t1 = p0.Treatments.at(0);
  const TSampleSlide& slide = t1.Slides.at(0);
  const std::string e1 = EmbryoID(slide, 1);
  const std::string e3 = EmbryoID(slide, 3);
  const std::string oldTransfer = FormatDateDots(t1.Transfer.TransferDate);

  std::vector<TRequest> r;
  r.push_back(Get("/LOGIN", {{"username", user}, {"password", password}}, TAuth::None));
  r.back().TakesToken = true;

  const std::string patient =
      R"({"PatientIDx":"GOLDEN-IDX-1","PatientID":"GOLDEN-1","FirstName":"Ebba",)"
      R"("LastName":"Åkesson","DateOfBirth":"1987.05.04"})";
  r.push_back(Post("/POST/PATIENT", patient));
  r.push_back(Post("/POST/PATIENT", patient));
  r.push_back(Post("/POST/PATIENT",
                   R"({"PatientIDx":")" + p0.PatientIDx + R"(","PatientID":")" + p0.PatientID +
                       R"(","FirstName":"A","LastName":"B","DateOfBirth":"1990.01.01"})"));
  r.push_back(Post("/POST/PATIENT", R"({"PatientIDx":"GOLDEN-IDX-2","PatientID":"GOLDEN-2"})"));
  r.push_back(Post("/POST/PATIENT",
                   R"({"PatientIDx":"GOLDEN-IDX-2","PatientID":"GOLDEN-2",)"
                   R"("FirstName":"Jo","LastName":"Ek","DateOfBirth":"04.05.1987"})"));
  r.push_back(Post("/POST/PATIENT", R"({"PatientIDx":"GOLDEN-IDX-2",)"));
  r.push_back(Post("/POST/PATIENT", "[1,2]"));
  r.push_back(Post("/POST/PATIENT", ""));
  // Numbers where texts are expected are taken as their JSON text.
  r.push_back(Post("/POST/PATIENT", R"({"PatientIDx":12345,"PatientID":67890,"FirstName":"Tor",)"
                                    R"("LastName":"Berg","DateOfBirth":"1979.11.30"})"));
  r.push_back(Get("/GET/PATIENT", {{"patientID", "GOLDEN-1"}}));
  r.push_back(Get("/GET/PATIENT", {{"patientID", "67890"}}));
  r.push_back(Get("/GET/PATIENT", {{"patientID", "GOLDEN-2"}}));
  r.push_back(Get("/GET/PATIENTS"));
  r.push_back(Get("/GET/TREATMENT", {{"patientIDx", "GOLDEN-IDX-1"}}));

  auto treatment = [](const std::string& patientIDx, const std::string& idx,
                      const std::string& name, const std::string& start) {
    return Post("/POST/TREATMENT", R"({"PatientIDx":")" + patientIDx + R"(","TreatmentIDx":")" +
                                       idx + R"(","TreatmentName":")" + name +
                                       R"(","StartDate":")" + start + R"("})");
  };
  r.push_back(treatment("GOLDEN-IDX-1", "GT-1", "Golden cycle", "2024.02.01"));
  r.push_back(Get("/GET/TREATMENT", {{"patientIDx", "GOLDEN-IDX-1"}}));
  r.push_back(treatment("GOLDEN-IDX-1", "GT-1", "Golden cycle", "2024.02.01"));    // updated
  r.push_back(treatment("GOLDEN-IDX-1", "GT-1", "Golden cycle 2", "2024.03.01"));  // renamed
  r.push_back(treatment("GOLDEN-IDX-1", "GT-2", "Golden cycle 2", "2024.03.01"));  // name taken
  r.push_back(treatment("GOLDEN-IDX-1", "GT-3", "Second cycle", "2024.04.01"));
  r.push_back(treatment("GOLDEN-IDX-1", "GT-3", "Golden cycle 2", "2024.04.01"));  // rename onto
  r.push_back(treatment(p0.PatientIDx, "GT-4", t1.TreatmentName, "2024.04.01"));
  r.push_back(treatment("nobody", "GT-5", "Cycle", "2024.04.01"));
  r.push_back(treatment("GOLDEN-IDX-1", "GT-6", "Cycle", "1.4.2024"));
  r.push_back(Post("/POST/TREATMENT", R"({"PatientIDx":"GOLDEN-IDX-1","TreatmentName":"Cycle"})"));
  r.push_back(Post("/POST/TREATMENT", "not json"));
  r.push_back(Get("/GET/TREATMENT", {{"patientIDx", "GOLDEN-IDX-1"}}));
  r.push_back(Get("/GET/TREATMENT", {{"patientIDx", p0.PatientIDx}}));
  r.push_back(
      Get("/GET/EMBRYOID", {{"patientIDx", "GOLDEN-IDX-1"}, {"treatmentName", "Golden cycle 2"}}));
  r.push_back(
      Get("/GET/EMBRYODATA", {{"patientIDx", "GOLDEN-IDX-1"}, {"treatmentName", "Second cycle"}}));
  r.push_back(Get("/GET/TRANSFERS", {{"patientIDx", "GOLDEN-IDX-1"}}));

  auto outcome = [](const std::string& embryo, const std::string& hcg, const std::string& sacs,
                    const std::string& beats, const std::string& born, const std::string& abortion,
                    const std::string& date) {
    return Post("/POST/OUTCOME", R"({"EmbryoID":")" + embryo + R"(","HCGTest":")" + hcg +
                                     R"(","GestationalSacs":)" + sacs + R"(,"FetalHeartBeat":)" +
                                     beats + R"(,"LiveBornBabies":)" + born + R"(,"Abortion":")" +
                                     abortion + R"(","TransferDate":")" + date + R"("})");
  };
  r.push_back(outcome(e1, "Negative", "0", "0", "0", "Unknown", "2024.01.20"));
  r.push_back(outcome(e3, "Positive", "2", "1.6", "1", "No", "2024.01.20"));
  r.push_back(outcome(e1, "positive", "1", "1", "1", "No", "2024.01.20"));
  r.push_back(outcome(e1, "Positive", "1", "1", "1", "Maybe", "2024.01.20"));
  r.push_back(outcome(e1, "Positive", "1", "1", "1", "No", "20.01.2024"));
  r.push_back(outcome("nonsense", "Positive", "1", "1", "1", "No", "2024.01.20"));
  r.push_back(outcome(e1, "Positive", R"("2")", "1", "1", "No", "2024.01.20"));
  r.push_back(Post("/POST/OUTCOME", R"({"EmbryoID":")" + e1 + R"(","HCGTest":"Positive"})"));
  r.push_back(Get("/GET/TRANSFERS", {{"patientIDx", p0.PatientIDx}}));
  r.push_back(
      Get("/GET/TRANSFERINFO", {{"transferDate", "2024.01.20"}, {"patientIDx", p0.PatientIDx}}));
  r.push_back(
      Get("/GET/TRANSFERINFO", {{"transferDate", oldTransfer}, {"patientIDx", p0.PatientIDx}}));
  r.push_back(Get("/GET/EMBRYOFATE", {{"embryoID", e1}}));
  r.push_back(Get("/GET/EMBRYOFATE", {{"embryoID", e3}}));
  r.push_back(
      Get("/GET/EMBRYODATA", {{"patientIDx", p0.PatientIDx}, {"treatmentName", t1.TreatmentName}}));
  return r;
}

// ---- Recording one answer ----

std::string HexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

std::string SHA256Hex(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return "no digest";
  return HexOf(digest, length);
}

std::string MethodName(zip_uint16_t method) {
  switch (method) {
    case ZIP_CM_STORE: return "store";
    case ZIP_CM_DEFLATE: return "deflate";
    default: return "method " + std::to_string(method);
  }
}

std::string LocalTimeText(std::time_t t) {
  std::tm tm{};
  LocalTime(t, tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The archive as its entries, in the order they are stored.
//
// Normalised: an entry's modification time is the moment the server writes the archive, so it
// differs on every run. A time from the moment the request was sent to the moment its answer
// arrived (widened by the two seconds a zip time is rounded down to) is written as "time of the
// request"; any other time is written as it is, which then shows as a difference.
TJSON NormalisedArchive(const std::string& body, std::time_t sent, std::time_t answered) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  zip_t* archive =
      source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (archive == nullptr) {
    const std::string text = zip_error_strerror(&error);
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return TJSON{{"unreadable", text}};
  }
  zip_error_fini(&error);

  TJSON entries = TJSON::array();
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) {
      entries.push_back({{"unreadable", zip_strerror(archive)}});
      continue;
    }
    std::string content;
    if (zip_file_t* file = zip_fopen_index(archive, index, 0)) {
      char buffer[8192];
      zip_int64_t n;
      while ((n = zip_fread(file, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(n));
      if (n < 0) content = "unreadable: " + std::string(zip_file_strerror(file));
      zip_fclose(file);
    } else {
      content = "unreadable: " + std::string(zip_strerror(archive));
    }
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(st.crc));
    const bool duringRequest = st.mtime >= sent - 2 && st.mtime <= answered + 2;
    entries.push_back(
        {{"name", st.name ? st.name : ""},
         {"size", st.size},
         {"crc32", crc},
         {"sha256", SHA256Hex(content.data(), content.size())},
         {"method", MethodName(st.comp_method)},
         {"mtime", duringRequest ? std::string("time of the request") : LocalTimeText(st.mtime)}});
  }
  zip_close(archive);  // also frees the source
  return entries;
}

// Normalised: the token of a successful login is new on every run. Its value is replaced by
// "present" in the body, so the rest of the body is still compared byte for byte; a body without
// the token it announced keeps its text and shows as a difference.
std::string NormalisedLoginBody(const std::string& body, std::string& token) {
  const TJSON json = TJSON::parse(body, nullptr, false);
  token.clear();
  if (json.is_object() && json.contains("Token") && json["Token"].is_string())
    token = json["Token"].get<std::string>();
  if (token.empty()) return body;
  std::string text = body;
  const std::size_t at = text.find(token);
  if (at == std::string::npos || text.find(token, at + 1) != std::string::npos) return body;
  return text.replace(at, token.size(), "present");
}

// The request as the table shows it. The password of the generated web user is made on the spot
// by the harness, so it is shown as "(password)".
std::string RequestText(const TRequest& request, const std::string& password) {
  std::string query;
  for (const TParam& param : request.Params) {
    if (!query.empty()) query += '&';
    query += !password.empty() && param.Value == password
                 ? e2e::EncodeQuery({{param.Name, ""}}) + "(password)"
                 : e2e::EncodeQuery({param});
  }
  std::string text = request.Method + " " + request.Route + (query.empty() ? "" : "?" + query);
  switch (request.Auth) {
    case TAuth::Token: break;
    case TAuth::None: text += " (no token)"; break;
    case TAuth::Wrong: text += " (unknown token)"; break;
  }
  return text;
}

// ---- Comparing ----

std::string Shown(const TJSON& value) {
  std::string text = value.dump(-1, ' ', false, TJSON::error_handler_t::replace);
  return text.size() > 160 ? text.substr(0, 160) + "..." : text;
}

std::string Excerpt(const std::string& text, std::size_t at) {
  const std::size_t from = at > 30 ? at - 30 : 0;
  return std::string("\"") + text.substr(from, 80) + "\"";
}

// The first place where the answer departs from the recorded one, as "where: recorded ...,
// answered ...", or nothing when they are equal.
std::optional<std::string> FirstDifference(const TJSON& recorded, const TJSON& answered,
                                           const std::string& where) {
  if (recorded == answered) return std::nullopt;
  if (recorded.type() != answered.type())
    return where + ": recorded " + Shown(recorded) + ", answered " + Shown(answered);
  if (recorded.is_object()) {
    for (const auto& [key, value] : recorded.items()) {
      if (!answered.contains(key))
        return where + "." + key + ": recorded " + Shown(value) + ", answered nothing";
      if (auto d = FirstDifference(value, answered[key], where + "." + key)) return d;
    }
    for (const auto& [key, value] : answered.items())
      if (!recorded.contains(key))
        return where + "." + key + ": not recorded, answered " + Shown(value);
  } else if (recorded.is_array()) {
    const std::size_t common = std::min(recorded.size(), answered.size());
    for (std::size_t i = 0; i < common; ++i)
      if (auto d = FirstDifference(recorded[i], answered[i], where + "[" + std::to_string(i) + "]"))
        return d;
    return where + ": recorded " + std::to_string(recorded.size()) + " elements, answered " +
           std::to_string(answered.size());
  } else if (recorded.is_string()) {
    const std::string& a = recorded.get_ref<const std::string&>();
    const std::string& b = answered.get_ref<const std::string&>();
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    return where + ": first difference at byte " + std::to_string(at) + ": recorded " +
           Excerpt(a, at) + ", answered " + Excerpt(b, at);
  }
  return where + ": recorded " + Shown(recorded) + ", answered " + Shown(answered);
}

// ---- The test ----

class TGoldenAnswerTest : public e2e::TE2ETest {
 protected:
  // The clock of the write phase. The posting routes stamp what they write with the current time
  // and the treatment list is ordered by those stamps, so a fixed clock keeps every write's place
  // and value the same on every run. Later than every date the generator writes.
  static std::chrono::system_clock::time_point FixedClock() {
    return std::chrono::sys_days{std::chrono::year{2025} / 3 / 3} + std::chrono::hours{10};
  }

  struct TClockGuard {
    TClockGuard() {
      SetClockSource([] { return FixedClock(); });
    }
    ~TClockGuard() { SetClockSource({}); }
  };

  static e2e::TServerOptions Options() {
    e2e::TServerOptions options;
    options.Sample = GoldenSample();
    options.RequestsPerSecond = 100000;  // the table is not about the rate limit
    options.MaxConnections = 10;
    return options;
  }

  TJSON Send(const TRequest& request, std::string& token) {
    e2e::TClient client(Port());
    TAnswer answer;
    const std::time_t sent = std::time(nullptr);
    if (!client.Open()) {
      answer.Error = client.Error();
    } else {
      THeaderList headers;
      if (request.Auth == TAuth::Token) headers.emplace_back("API-token", token);
      if (request.Auth == TAuth::Wrong) headers.emplace_back("API-token", kWrongToken);
      const std::string query = e2e::EncodeQuery(request.Params);
      answer =
          client.Send(request.Method, request.Route + (query.empty() ? "" : "?" + query), headers,
                      request.Body, request.Method == "POST" ? "application/json" : "");
    }
    const std::time_t answered = std::time(nullptr);

    TJSON entry = TJSON::object();
    entry["request"] = RequestText(request, Password());
    if (request.Method == "POST") entry["requestBody"] = request.Body;
    entry["status"] = answer.Status;
    if (!answer.Error.empty()) entry["transportError"] = answer.Error;
    entry["reason"] = answer.Reason;
    const std::string contentType = answer.Header("Content-Type");
    entry["contentType"] = contentType;
    if (request.Method == "HEAD") return entry;  // no body is read
    if (request.Route == "/LOGIN") {
      std::string issued;
      entry["body"] = NormalisedLoginBody(answer.Body, issued);
      if (request.TakesToken) token = issued;
    } else if (contentType.starts_with("image/jpeg")) {
      entry["picture"] = {{"sha256", SHA256Hex(answer.Body.data(), answer.Body.size())},
                          {"length", answer.Body.size()}};
    } else if (contentType.starts_with("images/zip")) {
      entry["archive"] = NormalisedArchive(answer.Body, sent, answered);
    } else {
      entry["body"] = answer.Body;
    }
    return entry;
  }

  void Play(const std::vector<TRequest>& requests, TJSON& answers) {
    std::string token;
    for (const TRequest& request : requests) answers.push_back(Send(request, token));
  }

  // Both phases, each on a freshly generated installation.
  TJSON PlayTable() {
    TJSON answers = TJSON::array();
    StartServer(Options());
    if (HasFatalFailure()) return answers;
    Play(ReadRequests(Installation(), UserName(), Password()), answers);
    StopServer();

    {
      const TClockGuard clock;
      StartServer(Options());  // generates the installation anew, over the first one
      if (HasFatalFailure()) return answers;
      Play(WriteRequests(Installation(), UserName(), Password()), answers);
      StopServer();
    }
    return answers;
  }
};

TEST_F(TGoldenAnswerTest, EveryAnswerIsTheRecordedOne) {
  // Normalised: local times are the machine's, and the archive's entry times are local times. A
  // fixed zone with daylight saving and an offset from UTC makes the run the same on every
  // machine, and a mix-up of local time and UTC shows in the entry times.
  ASSERT_TRUE(UseTimeZone("CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200))
      << "the run needs the zone CET-1CEST,M3.5.0,M10.5.0/3 (on Windows: start it with that TZ)";

  const char* record = std::getenv("OVIX_GOLDEN_RECORD");
  if (record != nullptr && std::string(record) == "1") {
    const TJSON first = PlayTable();
    ASSERT_FALSE(HasFailure());
    const TJSON second = PlayTable();
    ASSERT_FALSE(HasFailure());
    if (const auto d = FirstDifference(first, second, "answers"))
      FAIL() << "two plays of the table differ, nothing written: " << *d;
    for (const auto& entry : first)
      ASSERT_NE(entry["status"], 0) << entry["request"] << " got no answer";
    TJSON document = TJSON::object();
    document["about"] =
        "Answers of every route on the installation of tests/golden/AnswerGoldenTest.cpp, "
        "compared by that test. Written with OVIX_GOLDEN_RECORD=1; never edit by hand.";
    document["answers"] = first;
    std::ofstream out(OVIX_GOLDEN_FILE, std::ios::binary | std::ios::trunc);
    out << document.dump(1, ' ', false) << "\n";
    ASSERT_TRUE(out.good()) << "cannot write " << OVIX_GOLDEN_FILE;
    GTEST_SKIP() << "recorded " << first.size() << " answers in " << OVIX_GOLDEN_FILE
                 << "; nothing was compared";
  }

  std::ifstream in(OVIX_GOLDEN_FILE, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no recorded answers in " << OVIX_GOLDEN_FILE;
  const TJSON document = TJSON::parse(in, nullptr, false);
  ASSERT_TRUE(document.is_object() && document.contains("answers") &&
              document["answers"].is_array())
      << OVIX_GOLDEN_FILE << " is not a table of answers";
  const TJSON& recorded = document["answers"];

  const TJSON answered = PlayTable();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(answered.size(), recorded.size())
      << "the table sends another number of requests than were recorded: re-record on purpose";
  int differing = 0;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    // A changed request is a changed table, not a changed answer.
    ASSERT_EQ(answered[i]["request"], recorded[i]["request"])
        << "request " << i << " is not the one recorded: re-record on purpose";
    ASSERT_EQ(answered[i].value("requestBody", ""), recorded[i].value("requestBody", ""))
        << "request " << i << " posts another body than the one recorded: re-record on purpose";
    if (const auto d = FirstDifference(recorded[i], answered[i], "answer")) {
      ++differing;
      ADD_FAILURE() << "#" << i << " " << recorded[i]["request"].get<std::string>() << "\n  " << *d;
    }
  }
  EXPECT_EQ(differing, 0) << "of " << recorded.size() << " answers";
}

}  // namespace

}  // namespace ovix
