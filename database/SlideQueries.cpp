// Queries below the patient: slides and wells of the main file, outcomes and transfers, the
// ongoing file, the per-slide image files and the score file.

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "Clock.h"
#include "Database.h"
#include "DatabaseInternals.h"
#include "Text.h"

namespace ovix {

namespace {

// A list query ends with dbNoData after its last row; it has found something when it collected
// at least one element.
TDBResult ListResult(TDBResult AStepResult, bool AAny) {
  return (AStepResult == dbNoData && AAny) ? dbOK : AStepResult;
}

// The three counts of a transfer are summed over its embryos; one unknown count makes the sum
// unknown (-1) for good.
void AddCount(float& ASum, const std::string& AValue) {
  if (ASum < 0) return;
  if (AValue == "Unknown" || AValue == "-1") {
    ASum = -1;
    return;
  }
  double value = 0;
  if (!TryStrToFloat(Trim(AValue), value)) value = 0;
  // A stored text such as "1e39" is a finite double but no float: converting it is undefined.
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  ASum += static_cast<float>(std::clamp(value, -kFloatMax, kFloatMax));
}

std::string CountText(float ACount) { return ACount >= 0 ? NumberText(ACount) : "Unknown"; }

}  // namespace

// ---- Main file ----

TDBResult TOvixDatabase::GetSlideIDs(const std::string& APatientIDx,
                                     const std::string& ATreatmentName, TTextList& ASlideIDs) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT ID, Val FROM General WHERE Par='TreatmentID' AND ID IN (SELECT DISTINCT ID FROM "
      "General WHERE Par='PatientIDx' AND Val=:PatientIDx) ORDER BY ID");
  if (!Prepare(FMainDB, statement, result)) return result;
  statement.BindText(1, APatientIDx);
  bool any = false;
  while (StepRow(FMainDB, statement, "Get Slide IDs", result)) {
    if (statement.ColumnText(1) == ATreatmentName) {
      ASlideIDs.push_back(statement.ColumnText(0));
      any = true;
    }
  }
  return ListResult(result, any);
}

TDBResult TOvixDatabase::GetActiveWells(const std::string& ASlideID, TIntList& AWells) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT substr(Par, 7), Val FROM General WHERE ID=:SlideID AND Par IN "
      "('Embryo1','Embryo2','Embryo3','Embryo4','Embryo5','Embryo6','Embryo7','Embryo8','Embryo9',"
      "'Embryo10','Embryo11','Embryo12','Embryo13','Embryo14','Embryo15','Embryo16')");
  if (!Prepare(FMainDB, statement, result)) return result;
  statement.BindText(1, ASlideID);
  TIntList wells;
  while (StepRow(FMainDB, statement, "Get Active Wells", result)) {
    const int well = statement.ColumnInt(0);
    if (well >= 1 && !statement.ColumnText(1).empty()) wells.push_back(well);
  }
  std::sort(wells.begin(), wells.end());
  AWells.insert(AWells.end(), wells.begin(), wells.end());
  return ListResult(result, !wells.empty());
}

TDBResult TOvixDatabase::GetEmbryoDetails(const std::string& ASlideID, int AWell,
                                          TEmbryoDetails& ADetails) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  const std::string well = std::to_string(AWell);
  TSQLStatement statement(
      "SELECT Par, Val FROM General WHERE ID=:SlideID AND Par IN ('Fertilization', "
      "'FertilizationMethod', '" +
      std::string("Description") + well + "', 'Instrument', 'SlidePosition', '" + "Embryo" + well +
      "')");
  if (!Prepare(FMainDB, statement, result)) return result;
  statement.BindText(1, ASlideID);
  const std::string embryoPar = "Embryo" + well;
  TEmbryoDetails details;
  while (StepRow(FMainDB, statement, "Lookup Embryo Details", result)) {
    const std::string par = statement.ColumnText(0);
    if (par == "Instrument") {
      details.InstrumentNumber = statement.ColumnInt(1);
    } else if (par == "SlidePosition") {
      details.Position = statement.ColumnInt(1);
    } else if (par == "Fertilization") {
      details.FertilizationTime = statement.ColumnDouble(1);
    } else if (par == "FertilizationMethod") {
      details.FertilizationMethod = statement.ColumnText(1);
    } else if (par == embryoPar) {
      details.EmbryoDescriptionID = statement.ColumnText(1);
    } else {
      details.Description = statement.ColumnText(1);
    }
  }
  if (result != dbNoData) return result;
  // A slide without a usable fertilization time has no embryo details.
  if (!IsValidDate(details.FertilizationTime)) return dbNoData;
  int fate = details.EmbryoFate;
  if (GetEmbryoFate(ASlideID, AWell, fate) == dbOK) details.EmbryoFate = fate;
  ADetails = std::move(details);
  return dbOK;
}

TDBResult TOvixDatabase::GetFertilizationTime(const std::string& ASlideID, TDateTime& ATime) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement("SELECT Val FROM General WHERE ID=:SlideID AND Par='Fertilization'");
  if (!Prepare(FMainDB, statement, result)) return result;
  statement.BindText(1, ASlideID);
  if (!StepRow(FMainDB, statement, "Lookup Fertilization Time", result)) return result;
  const TDateTime time = statement.ColumnDouble(0);
  // Every caller treats an unusable fertilization time as a missing one.
  if (!IsValidDate(time)) return dbNoData;
  ATime = time;
  return result;
}

TDBResult TOvixDatabase::GetEmbryoFate(const std::string& ASlideID, int AWell, int& AFate) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT Val FROM Well WHERE ID=:SlideID AND Well=:WellNumber AND Type='Selection' AND "
      "Par='Selection'");
  if (!Prepare(FMainDB, statement, result)) return result;
  statement.BindText(1, ASlideID);
  statement.BindInt(2, AWell);
  if (StepRow(FMainDB, statement, "Lookup Embryo Fate", result)) {
    const int fate = statement.ColumnInt(0);
    AFate = fate == selFrozenDiscard ? selDiscard : fate;
  }
  return result;
}

TDBResult TOvixDatabase::GetAnnotations(const std::string& ASlideID, int AWell,
                                        const std::string& AAnnotationName,
                                        TAnnotationList& AAnnotations) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  std::string sql = "SELECT Type, Par, Val, Time FROM Well WHERE ID=:SlideID AND Well=:wellNumber";
  if (!AAnnotationName.empty()) sql += " AND Par=:AnnotationName";
  TSQLStatement statement(sql);
  if (!Prepare(FMainDB, statement, result)) return result;
  statement.BindText(1, ASlideID);
  statement.BindInt(2, AWell);
  statement.BindText(3, AAnnotationName);  // no such position without the clause: no effect
  bool any = false;
  while (StepRow(FMainDB, statement, "Lookup Annotations", result)) {
    const std::string type = UpperCase(statement.ColumnText(0));
    std::string name = statement.ColumnText(1);
    if (type != "ANNOTATE" && type != "STAGES" && type != "DRAW") continue;
    if (name == "AnnotationUserName") continue;
    TAnnotation annotation;
    annotation.Name = std::move(name);
    annotation.Value = statement.ColumnText(2);
    annotation.Timestamp = statement.ColumnDouble(3);
    if (type == "DRAW") {
      // A drawing's value is its first field; one without any ";" carries no usable value.
      const auto separator = annotation.Value.find(';');
      annotation.Value =
          separator == std::string::npos ? std::string() : annotation.Value.substr(0, separator);
    }
    AAnnotations.push_back(std::move(annotation));
    any = true;
  }
  return ListResult(result, any);
}

TDBResult TOvixDatabase::GetEvaluation(const std::string& ASlideID, int AWell,
                                       TEvaluation& AEvaluation) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement model(
      "SELECT Par, Val, Time FROM General WHERE ID=:SlideID AND Type='Evaluation' AND Par IN "
      "('Model', 'User')");
  if (!Prepare(FMainDB, model, result)) return result;
  model.BindText(1, ASlideID);
  TEvaluation evaluation;
  while (StepRow(FMainDB, model, "Lookup Evaluation Model", result)) {
    if (model.ColumnText(0) == "Model") {
      evaluation.Model = model.ColumnText(1);
    } else {
      evaluation.User = model.ColumnText(1);
      evaluation.EvaluationDate = model.ColumnDouble(2);
    }
  }
  if (result != dbNoData) return result;
  // Without a model no evaluation was made for the slide.
  if (evaluation.Model.empty()) return dbNoData;

  TSQLStatement value(
      "SELECT Val FROM Well WHERE id=:ID AND Type='Evaluation' AND Well=:WellNumber");
  if (!Prepare(FMainDB, value, result)) return result;
  value.BindText(1, ASlideID);
  value.BindInt(2, AWell);
  if (StepRow(FMainDB, value, "Lookup Evaluation", result)) {
    evaluation.Evaluation = value.ColumnText(0);
    AEvaluation = std::move(evaluation);
  }
  return result;
}

TDBResult TOvixDatabase::SaveOutcome(const std::string& ASlideID, int AWell,
                                     const TOutcomeInfo& AOutcome, TDateTime ATimestamp) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TWriteTransaction transaction(*this, FMainDB);
  if (!transaction.Begin(result)) return result;

  // The new outcome replaces every earlier outcome row of the well.
  TSQLStatement remove(
      "DELETE FROM Well WHERE ID=:SlideID AND Type='Outcome' AND Well=:WellNumber");
  if (!Prepare(FMainDB, remove, result)) return result;
  remove.BindText(1, ASlideID);
  remove.BindInt(2, AWell);
  if (!StepDone(FMainDB, remove, "Delete Embryo Outcome", result)) return result;

  TSQLStatement insert(
      "INSERT INTO Well VALUES (:SlideID, :WellNumber, 'Outcome', :Par, -1, :Val, :Timestamp, 0)");
  if (!Prepare(FMainDB, insert, result)) return result;
  const std::pair<const char*, std::string> rows[] = {
      {"HCGTest", AOutcome.HCGTest},
      {"GestationalSacs", CountText(AOutcome.GestationalSacs)},
      {"FetalHeartBeat", CountText(AOutcome.FetalHeartBeat)},
      {"LiveBorn", CountText(AOutcome.LiveBornBabies)},
      {"Abortion", AOutcome.Abortion},
      {"TransferDate", NumberText(AOutcome.TransferDate)},
  };
  for (const auto& [par, val] : rows) {
    insert.BindText(1, ASlideID);
    insert.BindInt(2, AWell);
    insert.BindText(3, par);
    insert.BindText(4, val);
    insert.BindDouble(5, ATimestamp);
    if (!InsertParRow(FMainDB, insert, "Save Embryo Outcome", result)) return result;
  }
  return transaction.Commit();
}

TDBResult TOvixDatabase::GetSystemInfo(TServerInfo& AInfo) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement("SELECT Val, Par FROM General WHERE Type='ServerInfo'");
  if (!Prepare(FMainDB, statement, result)) return result;
  TServerInfo info = AInfo;
  while (StepRow(FMainDB, statement, "Lookup System Info", result)) {
    const std::string par = statement.ColumnText(1);
    if (par == "DBGuidedAnnotation") {
      info.GuidedAnnotation = statement.ColumnInt(0) == 1;
    } else if (par == "DBVersion") {
      info.DatabaseVersion = statement.ColumnInt(0);
    }
  }
  if (result != dbNoData) return result;
  AInfo = info;
  return dbOK;
}

TDBResult TOvixDatabase::GetTransferDates(const std::string& APatientIDx, TDateTimeList& ADates) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT DISTINCT Val FROM WELL WHERE ID IN (SELECT DISTINCT ID FROM General WHERE "
      "Par='PatientIDx' AND Val=:PatientIDx) AND Par='TransferDate'");
  if (!Prepare(FMainDB, statement, result)) return result;
  statement.BindText(1, APatientIDx);
  bool any = false;
  while (StepRow(FMainDB, statement, "Lookup Transfers", result)) {
    ADates.push_back(statement.ColumnDouble(0));
    any = true;
  }
  return ListResult(result, any);
}

TDBResult TOvixDatabase::GetTransferInfo(const std::string& APatientIDx, TDateTime ATransferDate,
                                         TTransferInfo& AInfo) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  // Only the wells transferred on the date: a slide whose embryos went back on two dates (fresh,
  // then frozen months later) must not mix the other date's embryos and counts into the answer.
  TSQLStatement statement(
      "SELECT Par, Val, Well, Id FROM WELL WHERE (ID, Well) IN (SELECT ID, Well FROM WELL WHERE "
      "Par='TransferDate' AND Val=:DateTime) AND ID IN (SELECT DISTINCT ID FROM General WHERE "
      "Par='PatientIDx' AND Val=:PatientIDx) AND Type='Outcome'");
  if (!Prepare(FMainDB, statement, result)) return result;
  // Bound as text: it must equal the stored text exactly as the outcome writer made it.
  statement.BindText(1, NumberText(ATransferDate));
  statement.BindText(2, APatientIDx);
  TTransferInfo info;
  while (StepRow(FMainDB, statement, "Lookup Transfer Info", result)) {
    const std::string par = statement.ColumnText(0);
    std::string val = statement.ColumnText(1);
    if (par == "EmbryosFromOtherSources")
      info.EmbryosFromOtherSources = val;
    else if (par == "TransferComment")
      info.TransferComment = val;
    else if (par == "StimulationMedicationProtocol")
      info.StimulationMedicationProtocol = val;
    else if (par == "StimulationComment")
      info.StimulationComment = val;
    else if (par == "TransferMedia")
      info.TransferMedia = val;
    else if (par == "TransferMediaComment")
      info.TransferMediaComment = val;
    else if (par == "HCGTest")
      info.HCGTest = val;
    else if (par == "Abortion")
      info.Miscarriage = val;
    else if (par == "AbortionComment")
      info.OutcomeComment = val;
    else if (par == "GestationalSacs")
      AddCount(info.GestationalSacs, val);
    else if (par == "FetalHeartBeat")
      AddCount(info.FetalHeartBeat, val);
    else if (par == "LiveBorn")
      AddCount(info.LiveBornBabies, val);

    std::string embryo = MakeEmbryoID(statement.ColumnText(3), statement.ColumnInt(2));
    if (std::find(info.EmbryoIdList.begin(), info.EmbryoIdList.end(), embryo) ==
        info.EmbryoIdList.end()) {
      info.EmbryoIdList.push_back(std::move(embryo));
    }
  }
  if (result != dbNoData) return result;
  if (info.EmbryoIdList.empty()) return dbNoData;
  AInfo = std::move(info);
  return dbOK;
}

// ---- Ongoing file ----

TDBResult TOvixDatabase::GetInstruments(TInstrumentList& AInstruments) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT Instrument, max(CASE WHEN Par='Type' THEN Val END) as 'Type', max(CASE WHEN "
      "Par='Version' THEN Val END) as 'Version' FROM Instrument WHERE Par IN ('Type', 'Version') "
      "GROUP BY Instrument");
  if (!Prepare(FOngoingDB, statement, result)) return result;
  while (StepRow(FOngoingDB, statement, "Lookup Instrument Info", result)) {
    TInstrument instrument;
    instrument.InstrumentNumber = statement.ColumnInt(0);
    const int type = statement.ColumnInt(1);
    // An ordinal outside the enumeration would index past the display-name table.
    instrument.InstrumentType =
        (type >= IT_TARVO && type <= IT_UNKNOWN) ? static_cast<TInstrumentType>(type) : IT_UNKNOWN;
    instrument.InstrumentVersion = statement.ColumnText(2);
    AInstruments.push_back(std::move(instrument));
  }
  return result == dbNoData ? dbOK : result;
}

TDBResult TOvixDatabase::GetOngoingSlides(TTextList& ASlideIDs) {
  TGuard guard(FLock);
  TDBResult result = dbError;
  TSQLStatement statement("SELECT ID as 'SlideID' FROM Ongoing WHERE Par='Active'");
  if (!Prepare(FOngoingDB, statement, result)) return result;
  bool any = false;
  while (StepRow(FOngoingDB, statement, "Lookup Ongoing Slides", result)) {
    ASlideIDs.push_back(statement.ColumnText(0));
    any = true;
  }
  return ListResult(result, any);
}

// ---- Slide files ----

TDBResult TOvixDatabase::GetImageByTime(const std::string& ASlideID, int AWell, TDateTime ATime,
                                        int AWindowMinutes, int AFocal, TImageData& AImage) {
  TGuard guard(FLock);
  sqlite3* slide = GetSlideDB(ASlideID);
  if (slide == nullptr) return dbNoData;
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT Run, Time, Image FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND "
      "Focal=:Focal AND Time BETWEEN :T1 AND :T2 ORDER BY ABS(time - :Time) ASC LIMIT 1");
  if (!Prepare(slide, statement, result)) return result;
  statement.BindInt(1, AWell);
  statement.BindInt(2, AFocal);
  statement.BindDouble(3, IncMinutes(ATime, -static_cast<long long>(AWindowMinutes)));
  statement.BindDouble(4, IncMinutes(ATime, AWindowMinutes));
  statement.BindDouble(5, ATime);
  if (StepRow(slide, statement, "Lookup Image by Time", result)) {
    AImage.Run = statement.ColumnInt(0);
    AImage.Time = statement.ColumnDouble(1);
    AImage.Image = statement.ColumnBlob(2);
    AImage.FocalPlane = AFocal;
  }
  return result;
}

TDBResult TOvixDatabase::GetImageByRun(const std::string& ASlideID, int AWell, int ARun, int AFocal,
                                       TImageData& AImage) {
  TGuard guard(FLock);
  sqlite3* slide = GetSlideDB(ASlideID);
  if (slide == nullptr) return dbNoData;
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT Time, Image FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND Focal=:Focal "
      "AND Run=:Run");
  if (!Prepare(slide, statement, result)) return result;
  statement.BindInt(1, AWell);
  statement.BindInt(2, AFocal);
  statement.BindInt(3, ARun);
  if (StepRow(slide, statement, "Lookup Image by Run", result)) {
    AImage.Run = ARun;
    AImage.Time = statement.ColumnDouble(0);
    AImage.Image = statement.ColumnBlob(1);
    AImage.FocalPlane = AFocal;
  }
  return result;
}

TDBResult TOvixDatabase::GetImageRuns(const std::string& ASlideID, int AWell,
                                      TImageRunList& ARuns) {
  TGuard guard(FLock);
  sqlite3* slide = GetSlideDB(ASlideID);
  if (slide == nullptr) return dbNoData;
  TDBResult result = dbError;
  TSQLStatement statement("SELECT Run, Time FROM Images WHERE Well=:Well AND Focal=0 ORDER BY Run");
  if (!Prepare(slide, statement, result)) return result;
  statement.BindInt(1, AWell);
  bool any = false;
  while (StepRow(slide, statement, "Lookup Image Runs", result)) {
    ARuns.push_back(TImageRun{statement.ColumnInt(0), statement.ColumnDouble(1)});
    any = true;
  }
  return ListResult(result, any);
}

TDBResult TOvixDatabase::GetLastImage(const std::string& ASlideID, int AWell, int AFocal,
                                      TImageData& AImage) {
  TGuard guard(FLock);
  sqlite3* slide = GetSlideDB(ASlideID);
  if (slide == nullptr) return dbNoData;
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT Run, Time, Image FROM Images WHERE Well=:Well AND Focal=:Focal ORDER BY Run DESC "
      "LIMIT 1");
  if (!Prepare(slide, statement, result)) return result;
  statement.BindInt(1, AWell);
  statement.BindInt(2, AFocal);
  if (StepRow(slide, statement, "Lookup Image", result)) {
    AImage.Run = statement.ColumnInt(0);
    AImage.Time = statement.ColumnDouble(1);
    AImage.Image = statement.ColumnBlob(2);
    AImage.FocalPlane = AFocal;
  }
  return result;
}

TDBResult TOvixDatabase::GetImages(const std::string& ASlideID, int AWell, int AFocal,
                                   TImageList& AImages) {
  TGuard guard(FLock);
  sqlite3* slide = GetSlideDB(ASlideID);
  if (slide == nullptr) return dbNoData;
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT Run, Time, Image, Focal FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND "
      "Focal=IFNULL(:Focal, Focal)");
  if (!Prepare(slide, statement, result)) return result;
  statement.BindInt(1, AWell);
  // Left NULL, the focal condition matches every plane.
  if (AFocal != AllFocalPlanes) statement.BindInt(2, AFocal);
  bool any = false;
  while (StepRow(slide, statement, "Lookup Images", result)) {
    TImageData image;
    image.Run = statement.ColumnInt(0);
    image.Time = statement.ColumnDouble(1);
    image.Image = statement.ColumnBlob(2);
    image.FocalPlane = statement.ColumnInt(3);
    AImages.push_back(std::move(image));
    any = true;
  }
  return ListResult(result, any);
}

TDBResult TOvixDatabase::GetImageKeys(const std::string& ASlideID, int AWell, int AFocal,
                                      TImageList& AImages) {
  TGuard guard(FLock);
  sqlite3* slide = GetSlideDB(ASlideID);
  if (slide == nullptr) return dbNoData;
  TDBResult result = dbError;
  // The condition and the index of GetImages, so that the rows come in the same order.
  TSQLStatement statement(
      "SELECT Run, Time, Focal, rowid FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND "
      "Focal=IFNULL(:Focal, Focal)");
  if (!Prepare(slide, statement, result)) return result;
  statement.BindInt(1, AWell);
  if (AFocal != AllFocalPlanes) statement.BindInt(2, AFocal);
  bool any = false;
  while (StepRow(slide, statement, "Lookup Image Keys", result)) {
    TImageData image;
    image.Run = statement.ColumnInt(0);
    image.Time = statement.ColumnDouble(1);
    image.FocalPlane = statement.ColumnInt(2);
    image.RowID = statement.ColumnInt64(3);
    AImages.push_back(std::move(image));
    any = true;
  }
  return ListResult(result, any);
}

TDBResult TOvixDatabase::GetImagePicture(const std::string& ASlideID, int AWell,
                                         TImageData& AImage) {
  TGuard guard(FLock);
  sqlite3* slide = GetSlideDB(ASlideID);
  if (slide == nullptr) return dbNoData;
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT Image FROM Images WHERE rowid=:RowID AND Well=:Well AND Focal=:Focal AND Run=:Run");
  if (!Prepare(slide, statement, result)) return result;
  statement.BindInt64(1, AImage.RowID);
  statement.BindInt(2, AWell);
  statement.BindInt(3, AImage.FocalPlane);
  statement.BindInt(4, AImage.Run);
  if (StepRow(slide, statement, "Lookup Image Picture", result))
    AImage.Image = statement.ColumnBlob(0);
  return result;
}

TDBResult TOvixDatabase::GetFocalPlanes(const std::string& ASlideID, int AWell,
                                        TIntList& AFocalPlanes) {
  TGuard guard(FLock);
  sqlite3* slide = GetSlideDB(ASlideID);
  if (slide == nullptr) return dbNoData;
  TDBResult result = dbError;
  TSQLStatement statement(
      "SELECT Focal FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND Time=(SELECT "
      "MAX(Time) FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well) ORDER BY Focal");
  if (!Prepare(slide, statement, result)) return result;
  statement.BindInt(1, AWell);
  bool any = false;
  while (StepRow(slide, statement, "Lookup Focal Planes", result)) {
    AFocalPlanes.push_back(statement.ColumnInt(0));
    any = true;
  }
  return ListResult(result, any);
}

// ---- Score file ----

namespace {

// The score file is open only for the one query, and closed on every way out of it.
class TScoreConnection {
 public:
  TScoreConnection(TOvixDatabase& ADatabase, sqlite3* ADB) : FDatabase(ADatabase), FDB(ADB) {}
  ~TScoreConnection() { FDatabase.CloseDB(FDB); }
  TScoreConnection(const TScoreConnection&) = delete;
  TScoreConnection& operator=(const TScoreConnection&) = delete;
  sqlite3* DB() const { return FDB; }

 private:
  TOvixDatabase& FDatabase;
  sqlite3* FDB;
};

}  // namespace

TDBResult TOvixDatabase::ReadScores(sqlite3* ADB, TSQLStatement& AStatement, bool AFirstOnly,
                                    TOxaScoreList& AScores) {
  TDBResult result = dbError;
  bool any = false;
  while (StepRow(ADB, AStatement, "Lookup OxaScore", result)) {
    TOxaScore score;
    score.SlideID = AStatement.ColumnText(0);
    score.WellNumber = AStatement.ColumnInt(1);
    score.Viability = AStatement.ColumnDouble(2);
    score.Time = AStatement.ColumnInt(3);
    score.Version = AStatement.ColumnText(4);
    // Some scoring versions stored the time stamp as text in a "," locale.
    std::string stamp = AStatement.ColumnText(5);
    std::replace(stamp.begin(), stamp.end(), ',', '.');
    if (!TryStrToFloat(Trim(stamp), score.Timestamp)) {
      throw std::runtime_error("'" + stamp + "' is not a valid floating point value");
    }
    AScores.push_back(std::move(score));
    any = true;
    if (AFirstOnly) return dbOK;
  }
  return ListResult(result, any);
}

TDBResult TOvixDatabase::GetOxaScore(const std::string& ASlideID, int AWell, TOxaScore& AScore) {
  TGuard guard(FLock);
  TScoreConnection score(*this, OpenScoreDB());
  if (score.DB() == nullptr) return dbNoData;
  TDBResult result = dbError;
  TSQLStatement statement("SELECT * FROM Scores WHERE SlideID=:SlideID AND WellNumber=:WellNumber");
  if (!Prepare(score.DB(), statement, result)) return result;
  statement.BindText(1, ASlideID);
  statement.BindInt(2, AWell);
  TOxaScoreList found;
  result = ReadScores(score.DB(), statement, true, found);
  if (result == dbOK) AScore = std::move(found.front());
  return result;
}

TDBResult TOvixDatabase::GetOxaScores(TOxaScoreList& AScores) {
  TGuard guard(FLock);
  TScoreConnection score(*this, OpenScoreDB());
  if (score.DB() == nullptr) return dbNoData;
  TDBResult result = dbError;
  TSQLStatement statement("SELECT * FROM Scores ORDER BY SlideID, WellNumber");
  if (!Prepare(score.DB(), statement, result)) return result;
  return ReadScores(score.DB(), statement, false, AScores);
}

}  // namespace ovix
