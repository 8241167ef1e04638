/*
 * Turns the rows of a slide's Images table into sorted picture lists, one per well and focal
 * plane, and answers lookups from them. A refresh has two halves: Read compares the table with the
 * data held and returns either the appended rows or the whole table, and Apply merges them. Read
 * runs without the lookup lock and so must leave the held data alone; Apply runs under the
 * exclusive lock. Rows that do not fit the index's types are still counted but make the index
 * unusable.
 */
#include "ImageIndex.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "Connection.h"

namespace ovix {

namespace {

bool FitsInt32(std::int64_t AValue) {
  return AValue >= std::numeric_limits<std::int32_t>::min() &&
         AValue <= std::numeric_limits<std::int32_t>::max();
}

// The row id settles equal runs and times, so two different rows never tie and a run's first
// picture is well defined.
bool Precedes(const TImageIndex::TPicture& A, const TImageIndex::TPicture& B) {
  if (A.Run != B.Run) return A.Run < B.Run;
  if (A.Time != B.Time) return A.Time < B.Time;
  return A.RowID < B.RowID;
}

// The first picture of ARun in a plane sorted by Precedes.
const TImageIndex::TPicture* FirstOfRun(const std::vector<TImageIndex::TPicture>& APictures,
                                        std::int32_t ARun) {
  // Comparing by run alone is enough because Precedes sorts by run first. For runs 1, 3, 3, 7,
  // asking for 3 lands on the first 3; asking for 4 lands on 7, which the check below turns into
  // null.
  const auto found = std::lower_bound(APictures.begin(), APictures.end(), ARun,
                                      [](const TImageIndex::TPicture& APicture,
                                         std::int32_t AValue) { return APicture.Run < AValue; });
  return (found != APictures.end() && found->Run == ARun) ? &*found : nullptr;
}

}  // namespace

// ---- Lookups ----

std::optional<TImageIndex::TPicture> TImageIndex::TData::ByRun(int AWell, int AFocal,
                                                               int ARun) const {
  const auto plane = Planes.find({AWell, AFocal});
  if (plane == Planes.end()) return std::nullopt;
  const TPicture* picture = FirstOfRun(plane->second.Pictures, ARun);
  if (picture == nullptr) return std::nullopt;
  return *picture;
}

std::optional<TImageIndex::TPicture> TImageIndex::TData::Last(int AWell, int AFocal) const {
  const auto plane = Planes.find({AWell, AFocal});
  if (plane == Planes.end() || plane->second.Pictures.empty()) return std::nullopt;
  // back() has the highest run but that run's latest time, so the search goes back to the run's
  // start: with run 9 at times 2.0 and 2.5 at the end, the 2.0 picture is returned.
  return *FirstOfRun(plane->second.Pictures, plane->second.Pictures.back().Run);
}

// Reads focal plane 0 only and appends one entry per picture, so a run with two pictures there is
// listed twice; a well without that plane leaves ARuns as it was.
void TImageIndex::TData::Runs(int AWell, TImageRunList& ARuns) const {
  const auto plane = Planes.find({AWell, 0});
  if (plane == Planes.end()) return;
  ARuns.reserve(ARuns.size() + plane->second.Pictures.size());
  for (const TPicture& picture : plane->second.Pictures) {
    ARuns.push_back(TImageRun{picture.Run, picture.Time});
  }
}

void TImageIndex::TData::FocalPlanesAtLatestTime(int AWell, TIntList& APlanes) const {
  // The map sorts by well, then focal, so the smallest possible focal value finds the well's first
  // plane, negative ones included.
  const auto first = Planes.lower_bound({AWell, std::numeric_limits<int>::min()});
  bool any = false;
  double latest = 0;
  for (auto plane = first; plane != Planes.end() && plane->first.first == AWell; ++plane) {
    if (plane->second.AtMaxTime == 0) continue;
    if (!any || plane->second.MaxTime > latest) latest = plane->second.MaxTime;
    any = true;
  }
  if (!any) return;
  for (auto plane = first; plane != Planes.end() && plane->first.first == AWell; ++plane) {
    // Exact comparison works here, since latest is a copy of one of these values. Planes -1, 0 and
    // 1 with latest times 5.0 (one picture), 5.0 (two) and 4.0 give -1, 0, 0.
    if (plane->second.AtMaxTime == 0 || plane->second.MaxTime != latest) continue;
    APlanes.insert(APlanes.end(), static_cast<std::size_t>(plane->second.AtMaxTime),
                   plane->first.second);
  }
}

// ---- Reading the table ----

namespace {

// Columns AFirst.. of the statement: Well, Focal, Run, Time.
TImageIndex::TRowKey KeyOf(const TSQLStatement& AStatement, int AFirst, bool& ARegular) {
  TImageIndex::TRowKey key;
  key.Well = AStatement.ColumnInt64(AFirst);
  key.Focal = AStatement.ColumnInt64(AFirst + 1);
  key.Run = AStatement.ColumnInt64(AFirst + 2);
  key.Time = AStatement.ColumnDouble(AFirst + 3);
  // Only what compares in SQL exactly as it does here: whole numbers for the keys, numbers for
  // the time (a NULL time, for one, is no latest time, where 0 would be).
  ARegular = true;
  for (int column = AFirst; column < AFirst + 3; ++column) {
    ARegular = ARegular && AStatement.ColumnType(column) == SQLITE_INTEGER;
  }
  const int timeType = AStatement.ColumnType(AFirst + 3);
  ARegular = ARegular && (timeType == SQLITE_INTEGER || timeType == SQLITE_FLOAT) &&
             FitsInt32(key.Well) && FitsInt32(key.Focal) && FitsInt32(key.Run);
  return key;
}

// Appends every row the statement delivers; false when a step failed.
template <class TRowList>
bool ReadRows(TSQLStatement& AStatement, TRowList& ARows) {
  while (AStatement.StepRow()) {
    bool regular = false;
    const TImageIndex::TRowKey key = KeyOf(AStatement, 1, regular);
    // Irregular rows are kept too: the count check in Read and the last row id in Apply need them.
    ARows.push_back({AStatement.ColumnInt64(0), key, regular});
  }
  return AStatement.Result() == dbNoData;
}

}  // namespace

std::optional<TImageIndex::TChange> TImageIndex::Read(TDBConnection& AConnection,
                                                      const TData* AOld) {
  TChange change;
  {
    TSQLStatement count = AConnection.GetQuietStatement("SELECT count(*) FROM Images");
    if (!count.IsValid() || !count.StepRow()) return std::nullopt;
    change.Count = count.ColumnInt64(0);
  }
  if (AOld != nullptr && AOld->Count > 0) {
    // Rows are appended with growing row ids. The rows since are enough when the last row known
    // is still there unchanged and the count adds up (no row went away).
    TSQLStatement last =
        AConnection.GetQuietStatement("SELECT Well, Focal, Run, Time FROM Images WHERE rowid=?1");
    if (!last.IsValid() || !last.BindInt64(1, AOld->MaxRowID)) return std::nullopt;
    bool unchanged = false;
    if (last.StepRow()) {
      bool regular = false;
      unchanged = KeyOf(last, 0, regular) == AOld->MaxRowKey;
    } else if (last.Result() != dbNoData) {
      // dbNoData would mean that the last known row is gone, which leads to the full read; any
      // other result is a failed step.
      return std::nullopt;
    }
    if (unchanged) {
      TSQLStatement added = AConnection.GetQuietStatement(
          "SELECT rowid, Well, Focal, Run, Time FROM Images WHERE rowid>?1 ORDER BY rowid");
      if (!added.IsValid() || !added.BindInt64(1, AOld->MaxRowID)) return std::nullopt;
      if (!ReadRows(added, change.Rows)) return std::nullopt;
      // With 100 rows known and 103 counted, three new rows add up. Had an older row been deleted
      // and one added, 100 + 1 would not match the count of 100, and the table is read in full.
      if (AOld->Count + static_cast<std::int64_t>(change.Rows.size()) == change.Count) {
        return change;
      }
      change.Rows.clear();
    }
  }
  change.Full = true;
  TSQLStatement all = AConnection.GetQuietStatement(
      "SELECT rowid, Well, Focal, Run, Time FROM Images ORDER BY rowid");
  if (!all.IsValid()) return std::nullopt;
  if (change.Count > 0) change.Rows.reserve(static_cast<std::size_t>(change.Count));
  if (!ReadRows(all, change.Rows)) return std::nullopt;
  change.Count = static_cast<std::int64_t>(change.Rows.size());
  return change;
}

void TImageIndex::Apply(TData& AData, TChange&& AChange) {
  if (AChange.Full) AData = TData();
  AData.Count = AChange.Count;
  for (const TRow& row : AChange.Rows) {
    AData.MaxRowID = row.RowID;
    AData.MaxRowKey = row.Key;
    if (!row.Regular) AData.Usable = false;
    if (!AData.Usable) continue;
    TPlane& plane = AData.Planes[{static_cast<int>(row.Key.Well), static_cast<int>(row.Key.Focal)}];
    const TPicture picture{static_cast<std::int32_t>(row.Key.Run), row.Key.Time, row.RowID};
    // Runs grow as pictures are added, so this is nearly always the end.
    if (plane.Pictures.empty() || Precedes(plane.Pictures.back(), picture)) {
      plane.Pictures.push_back(picture);
    } else {
      plane.Pictures.insert(
          std::upper_bound(plane.Pictures.begin(), plane.Pictures.end(), picture, Precedes),
          picture);
    }
    // A count of 0 makes the first picture set the maximum whatever its time. Times 2.0, 3.0, 3.0,
    // 1.0 end with MaxTime 3.0 and AtMaxTime 2.
    if (plane.AtMaxTime == 0 || picture.Time > plane.MaxTime) {
      plane.MaxTime = picture.Time;
      plane.AtMaxTime = 1;
    } else if (picture.Time == plane.MaxTime) {
      ++plane.AtMaxTime;
    }
  }
  // An index that cannot answer keeps only what tells its next refresh what changed.
  if (!AData.Usable) AData.Planes.clear();
}

}  // namespace ovix
