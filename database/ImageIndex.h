#pragma once

// TImageIndex is the server's own index of one slide file's pictures: for each well and focal
// plane the runs with their times and row ids, in run order, and the plane's latest time. The
// last image, an image by run, the runs of a well and the focal planes of the latest time are
// answered from it, and the picture itself is then read by its row id, so no query visits or
// sorts every picture of a plane.
//
// It is built on first use from the slide's Images table (without the pictures) and refreshed
// when the file changed (TFileCache): rows added since (the incubator appends) are read by row
// id; when rows went away or were rewritten it is built afresh. A slide whose rows it cannot
// represent exactly as SQLite would compare them (a well, plane or run that is no 32-bit integer,
// a time that is no number) is left to the installation's statements.
//
// Thread safety: as TFileCache.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "FileCache.h"
#include "Records.h"

namespace ovix {

class TDBConnection;

class TImageIndex {
 public:
  struct TPicture {
    std::int32_t Run = 0;
    double Time = 0;
    std::int64_t RowID = 0;
  };
  // A row's columns as the index keeps them, to tell whether a row was rewritten.
  struct TRowKey {
    std::int64_t Well = 0, Focal = 0, Run = 0;
    double Time = 0;
    bool operator==(const TRowKey&) const = default;
  };
  struct TPlane {
    std::vector<TPicture> Pictures;  // by run, then time, then row id
    double MaxTime = 0;
    int AtMaxTime = 0;  // pictures at MaxTime; 0 while the plane is empty
  };
  struct TData {
    bool Usable = true;
    std::int64_t Count = 0;  // rows of the table
    std::int64_t MaxRowID = 0;
    TRowKey MaxRowKey;
    std::map<std::pair<int, int>, TPlane> Planes;  // (well, focal)

    // The first picture of the run (lowest time, then row id).
    std::optional<TPicture> ByRun(int AWell, int AFocal, int ARun) const;
    // The first picture of the plane's highest run.
    std::optional<TPicture> Last(int AWell, int AFocal) const;
    void Runs(int AWell, TImageRunList& ARuns) const;
    // The planes of the well's latest time, ascending; a plane with several pictures at that
    // time is listed once for each, as the statement lists its rows.
    void FocalPlanesAtLatestTime(int AWell, TIntList& APlanes) const;
  };

  // Runs ALookup(const TData&) on the index as of the connection's snapshot (refreshing it
  // first when AFreshness says so). False when the index cannot answer: the caller runs the
  // installation's statement instead. ALookup is not called then.
  template <class FLookup>
  bool Use(TDBConnection& AConnection, const TFreshness& AFreshness, FLookup&& ALookup) {
    return FCache.Use(
        AFreshness, [&](const TData* AOld) { return Read(AConnection, AOld); }, &Apply,
        [&](const TData& AData) {
          if (!AData.Usable) return false;
          ALookup(AData);
          return true;
        });
  }
  // A picture read by its row id did not match the index: build it afresh next time.
  void Invalidate() { FCache.Invalidate(); }

 private:
  struct TRow {
    std::int64_t RowID;
    TRowKey Key;
    bool Regular;
  };
  struct TChange {
    bool Full = false;  // replace everything (else append Rows)
    std::int64_t Count = 0;
    std::vector<TRow> Rows;  // in row id order
  };
  static std::optional<TChange> Read(TDBConnection& AConnection, const TData* AOld);
  static void Apply(TData& AData, TChange&& AChange);

  TFileCache<TData> FCache;
};

}  // namespace ovix
