/*
 * Answers which slides of a patient belong to a named treatment from two in-memory maps instead of
 * a query per request. Read fills both maps in one pass over General; Lookup gives the cache a way
 * to load them, a way to swap in a new result, and the search itself.
 */
#include "TreatmentSlides.h"

#include <sqlite3.h>

#include <algorithm>

#include "Connection.h"

namespace ovix {

std::optional<TTreatmentSlides::TData> TTreatmentSlides::Read(TDBConnection& AConnection) {
  // The comparisons with 'PatientIDx' and 'TreatmentID' stay SQLite's, as in the statement.
  TSQLStatement rows = AConnection.GetQuietStatement(
      "SELECT ID, Val, Par='PatientIDx' FROM General WHERE Par='TreatmentID' OR "
      "Par='PatientIDx'");
  if (!rows.IsValid()) return std::nullopt;
  TData data;
  while (rows.StepRow()) {
    const int idType = rows.ColumnType(0);
    if (idType == SQLITE_NULL) continue;  // matches no slide
    // Reading goes on with the flag down: the finished data then says "cannot answer", which is
    // different from the nullopt of a failed read.
    if (idType != SQLITE_TEXT) data.Usable = false;
    if (rows.ColumnInt(2) != 0) {
      // The statement compares the key as bound text: only stored text can equal it.
      const int keyType = rows.ColumnType(1);
      if (keyType == SQLITE_NULL) continue;
      if (keyType != SQLITE_TEXT) data.Usable = false;
      data.SlidesOfPatient[rows.ColumnText(1)].push_back(rows.ColumnText(0));
    } else {
      data.TreatmentsOfSlide[rows.ColumnText(0)].push_back(rows.ColumnText(1));
    }
  }
  // StepRow also returns false on an error. Only dbNoData proves that every row was read; a
  // partial map would silently lack slides.
  if (rows.Result() != dbNoData) return std::nullopt;
  for (auto& [patient, slides] : data.SlidesOfPatient) {
    std::sort(slides.begin(), slides.end());
    // unique drops only equal neighbours, hence the sort first: B, A, B becomes A, B.
    slides.erase(std::unique(slides.begin(), slides.end()), slides.end());
  }
  return data;
}

bool TTreatmentSlides::Lookup(TDBConnection& AConnection, const TFreshness& AFreshness,
                              const std::string& APatientIDx, const std::string& ATreatmentName,
                              TTextList& ASlideIDs) {
  return FCache.Use(
      AFreshness, [&](const TData*) { return Read(AConnection); },
      [](TData& AData, TData&& ANew) { AData = std::move(ANew); },
      [&](const TData& AData) {
        if (!AData.Usable) return false;
        const auto slides = AData.SlidesOfPatient.find(APatientIDx);
        // An unknown patient is a full answer: true, with nothing appended.
        if (slides == AData.SlidesOfPatient.end()) return true;
        for (const std::string& slide : slides->second) {
          const auto treatments = AData.TreatmentsOfSlide.find(slide);
          if (treatments == AData.TreatmentsOfSlide.end()) continue;
          for (const std::string& name : treatments->second) {
            if (name == ATreatmentName) ASlideIDs.push_back(slide);
          }
        }
        return true;
      });
}

}  // namespace ovix
