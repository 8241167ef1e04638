#pragma once

// TOvixDatabase is the one way into the installation's SQLite files: the main, patients and
// ongoing databases (kept open), the score database (opened per query) and a cache of per-slide
// image databases (opened on demand, closed when idle).
//
// Thread safety: every public method may be called from any thread at once, except SetClock and
// the destructor, which must not overlap other calls (the restore destroys the set only once no
// request is inside it). There is no process-wide lock: each file (TDatabaseFile) gives every
// reading query a read-only connection of its own, so the reads of every file run in parallel,
// and each file has one write connection whose lock serialises the writes of that file alone. A
// query that waits out a busy file therefore delays only the queries of that file. The locks of
// the set itself (its state, the slide cache) are held only to look something up, never while
// SQLite works. A query that reads several statements of one file reads them in one snapshot.
//
// Failures are values: every method returns a TDBResult and has already written the failure to
// the general log (errors with code 101, warnings with code 203). dbBusy means the files stayed
// locked by another process; the caller may run the whole request again.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.h"
#include "DatabaseFile.h"
#include "DbResult.h"
#include "Records.h"
#include "SqlStatement.h"

namespace ovix {

class TOvixDatabase {
 public:
  using TClock = std::function<TDateTime()>;
  // Runs inside a write's transaction after its last statement, just before the commit, and says
  // whether to commit: the request's audit trail is written there, so that no write is committed
  // without it. False rolls the write back, and the write returns dbError without a log line (its
  // caller knows why). Empty: commit.
  using TBeforeCommit = std::function<bool()>;

  // The process-wide instance, created on first use; FreeInstance destroys it so that the next
  // Instance call makes a fresh, uninitialized one.
  static TOvixDatabase* Instance();
  static void FreeInstance();

  // Stand-alone instances serve tests and tools; the server uses Instance().
  TOvixDatabase();
  virtual ~TOvixDatabase();
  TOvixDatabase(const TOvixDatabase&) = delete;
  TOvixDatabase& operator=(const TOvixDatabase&) = delete;

  // Opens the kept connections. dbNoData when MainDB.fdb or PatientsDB.fdb is missing (the caller
  // retries later), dbError when a file exists but cannot be set up. Once it has succeeded,
  // further calls answer dbOK and do nothing. Throws when SQLite is not a thread-safe build.
  [[nodiscard]] TDBResult Initialize(const std::string& ADataPath,
                                     const std::vector<std::string>& AAltSlidePaths,
                                     int ABusyTimeout_ms);
  bool IsInitialized();
  std::string DataPath() const;  // with a trailing "/"; empty before the first Initialize

  // ---- Slide cache ----
  // Closes every cached slide file unused for strictly longer than AIdleMinutes. A file that a
  // query still reads stays open until a later call finds it unused.
  void CloseIdleSlideDatabases(int AIdleMinutes);
  // The clock of the cache's last-access times (UTC); tests move time with it.
  void SetClock(TClock AClock);
  // Number of slide files open now.
  std::size_t CachedSlideCount();

  // ---- Patients file: users, patients, treatments, barcodes ----
  [[nodiscard]] TDBResult GetUserInfo(const std::string& AUserName, TUserInfo& AUserInfo);
  [[nodiscard]] TDBResult PatientExists(const TPatientInfo& APatient, bool& AExists);
  [[nodiscard]] TDBResult GetPatients(TPatientList& APatients);
  [[nodiscard]] TDBResult GetPatientByID(const std::string& APatientID, TPatientInfo& APatient);
  [[nodiscard]] TDBResult GetPatientByIDx(const std::string& APatientIDx, TPatientInfo& APatient);
  [[nodiscard]] TDBResult GetPatientBySlideID(const std::string& ASlideID, TPatientInfo& APatient);
  [[nodiscard]] TDBResult GetDateOfBirth(const std::string& APatientIDx, TDateTime& ADateOfBirth);
  [[nodiscard]] TDBResult SavePatient(const TPatientInfo& APatient, TDateTime ATimestamp,
                                      const TBeforeCommit& ABeforeCommit = {});
  [[nodiscard]] TDBResult GetTreatmentName(const std::string& APatientIDx,
                                           const std::string& ATreatmentIDx,
                                           std::string& ATreatmentName);
  [[nodiscard]] TDBResult TreatmentExists(const TTreatmentInfo& ATreatment, bool& AExists);
  [[nodiscard]] TDBResult SaveTreatment(const TTreatmentInfo& ATreatment, TDateTime ACreated,
                                        const TBeforeCommit& ABeforeCommit = {});
  [[nodiscard]] TDBResult UpdateTreatmentName(const TTreatmentInfo& ATreatment,
                                              const std::string& AOldTreatmentName,
                                              const TBeforeCommit& ABeforeCommit = {});
  [[nodiscard]] TDBResult GetTreatments(const std::string& APatientIDx, TTextList& ATreatments);
  [[nodiscard]] TDBResult GetBarcodeInfo(const std::string& ABarcodeID, TBarcodeInfo& ABarcode);

  // ---- Main file: slides, wells, outcomes, transfers, server information ----
  [[nodiscard]] TDBResult GetSlideIDs(const std::string& APatientIDx,
                                      const std::string& ATreatmentName, TTextList& ASlideIDs);
  [[nodiscard]] TDBResult GetActiveWells(const std::string& ASlideID, TIntList& AWells);
  [[nodiscard]] TDBResult GetEmbryoDetails(const std::string& ASlideID, int AWell,
                                           TEmbryoDetails& ADetails);
  [[nodiscard]] TDBResult GetFertilizationTime(const std::string& ASlideID, TDateTime& ATime);
  [[nodiscard]] TDBResult GetEmbryoFate(const std::string& ASlideID, int AWell, int& AFate);
  [[nodiscard]] TDBResult GetAnnotations(const std::string& ASlideID, int AWell,
                                         const std::string& AAnnotationName,
                                         TAnnotationList& AAnnotations);
  [[nodiscard]] TDBResult GetEvaluation(const std::string& ASlideID, int AWell,
                                        TEvaluation& AEvaluation);
  [[nodiscard]] TDBResult SaveOutcome(const std::string& ASlideID, int AWell,
                                      const TOutcomeInfo& AOutcome, TDateTime ATimestamp,
                                      const TBeforeCommit& ABeforeCommit = {});
  [[nodiscard]] TDBResult GetSystemInfo(TServerInfo& AInfo);
  [[nodiscard]] TDBResult GetTransferDates(const std::string& APatientIDx, TDateTimeList& ADates);
  [[nodiscard]] TDBResult GetTransferInfo(const std::string& APatientIDx, TDateTime ATransferDate,
                                          TTransferInfo& AInfo);

  // ---- Ongoing file ----
  [[nodiscard]] TDBResult GetInstruments(TInstrumentList& AInstruments);
  [[nodiscard]] TDBResult GetOngoingSlides(TTextList& ASlideIDs);

  // ---- Slide files: images ----
  // The focal value that asks GetImages for every focal plane.
  static constexpr int AllFocalPlanes = -2147483647 - 1;
  [[nodiscard]] TDBResult GetImageByTime(const std::string& ASlideID, int AWell, TDateTime ATime,
                                         int AWindowMinutes, int AFocal, TImageData& AImage);
  [[nodiscard]] TDBResult GetImageByRun(const std::string& ASlideID, int AWell, int ARun,
                                        int AFocal, TImageData& AImage);
  [[nodiscard]] TDBResult GetImageRuns(const std::string& ASlideID, int AWell,
                                       TImageRunList& ARuns);
  [[nodiscard]] TDBResult GetLastImage(const std::string& ASlideID, int AWell, int AFocal,
                                       TImageData& AImage);
  [[nodiscard]] TDBResult GetImages(const std::string& ASlideID, int AWell, int AFocal,
                                    TImageList& AImages);
  // The same rows one at a time, so that only one picture is in memory: AVisit gets each image
  // in the order of GetImages and returns false to stop (the result is then dbOK). The slide's
  // read connection is held, in one snapshot, until the last row.
  using TImageVisitor = std::function<bool(TImageData&&)>;
  [[nodiscard]] TDBResult ForEachImage(const std::string& ASlideID, int AWell, int AFocal,
                                       const TImageVisitor& AVisit);
  [[nodiscard]] TDBResult GetFocalPlanes(const std::string& ASlideID, int AWell,
                                         TIntList& AFocalPlanes);
  // The images GetImages would return, in its order, without their bytes (Image stays null) and
  // with their RowID, so that a caller can read the pictures one at a time.
  [[nodiscard]] TDBResult GetImageKeys(const std::string& ASlideID, int AWell, int AFocal,
                                       TImageList& AImages);
  // The picture of one image listed by GetImageKeys, into AImage.Image. dbNoData when the row
  // is gone or no longer holds that well, plane and run (the file was changed or rebuilt since
  // the listing), so a picture is never read under another picture's name.
  [[nodiscard]] TDBResult GetImagePicture(const std::string& ASlideID, int AWell,
                                          TImageData& AImage);

  // ---- Score file ----
  // A stored time stamp that is no number throws std::runtime_error (the file is still closed).
  [[nodiscard]] TDBResult GetOxaScore(const std::string& ASlideID, int AWell, TOxaScore& AScore);
  [[nodiscard]] TDBResult GetOxaScores(TOxaScoreList& AScores);

  // ---- Files ----
  // Opens an existing file read-write (never creates one), in WAL mode with the busy time-out;
  // on failure the handle is null and the reason logged.
  bool OpenDB(sqlite3*& ADB, const std::string& AFileName, int ABusyTimeout_ms);
  void CloseDB(sqlite3*& ADB);
  std::string MainDBFileName() const { return MainDBFileNameIn(DataPath()); }
  std::string PatientsDBFileName() const { return PatientsDBFileNameIn(DataPath()); }
  std::string OngoingDBFileName() const { return OngoingDBFileNameIn(DataPath()); }
  // "OxaScoresDB.fdb", or "UloScoresDB.fdb" when the first does not exist.
  std::string ScoreDBFileName() const { return ScoreDBFileNameIn(DataPath()); }
  // The same names in a data folder given by the caller (ending with "/"), for looking at a
  // folder without opening anything in it (the set-up check).
  static std::string MainDBFileNameIn(const std::string& APath) { return APath + "MainDB.fdb"; }
  static std::string PatientsDBFileNameIn(const std::string& APath) {
    return APath + "PatientsDB.fdb";
  }
  static std::string OngoingDBFileNameIn(const std::string& APath) {
    return APath + "OngoingDB.fdb";
  }
  static std::string ScoreDBFileNameIn(const std::string& APath);
  // Full name of the slide's file in the data folder or else the first alternative folder that
  // holds it; empty (and a warning) when none does.
  std::string FindSlideFile(const std::string& ASlideID);
  // The cached or newly opened slide file; null when none could be opened. Only the requests
  // for this slide wait while it is being opened.
  std::shared_ptr<TDatabaseFile> GetSlideDB(const std::string& ASlideID);

 private:
  struct TSlideSlot;

  // A file as one query uses it: borrowed from the reading request that holds it (see
  // TSharedReads::Recall), or else the query's own copy. Null when the file is not open.
  class TFileRef {
   public:
    explicit TFileRef(std::shared_ptr<TDatabaseFile> AOwned)
        : FOwned(std::move(AOwned)), FFile(FOwned.get()) {}
    explicit TFileRef(TDatabaseFile* ABorrowed) : FFile(ABorrowed) {}
    explicit operator bool() const { return FFile != nullptr; }
    TDatabaseFile* operator->() const { return FFile; }
    TDatabaseFile& operator*() const { return *FFile; }

   private:
    std::shared_ptr<TDatabaseFile> FOwned;
    TDatabaseFile* FFile;
  };
  TFileRef RequestFile(const std::shared_ptr<TDatabaseFile>& AFile) const;
  TFileRef MainFile() const { return RequestFile(FMainDB); }
  TFileRef PatientsFile() const { return RequestFile(FPatientsDB); }
  TFileRef OngoingFile() const { return RequestFile(FOngoingDB); }
  int BusyTimeout() const;
  std::unique_ptr<TDBConnection> OpenScoreDB();
  TDateTime Now() const;

  // Helpers that run on a connection the calling query already holds.
  TDBResult ReadPatients(TDBConnection& ADB, TSQLStatement& AStatement, bool AFirstOnly,
                         TPatientList& APatients);
  TDBResult ReadPatientBy(TDBConnection& ADB, const char* ASQL, const std::string& AKey,
                          TPatientInfo& APatient);
  TDBResult ReadDateOfBirth(TDBConnection& ADB, const std::string& APatientIDx,
                            TDateTime& ADateOfBirth);
  TDBResult ReadEmbryoFate(TDBConnection& ADB, const std::string& ASlideID, int AWell, int& AFate);
  TDBResult ReadScores(TSQLStatement& AStatement, bool AFirstOnly, TOxaScoreList& AScores);

  // Initialize runs one at a time; FStateLock guards the fields below it and is held only to
  // read or set them, never while a file is opened.
  std::mutex FInitLock;
  mutable std::mutex FStateLock;
  std::shared_ptr<TDatabaseFile> FMainDB;
  std::shared_ptr<TDatabaseFile> FPatientsDB;
  std::shared_ptr<TDatabaseFile> FOngoingDB;
  std::string FDataPath;
  std::vector<std::string> FAltSlidePaths;
  int FBusyTimeout_ms = 0;
  bool FInitialized = false;

  // The slide cache: lookups share the lock, inserts and idle closing take it alone. It is never
  // held while a file is opened or closed.
  mutable std::shared_mutex FSlideLock;
  std::map<std::string, std::shared_ptr<TSlideSlot>> FSlideCache;
  TClock FClock;
};

// A number as stored in a Val column: the general form with up to 15 significant digits and "."
// ("42744", "44197.5"), whatever the process locale says. Stored texts are later compared with
// texts made this way, so this is the one writer of them.
std::string NumberText(double AValue);

// A date-time shifted by whole calendar minutes (days before 1899-12-30 keep their time of day).
TDateTime IncMinutes(TDateTime AValue, long long AMinutes);

// Raises the soft limit of open files to the hard limit: each open file holds a few file handles
// for its write connection and for each of its read connections, and the slide cache has no size
// limit. Returns the soft limit in force afterwards.
long RaiseOpenFileLimit();

}  // namespace ovix
