#pragma once

// TTreatmentSlides is the server's own map from the main file's slide parameters: the slides of
// each patient (rows "PatientIDx") and the treatment names of each slide (rows "TreatmentID").
// The slides of a patient's treatment are looked up in it instead of scanning the General table
// for every request; it is read again whenever the main file changed (TFileCache).
//
// Rows it cannot compare exactly as the installation's statement does (a slide ID that is no
// text, a patient key stored as a number) leave the lookup to that statement.
//
// Thread safety: as TFileCache.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileCache.h"
#include "Records.h"

namespace ovix {

class TDBConnection;

class TTreatmentSlides {
 public:
  // Appends the slides of the patient whose treatment has exactly this name, ascending, once
  // for each matching treatment row. False when the map cannot answer (ASlideIDs untouched).
  bool Lookup(TDBConnection& AConnection, const TFreshness& AFreshness,
              const std::string& APatientIDx, const std::string& ATreatmentName,
              TTextList& ASlideIDs);

 private:
  struct TData {
    bool Usable = true;
    std::unordered_map<std::string, std::vector<std::string>> SlidesOfPatient;  // sorted, distinct
    std::unordered_map<std::string, std::vector<std::string>> TreatmentsOfSlide;
  };
  static std::optional<TData> Read(TDBConnection& AConnection);

  TFileCache<TData> FCache;
};

}  // namespace ovix
