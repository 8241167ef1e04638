// Queries below the patient: slides and wells of the main file, outcomes and transfers, the
// ongoing file, the per-slide image files and the score file.

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "Clock.h"
#include "Database.h"
#include "DatabaseInternals.h"
#include "Text.h"

namespace ovix {

namespace {

// The three counts of a transfer are summed over its embryos; one unknown count makes the sum
// unknown (-1) for good.
void AddCount(float& ASum, const std::string& AValue) {
  // A negative sum is the mark for "unknown", so nothing may be added to it: a sum of 2 that meets
  // "Unknown" becomes -1, and a later "1" must not lift it back to 0.
  if (ASum < 0) return;
  // Both spellings of an unknown count are accepted. "Unknown" is the text CountText writes for a
  // negative count.
  if (AValue == "Unknown" || AValue == "-1") {
    ASum = -1;
    return;
  }
  double value = 0;
  // Text that is no number counts as 0 and leaves the sum as it is. It does not make the sum
  // unknown, which only the two spellings above do.
  if (!TryStrToFloat(Trim(AValue), value)) value = 0;
  // A stored text such as "1e39" is a finite double but no float: converting it is undefined.
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  // The clamp comes before the cast, so "1e39" is added as the largest float, about 3.4e38.
  ASum += static_cast<float>(std::clamp(value, -kFloatMax, kFloatMax));
}

// The counterpart of AddCount: a negative count is written as "Unknown", which reads back as -1.
// Zero is a known count and is written as a number.
std::string CountText(float ACount) { return ACount >= 0 ? NumberText(ACount) : "Unknown"; }

}  // namespace

// ---- Main file ----

TDBResult TOvixDatabase::GetSlideIDs(const std::string& APatientIDx,
                                     const std::string& ATreatmentName, TTextList& ASlideIDs) {
  // The file handle is declared before the lease, and the lease before the statement. Locals are
  // destroyed in reverse order, so the statement goes first and the file last. Keep this order in
  // every query here.
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TDBConnection& db = lease.Connection();
  // The freshness check, the index lookup and the fallback statement must all see one state of the
  // file. Without the read transaction a write could fall between them.
  const TReadTransaction snapshot(db);
  // The SQL narrows by patient only and returns the treatment name of each slide. The treatment is
  // compared in the loop below.
  TSQLStatement statement = db.GetCachedStatement(
      "Get Slide IDs",
      "SELECT ID, Val FROM General WHERE Par='TreatmentID' AND ID IN (SELECT DISTINCT ID FROM "
      "General WHERE Par='PatientIDx' AND Val=:PatientIDx) ORDER BY ID");
  if (!statement.IsValid()) return statement.Result();
  TFreshness freshness;
  TDBResult result = dbError;
  // A failed check ends the query with the result it reports. That result starts as dbError, so a
  // failure that sets nothing still comes out as an error.
  if (!file->CheckFreshness(db, statement.Name(), freshness, result)) return result;
  TTextList slides;
  // False from Lookup means the index cannot answer and the statement has to run. True with an
  // empty list is a full answer, so it gives dbNoData without running the statement.
  if (file->TreatmentSlides().Lookup(db, freshness, APatientIDx, ATreatmentName, slides)) {
    ASlideIDs.insert(ASlideIDs.end(), slides.begin(), slides.end());
    return slides.empty() ? dbNoData : dbOK;
  }
  statement.BindText(1, APatientIDx);
  bool any = false;
  while (statement.StepRow()) {
    // The treatment name must match exactly, including case and spaces.
    if (statement.ColumnText(1) == ATreatmentName) {
      // Slides are appended and the list is never cleared, so entries the caller already had stay
      // in front.
      ASlideIDs.push_back(statement.ColumnText(0));
      any = true;
    }
  }
  // StepRow ends on dbNoData whether or not rows came before, so the flag is needed to tell a
  // finished list from an empty one.
  return ListResult(statement.Result(), any);
}

TDBResult TOvixDatabase::GetActiveWells(const std::string& ASlideID, TIntList& AWells) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // "Embryo" has six letters, so substr from position 7 leaves the well number: 'Embryo12' gives
  // '12'. The names are listed one by one, which limits the answer to wells 1 to 16.
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Get Active Wells",
      "SELECT substr(Par, 7), Val FROM General WHERE ID=:SlideID AND Par IN "
      "('Embryo1','Embryo2','Embryo3','Embryo4','Embryo5','Embryo6','Embryo7','Embryo8','Embryo9',"
      "'Embryo10','Embryo11','Embryo12','Embryo13','Embryo14','Embryo15','Embryo16')");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, ASlideID);
  TIntList wells;
  while (statement.StepRow()) {
    const int well = statement.ColumnInt(0);
    // A well counts as active only when its embryo entry has a value. An entry with empty text is
    // passed over like a missing one.
    if (well >= 1 && !statement.ColumnText(1).empty()) wells.push_back(well);
  }
  // The statement sets no order, so the numbers are sorted here as integers, which puts 2 before
  // 10. Sorting the local list leaves entries already in AWells where they are.
  std::sort(wells.begin(), wells.end());
  AWells.insert(AWells.end(), wells.begin(), wells.end());
  return ListResult(statement.Result(), !wells.empty());
}

TDBResult TOvixDatabase::GetEmbryoDetails(const std::string& ASlideID, int AWell,
                                          TEmbryoDetails& ADetails) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TDBConnection& db = lease.Connection();
  // The details and the embryo's fate come from two statements. The shared transaction makes both
  // describe the same state of the slide.
  const TReadTransaction snapshot(db);
  const std::string well = std::to_string(AWell);
  // The well number is part of the parameter names, not a bound value: for well 3 the query asks
  // for 'Description3' and 'Embryo3'. Only the slide ID is bound.
  TSQLStatement statement = db.GetCachedStatement(
      "Lookup Embryo Details",
      "SELECT Par, Val FROM General WHERE ID=:SlideID AND Par IN ('Fertilization', "
      "'FertilizationMethod', '" +
          std::string("Description") + well + "', 'Instrument', 'SlidePosition', '" + "Embryo" +
          well + "')");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, ASlideID);
  // Must be built the same way as the name in the SQL, or the embryo's ID would fall through to
  // the last branch and be stored as the description.
  const std::string embryoPar = "Embryo" + well;
  TEmbryoDetails details;
  while (statement.StepRow()) {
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
      // The query admits six names and five are tested above, so only the description is left. A
      // name added to the query needs its own branch, or its value would overwrite the
      // description.
      details.Description = statement.ColumnText(1);
    }
  }
  // dbNoData is the normal end of the loop. Any other result means a step failed, and the details
  // gathered so far are dropped.
  if (statement.Result() != dbNoData) return statement.Result();
  // A slide without a usable fertilization time has no embryo details.
  if (!IsValidDate(details.FertilizationTime)) return dbNoData;
  // The fate is optional: if it is missing or cannot be read, the default stays and the other
  // details are still returned.
  int fate = details.EmbryoFate;
  if (ReadEmbryoFate(db, ASlideID, AWell, fate) == dbOK) details.EmbryoFate = fate;
  // The caller's object is written only here, so every earlier return leaves it unchanged.
  ADetails = std::move(details);
  return dbOK;
}

TDBResult TOvixDatabase::GetFertilizationTime(const std::string& ASlideID, TDateTime& ATime) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Fertilization Time",
      "SELECT Val FROM General WHERE ID=:SlideID AND Par='Fertilization'");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, ASlideID);
  // No row gives dbNoData and a failed step gives its error; ATime is untouched in both cases.
  if (!statement.StepRow()) return statement.Result();
  const TDateTime time = statement.ColumnDouble(0);
  // Every caller treats an unusable fertilization time as a missing one.
  if (!IsValidDate(time)) return dbNoData;
  ATime = time;
  return statement.Result();
}

// Works on a connection the caller has already leased, so GetEmbryoDetails can call it inside its
// own transaction and GetEmbryoFate under a plain lease. AFate keeps its value when there is no
// row.
TDBResult TOvixDatabase::ReadEmbryoFate(TDBConnection& ADB, const std::string& ASlideID, int AWell,
                                        int& AFate) {
  TSQLStatement statement = ADB.GetCachedStatement(
      "Lookup Embryo Fate",
      "SELECT Val FROM Well WHERE ID=:SlideID AND Well=:WellNumber AND Type='Selection' AND "
      "Par='Selection'");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, ASlideID);
  statement.BindInt(2, AWell);
  if (statement.StepRow()) {
    const int fate = statement.ColumnInt(0);
    // Callers get selDiscard for both kinds of discard and need no case for selFrozenDiscard.
    // Other stored values pass through without a range check.
    AFate = fate == selFrozenDiscard ? selDiscard : fate;
  }
  // After a row the result is dbOK, which GetEmbryoDetails tests for. Without a row it is dbNoData
  // or the error of the step.
  return statement.Result();
}

TDBResult TOvixDatabase::GetEmbryoFate(const std::string& ASlideID, int AWell, int& AFate) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  return ReadEmbryoFate(lease.Connection(), ASlideID, AWell, AFate);
}

TDBResult TOvixDatabase::GetAnnotations(const std::string& ASlideID, int AWell,
                                        const std::string& AAnnotationName,
                                        TAnnotationList& AAnnotations) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // The name condition is added only when a name is given, and it brings a third parameter with
  // it. The bind further down must therefore use the same test.
  std::string sql = "SELECT Type, Par, Val, Time FROM Well WHERE ID=:SlideID AND Well=:wellNumber";
  if (!AAnnotationName.empty()) sql += " AND Par=:AnnotationName";
  TSQLStatement statement = lease.Connection().GetCachedStatement("Lookup Annotations", sql);
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, ASlideID);
  statement.BindInt(2, AWell);
  if (!AAnnotationName.empty()) statement.BindText(3, AAnnotationName);
  bool any = false;
  while (statement.StepRow()) {
    // The type is upper-cased before it is compared, so "Stages" and "STAGES" are treated alike.
    // The filter is in code because the SQL returns rows of every type for the well.
    const std::string type = UpperCase(statement.ColumnText(0));
    std::string name = statement.ColumnText(1);
    if (type != "ANNOTATE" && type != "STAGES" && type != "DRAW") continue;
    // This row is never returned as an annotation. Asking for it by name therefore finds nothing.
    if (name == "AnnotationUserName") continue;
    TAnnotation annotation;
    annotation.Name = std::move(name);
    annotation.Value = statement.ColumnText(2);
    annotation.Timestamp = statement.ColumnDouble(3);
    if (type == "DRAW") {
      // A drawing's value is its first field; one without any ";" carries no usable value.
      const auto separator = annotation.Value.find(';');
      // A drawing stored as "12;40;7" gets the value "12". One without a separator is still
      // listed, with its name and time but an empty value.
      annotation.Value =
          separator == std::string::npos ? std::string() : annotation.Value.substr(0, separator);
    }
    // Annotations go straight into the caller's list, so a step that fails later leaves the
    // earlier ones there.
    AAnnotations.push_back(std::move(annotation));
    any = true;
  }
  return ListResult(statement.Result(), any);
}

TDBResult TOvixDatabase::GetEvaluation(const std::string& ASlideID, int AWell,
                                       TEvaluation& AEvaluation) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TDBConnection& db = lease.Connection();
  // Model and value are read by two statements, and the transaction keeps a write from pairing the
  // old model with a new value.
  const TReadTransaction snapshot(db);
  TSQLStatement model = db.GetCachedStatement(
      "Lookup Evaluation Model",
      "SELECT Par, Val, Time FROM General WHERE ID=:SlideID AND Type='Evaluation' AND Par IN "
      "('Model', 'User')");
  if (!model.IsValid()) return model.Result();
  model.BindText(1, ASlideID);
  TEvaluation evaluation;
  while (model.StepRow()) {
    if (model.ColumnText(0) == "Model") {
      evaluation.Model = model.ColumnText(1);
    } else {
      evaluation.User = model.ColumnText(1);
      // The evaluation date is the time stamp of the 'User' row, not of the 'Model' row. A slide
      // without a 'User' row keeps the default date.
      evaluation.EvaluationDate = model.ColumnDouble(2);
    }
  }
  if (model.Result() != dbNoData) return model.Result();
  // Without a model no evaluation was made for the slide.
  if (evaluation.Model.empty()) return dbNoData;

  TSQLStatement value = db.GetCachedStatement(
      "Lookup Evaluation",
      "SELECT Val FROM Well WHERE id=:ID AND Type='Evaluation' AND Well=:WellNumber");
  if (!value.IsValid()) return value.Result();
  value.BindText(1, ASlideID);
  value.BindInt(2, AWell);
  // The model belongs to the slide, the value to the well. A well without a value gives dbNoData
  // and leaves AEvaluation untouched, even though the model was found.
  if (value.StepRow()) {
    evaluation.Evaluation = value.ColumnText(0);
    AEvaluation = std::move(evaluation);
  }
  return value.Result();
}

// Replaces a well's outcome in one write transaction: the old rows are deleted, six new ones
// inserted, and ABeforeCommit is handed to the commit. Every early return leaves before Commit,
// which is the only step that makes the work final.
TDBResult TOvixDatabase::SaveOutcome(const std::string& ASlideID, int AWell,
                                     const TOutcomeInfo& AOutcome, TDateTime ATimestamp,
                                     const TBeforeCommit& ABeforeCommit) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Write();
  TDBConnection& db = lease.Connection();
  TDBResult result = dbError;
  TWriteTransaction transaction(db);
  if (!transaction.Begin(result)) return result;

  // The new outcome replaces every earlier outcome row of the well.
  TSQLStatement remove = db.GetCachedStatement(
      "Delete Embryo Outcome",
      "DELETE FROM Well WHERE ID=:SlideID AND Type='Outcome' AND Well=:WellNumber");
  if (!remove.IsValid()) return remove.Result();
  remove.BindText(1, ASlideID);
  remove.BindInt(2, AWell);
  // The delete has to run before the inserts, because it would match the new rows too. For a well
  // without an earlier outcome it simply matches nothing.
  if (!remove.StepDone()) return remove.Result();

  // The values are matched to the columns of Well by position, so this statement depends on the
  // table's column order. Five values are bound; the type, -1 and 0 are the same for each row.
  TSQLStatement insert = db.GetCachedStatement(
      "Save Embryo Outcome",
      "INSERT INTO Well VALUES (:SlideID, :WellNumber, 'Outcome', :Par, -1, :Val, :Timestamp, 0)");
  if (!insert.IsValid()) return insert.Result();
  // GetTransferInfo looks for these same names, so a renamed entry would no longer be found there.
  // All six rows are written each time; an unknown count is stored as "Unknown" and not left out.
  const std::pair<const char*, std::string> rows[] = {
      {"HCGTest", AOutcome.HCGTest},
      {"GestationalSacs", CountText(AOutcome.GestationalSacs)},
      {"FetalHeartBeat", CountText(AOutcome.FetalHeartBeat)},
      {"LiveBorn", CountText(AOutcome.LiveBornBabies)},
      {"Abortion", AOutcome.Abortion},
      {"TransferDate", NumberText(AOutcome.TransferDate)},
  };
  // One prepared insert serves all the rows, with every parameter bound again on each round.
  for (const auto& [par, val] : rows) {
    insert.BindText(1, ASlideID);
    insert.BindInt(2, AWell);
    insert.BindText(3, par);
    insert.BindText(4, val);
    insert.BindDouble(5, ATimestamp);
    // One failed row abandons the whole outcome: the method returns before Commit, with the result
    // InsertParRow has set.
    if (!InsertParRow(insert, result)) return result;
  }
  return transaction.Commit(ABeforeCommit);
}

TDBResult TOvixDatabase::GetSystemInfo(TServerInfo& AInfo) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup System Info", "SELECT Val, Par FROM General WHERE Type='ServerInfo'");
  if (!statement.IsValid()) return statement.Result();
  // Starts from the caller's values, so a setting without a row in the file keeps what the caller
  // passed in.
  TServerInfo info = AInfo;
  while (statement.StepRow()) {
    const std::string par = statement.ColumnText(1);
    if (par == "DBGuidedAnnotation") {
      // Only the value 1 turns the setting on; any other number turns it off.
      info.GuidedAnnotation = statement.ColumnInt(0) == 1;
    } else if (par == "DBVersion") {
      info.DatabaseVersion = statement.ColumnInt(0);
    }
  }
  // AInfo is written only after all rows were read, so a failed step changes nothing. A file with
  // none of these rows still gives dbOK.
  if (statement.Result() != dbNoData) return statement.Result();
  AInfo = info;
  return dbOK;
}

TDBResult TOvixDatabase::GetTransferDates(const std::string& APatientIDx, TDateTimeList& ADates) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // SQLite ignores case in table names, so WELL is the same table SaveOutcome writes as Well.
  // SaveOutcome stores the date once per well, and DISTINCT returns a date shared by several wells
  // once.
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Transfers",
      "SELECT DISTINCT Val FROM WELL WHERE ID IN (SELECT DISTINCT ID FROM General WHERE "
      "Par='PatientIDx' AND Val=:PatientIDx) AND Par='TransferDate'");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, APatientIDx);
  bool any = false;
  while (statement.StepRow()) {
    ADates.push_back(statement.ColumnDouble(0));
    any = true;
  }
  return ListResult(statement.Result(), any);
}

TDBResult TOvixDatabase::GetTransferInfo(const std::string& APatientIDx, TDateTime ATransferDate,
                                         TTransferInfo& AInfo) {
  const auto file = MainFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // Only the wells transferred on the date: a slide whose embryos went back on two dates (fresh,
  // then frozen months later) must not mix the other date's embryos and counts into the answer.
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Transfer Info",
      "SELECT Par, Val, Well, Id FROM WELL WHERE (ID, Well) IN (SELECT ID, Well FROM WELL WHERE "
      "Par='TransferDate' AND Val=:DateTime) AND ID IN (SELECT DISTINCT ID FROM General WHERE "
      "Par='PatientIDx' AND Val=:PatientIDx) AND Type='Outcome'");
  if (!statement.IsValid()) return statement.Result();
  // Bound as text: it must equal the stored text exactly as the outcome writer made it.
  statement.BindText(1, NumberText(ATransferDate));
  statement.BindText(2, APatientIDx);
  // Rows of all matching wells are folded into one answer. Counts are added up, so wells with "1"
  // and "2" sacs contribute 3. A text field is overwritten by each row that has it, and the
  // statement sets no order among the wells.
  TTransferInfo info;
  while (statement.StepRow()) {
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

    // The embryo is noted for every row, whatever its name. A well has several outcome rows, six
    // from SaveOutcome alone, so the list is searched first to keep each embryo once.
    std::string embryo = MakeEmbryoID(statement.ColumnText(3), statement.ColumnInt(2));
    if (std::find(info.EmbryoIdList.begin(), info.EmbryoIdList.end(), embryo) ==
        info.EmbryoIdList.end()) {
      info.EmbryoIdList.push_back(std::move(embryo));
    }
  }
  if (statement.Result() != dbNoData) return statement.Result();
  // Each row adds an embryo or finds it already listed, so an empty list means there were no rows
  // at all.
  if (info.EmbryoIdList.empty()) return dbNoData;
  AInfo = std::move(info);
  return dbOK;
}

// ---- Ongoing file ----

TDBResult TOvixDatabase::GetInstruments(TInstrumentList& AInstruments) {
  const auto file = OngoingFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // Type and version are separate rows of the table. Grouping by instrument turns them into one:
  // each CASE is NULL for the other row, and max skips NULLs. An instrument with just one of the
  // two still appears, with NULL for the other.
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Instrument Info",
      "SELECT Instrument, max(CASE WHEN Par='Type' THEN Val END) as 'Type', max(CASE WHEN "
      "Par='Version' THEN Val END) as 'Version' FROM Instrument WHERE Par IN ('Type', 'Version') "
      "GROUP BY Instrument");
  if (!statement.IsValid()) return statement.Result();
  while (statement.StepRow()) {
    TInstrument instrument;
    instrument.InstrumentNumber = statement.ColumnInt(0);
    const int type = statement.ColumnInt(1);
    // An ordinal outside the enumeration would index past the display-name table.
    instrument.InstrumentType =
        (type >= IT_TARVO && type <= IT_UNKNOWN) ? static_cast<TInstrumentType>(type) : IT_UNKNOWN;
    instrument.InstrumentVersion = statement.ColumnText(2);
    AInstruments.push_back(std::move(instrument));
  }
  // Unlike the other list queries, an empty table counts as success here: the caller gets dbOK and
  // no instruments.
  return statement.Result() == dbNoData ? dbOK : statement.Result();
}

TDBResult TOvixDatabase::GetOngoingSlides(TTextList& ASlideIDs) {
  const auto file = OngoingFile();
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // A slide is taken as ongoing because it has an 'Active' row; the value of that row is not
  // looked at.
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Ongoing Slides", "SELECT ID as 'SlideID' FROM Ongoing WHERE Par='Active'");
  if (!statement.IsValid()) return statement.Result();
  bool any = false;
  while (statement.StepRow()) {
    ASlideIDs.push_back(statement.ColumnText(0));
    any = true;
  }
  return ListResult(statement.Result(), any);
}

// ---- Slide files ----

namespace {

// Tells IndexedPicture how to go on: Read and Failed both end the query with the result that was
// set, while Mismatch sends it back to its own statement.
enum class TPictureRead { Read, Failed, Mismatch };

// The picture the index points to, read by its row id in the query's snapshot. Mismatch when
// the row is gone or no longer the indexed one (the index is then rebuilt and the query answered
// by its statement); a failing step is logged under the query's name.
TPictureRead ReadIndexedPicture(TDBConnection& ADB, std::string_view AName, int AWell, int AFocal,
                                const TImageIndex::TPicture& APicture, TImageData& AImage,
                                TDBResult& AResult) {
  // Fetching by row id goes straight to the one row, so only one picture is loaded. Well, focal
  // plane, run and time are selected along with it for the comparison below.
  TSQLStatement row = ADB.GetCachedStatement(
      AName, "SELECT Well, Focal, Run, Time, Image FROM Images WHERE rowid=:RowID");
  if (!row.IsValid() || !row.BindInt64(1, APicture.RowID)) {
    AResult = row.Result();
    return TPictureRead::Failed;
  }
  if (!row.StepRow()) {
    AResult = row.Result();
    // No row means the index points to a picture that is gone, which the caller can recover from.
    // Any other result is a real failure and is passed on.
    return row.Result() == dbNoData ? TPictureRead::Mismatch : TPictureRead::Failed;
  }
  // SQLite converts on reading, so a text '3' would pass for the integer 3; the type is therefore
  // tested first. The time is compared without tolerance, since an unchanged row gives back the
  // very same number.
  const bool same = row.ColumnType(0) == SQLITE_INTEGER && row.ColumnInt64(0) == AWell &&
                    row.ColumnType(1) == SQLITE_INTEGER && row.ColumnInt64(1) == AFocal &&
                    row.ColumnType(2) == SQLITE_INTEGER && row.ColumnInt64(2) == APicture.Run &&
                    row.ColumnDouble(3) == APicture.Time;
  if (!same) return TPictureRead::Mismatch;
  // AImage is filled only after the row has passed the comparison, so a mismatch leaves nothing
  // behind for the statement that runs next.
  AImage.Run = APicture.Run;
  AImage.Time = row.ColumnDouble(3);
  AImage.Image = row.ColumnBlob(4);
  AImage.FocalPlane = AFocal;
  AResult = dbOK;
  return TPictureRead::Read;
}

// One picture query answered from the slide's index (by run, or the last run). The statement
// was prepared first, so that a slide file without the table or the index fails as it always
// has; it runs only when the index cannot answer. Returns the answer, or nothing when the
// statement must run.
template <class FFind>
std::optional<TDBResult> IndexedPicture(TDatabaseFile& AFile, TDBConnection& ADB,
                                        std::string_view AName, int AWell, int AFocal,
                                        FFind&& AFind, TImageData& AImage) {
  TFreshness freshness;
  TDBResult result = dbError;
  // A failed freshness check is an answer and ends the query with its error. It does not fall back
  // to the statement.
  if (!AFile.CheckFreshness(ADB, AName, freshness, result)) return result;
  std::optional<TImageIndex::TPicture> picture;
  // The found picture is copied out of the callback, because the index data is only handed to the
  // callback. False from Use means the index cannot answer.
  if (!AFile.Images().Use(ADB, freshness,
                          [&](const TImageIndex::TData& AIndex) { picture = AFind(AIndex); })) {
    return std::nullopt;
  }
  // The index was usable and has no such picture, so this is the final answer. It must not be
  // confused with the empty return above, which makes the caller run its statement.
  if (!picture) return dbNoData;
  switch (ReadIndexedPicture(ADB, AName, AWell, AFocal, *picture, AImage, result)) {
    case TPictureRead::Read:
    case TPictureRead::Failed: return result;
    case TPictureRead::Mismatch: break;
  }
  // The index is dropped before falling back; otherwise the next query would meet the same
  // outdated entry again.
  AFile.Images().Invalidate();
  return std::nullopt;
}

}  // namespace

// Finds the picture nearest to a time within a window on either side. With a window of 5 minutes
// around 10:00, pictures from 9:55 to 10:05 qualify, both ends included, and the one with the
// smallest distance wins.
TDBResult TOvixDatabase::GetImageByTime(const std::string& ASlideID, int AWell, TDateTime ATime,
                                        int AWindowMinutes, int AFocal, TImageData& AImage) {
  const auto file = GetSlideDB(ASlideID);
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // INDEXED BY is a demand in SQLite, not a hint: if the file lacks Idx_Images2, preparing the
  // statement fails and the method returns that error.
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Image by Time",
      "SELECT Run, Time, Image FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND "
      "Focal=:Focal AND Time BETWEEN :T1 AND :T2 ORDER BY ABS(time - :Time) ASC LIMIT 1");
  if (!statement.IsValid()) return statement.Result();
  statement.BindInt(1, AWell);
  statement.BindInt(2, AFocal);
  // Widened before the sign is changed, because negating the smallest int would overflow.
  statement.BindDouble(3, IncMinutes(ATime, -static_cast<long long>(AWindowMinutes)));
  statement.BindDouble(4, IncMinutes(ATime, AWindowMinutes));
  statement.BindDouble(5, ATime);
  if (statement.StepRow()) {
    AImage.Run = statement.ColumnInt(0);
    AImage.Time = statement.ColumnDouble(1);
    AImage.Image = statement.ColumnBlob(2);
    AImage.FocalPlane = AFocal;
  }
  return statement.Result();
}

TDBResult TOvixDatabase::GetImageByRun(const std::string& ASlideID, int AWell, int ARun, int AFocal,
                                       TImageData& AImage) {
  const auto file = GetSlideDB(ASlideID);
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TDBConnection& db = lease.Connection();
  const TReadTransaction snapshot(db);
  TSQLStatement statement = db.GetCachedStatement(
      "Lookup Image by Run",
      "SELECT Time, Image FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND Focal=:Focal "
      "AND Run=:Run");
  if (!statement.IsValid()) return statement.Result();
  // The callback asks the index for one exact run. The statement's name is passed on so that both
  // ways of answering carry the same name.
  const auto indexed = IndexedPicture(
      *file, db, statement.Name(), AWell, AFocal,
      [&](const TImageIndex::TData& AIndex) { return AIndex.ByRun(AWell, AFocal, ARun); }, AImage);
  // A set value is the final answer, including dbNoData and errors. Only an empty one lets the
  // statement below run, still in the same transaction.
  if (indexed) return *indexed;
  statement.BindInt(1, AWell);
  statement.BindInt(2, AFocal);
  statement.BindInt(3, ARun);
  if (statement.StepRow()) {
    AImage.Run = ARun;
    AImage.Time = statement.ColumnDouble(0);
    AImage.Image = statement.ColumnBlob(1);
    AImage.FocalPlane = AFocal;
  }
  return statement.Result();
}

TDBResult TOvixDatabase::GetImageRuns(const std::string& ASlideID, int AWell,
                                      TImageRunList& ARuns) {
  const auto file = GetSlideDB(ASlideID);
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TDBConnection& db = lease.Connection();
  const TReadTransaction snapshot(db);
  // Only focal plane 0 is read, so a run photographed in several planes is listed once and not
  // once per plane. A run without a picture in plane 0 does not appear.
  TSQLStatement statement = db.GetCachedStatement(
      "Lookup Image Runs",
      "SELECT Run, Time FROM Images WHERE Well=:Well AND Focal=0 ORDER BY Run");
  if (!statement.IsValid()) return statement.Result();
  TFreshness freshness;
  TDBResult result = dbError;
  if (!file->CheckFreshness(db, statement.Name(), freshness, result)) return result;
  // Runs from the index are gathered here first, so that nothing from a failed attempt gets into
  // ARuns before the statement fills it.
  TImageRunList runs;
  if (file->Images().Use(db, freshness,
                         [&](const TImageIndex::TData& AIndex) { AIndex.Runs(AWell, runs); })) {
    ARuns.insert(ARuns.end(), runs.begin(), runs.end());
    return runs.empty() ? dbNoData : dbOK;
  }
  statement.BindInt(1, AWell);
  bool any = false;
  while (statement.StepRow()) {
    ARuns.push_back(TImageRun{statement.ColumnInt(0), statement.ColumnDouble(1)});
    any = true;
  }
  return ListResult(statement.Result(), any);
}

TDBResult TOvixDatabase::GetLastImage(const std::string& ASlideID, int AWell, int AFocal,
                                      TImageData& AImage) {
  const auto file = GetSlideDB(ASlideID);
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TDBConnection& db = lease.Connection();
  const TReadTransaction snapshot(db);
  // "Last" means the highest run number, not the latest time stamp.
  TSQLStatement statement = db.GetCachedStatement(
      "Lookup Image",
      "SELECT Run, Time, Image FROM Images WHERE Well=:Well AND Focal=:Focal ORDER BY Run DESC "
      "LIMIT 1");
  if (!statement.IsValid()) return statement.Result();
  const auto indexed = IndexedPicture(
      *file, db, statement.Name(), AWell, AFocal,
      [&](const TImageIndex::TData& AIndex) { return AIndex.Last(AWell, AFocal); }, AImage);
  if (indexed) return *indexed;
  statement.BindInt(1, AWell);
  statement.BindInt(2, AFocal);
  if (statement.StepRow()) {
    AImage.Run = statement.ColumnInt(0);
    AImage.Time = statement.ColumnDouble(1);
    AImage.Image = statement.ColumnBlob(2);
    AImage.FocalPlane = AFocal;
  }
  return statement.Result();
}

// Hands the pictures to the visitor one at a time, so a caller that does not keep them never holds
// more than one in memory. The lease on the slide file is held while the visitor runs, so a slow
// visitor prolongs it.
TDBResult TOvixDatabase::ForEachImage(const std::string& ASlideID, int AWell, int AFocal,
                                      const TImageVisitor& AVisit) {
  const auto file = GetSlideDB(ASlideID);
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // With a plane given, IFNULL yields that plane and filters on it. With NULL it yields the row's
  // own Focal, which equals itself. There is no ORDER BY, so the order of the rows follows from
  // the index used.
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Images",
      "SELECT Run, Time, Image, Focal FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND "
      "Focal=IFNULL(:Focal, Focal)");
  if (!statement.IsValid()) return statement.Result();
  statement.BindInt(1, AWell);
  // Left NULL, the focal condition matches every plane.
  if (AFocal != AllFocalPlanes) statement.BindInt(2, AFocal);
  bool any = false;
  while (statement.StepRow()) {
    TImageData image;
    image.Run = statement.ColumnInt(0);
    image.Time = statement.ColumnDouble(1);
    image.Image = statement.ColumnBlob(2);
    image.FocalPlane = statement.ColumnInt(3);
    any = true;
    // A visitor that returns false has what it needs, so stopping early counts as success. The
    // image was moved to the visitor and must not be used after this call.
    if (!AVisit(std::move(image))) return dbOK;
  }
  return ListResult(statement.Result(), any);
}

// The visitor always asks for more, so every matching picture is loaded into memory at once.
// GetImageKeys lists the same rows without their picture data.
TDBResult TOvixDatabase::GetImages(const std::string& ASlideID, int AWell, int AFocal,
                                   TImageList& AImages) {
  return ForEachImage(ASlideID, AWell, AFocal, [&AImages](TImageData&& AImage) {
    AImages.push_back(std::move(AImage));
    return true;
  });
}

TDBResult TOvixDatabase::GetImageKeys(const std::string& ASlideID, int AWell, int AFocal,
                                      TImageList& AImages) {
  const auto file = GetSlideDB(ASlideID);
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // The condition and the index of GetImages, so that the rows come in the same order.
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Image Keys",
      "SELECT Run, Time, Focal, rowid FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND "
      "Focal=IFNULL(:Focal, Focal)");
  if (!statement.IsValid()) return statement.Result();
  statement.BindInt(1, AWell);
  if (AFocal != AllFocalPlanes) statement.BindInt(2, AFocal);
  bool any = false;
  while (statement.StepRow()) {
    TImageData image;
    image.Run = statement.ColumnInt(0);
    image.Time = statement.ColumnDouble(1);
    image.FocalPlane = statement.ColumnInt(2);
    // The row id lets GetImagePicture load this one picture later. The Image field stays empty
    // until then.
    image.RowID = statement.ColumnInt64(3);
    AImages.push_back(std::move(image));
    any = true;
  }
  return ListResult(statement.Result(), any);
}

// AImage is both input and output: RowID, FocalPlane and Run must already be set, as GetImageKeys
// leaves them, and only the picture is added.
TDBResult TOvixDatabase::GetImagePicture(const std::string& ASlideID, int AWell,
                                         TImageData& AImage) {
  const auto file = GetSlideDB(ASlideID);
  if (!file) return dbNoData;
  const auto lease = file->Read();
  // The row id alone is not enough, because SQLite may give a deleted row's id to a new row. With
  // the other conditions, a reused id finds nothing and does not return another picture.
  TSQLStatement statement = lease.Connection().GetCachedStatement(
      "Lookup Image Picture",
      "SELECT Image FROM Images WHERE rowid=:RowID AND Well=:Well AND Focal=:Focal AND Run=:Run");
  if (!statement.IsValid()) return statement.Result();
  statement.BindInt64(1, AImage.RowID);
  statement.BindInt(2, AWell);
  statement.BindInt(3, AImage.FocalPlane);
  statement.BindInt(4, AImage.Run);
  // If the row is gone or has changed, the result is dbNoData and the keys in AImage stay as they
  // were.
  if (!statement.StepRow()) return statement.Result();
  AImage.Image = statement.ColumnBlob(0);
  return dbOK;
}

TDBResult TOvixDatabase::GetFocalPlanes(const std::string& ASlideID, int AWell,
                                        TIntList& AFocalPlanes) {
  const auto file = GetSlideDB(ASlideID);
  if (!file) return dbNoData;
  const auto lease = file->Read();
  TDBConnection& db = lease.Connection();
  const TReadTransaction snapshot(db);
  // Returns the planes photographed at the well's latest time only: if that time has planes -1, 0
  // and 1, these three come back even if earlier times had more. :Well stands twice in the text
  // but is one parameter, so a single bind serves both.
  TSQLStatement statement = db.GetCachedStatement(
      "Lookup Focal Planes",
      "SELECT Focal FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND Time=(SELECT "
      "MAX(Time) FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well) ORDER BY Focal");
  if (!statement.IsValid()) return statement.Result();
  TFreshness freshness;
  TDBResult result = dbError;
  if (!file->CheckFreshness(db, statement.Name(), freshness, result)) return result;
  TIntList planes;
  if (file->Images().Use(db, freshness, [&](const TImageIndex::TData& AIndex) {
        AIndex.FocalPlanesAtLatestTime(AWell, planes);
      })) {
    AFocalPlanes.insert(AFocalPlanes.end(), planes.begin(), planes.end());
    // An empty list from a usable index is the final answer, so the statement is not run to
    // confirm it.
    return planes.empty() ? dbNoData : dbOK;
  }
  statement.BindInt(1, AWell);
  bool any = false;
  while (statement.StepRow()) {
    AFocalPlanes.push_back(statement.ColumnInt(0));
    any = true;
  }
  return ListResult(statement.Result(), any);
}

// ---- Score file ----

TDBResult TOvixDatabase::ReadScores(TSQLStatement& AStatement, bool AFirstOnly,
                                    TOxaScoreList& AScores) {
  // Shared by both score queries, which select all columns. The numbers below therefore rely on
  // the column order of the Scores table: slide, well, viability, time, version, time stamp.
  bool any = false;
  while (AStatement.StepRow()) {
    TOxaScore score;
    score.SlideID = AStatement.ColumnText(0);
    score.WellNumber = AStatement.ColumnInt(1);
    score.Viability = AStatement.ColumnDouble(2);
    score.Time = AStatement.ColumnInt(3);
    score.Version = AStatement.ColumnText(4);
    // Some scoring versions stored the time stamp as text in a "," locale.
    std::string stamp = AStatement.ColumnText(5);
    // A stamp stored as "44927,5" becomes "44927.5" and can be parsed. Stamps that already use a
    // point are unchanged.
    std::replace(stamp.begin(), stamp.end(), ',', '.');
    if (!TryStrToFloat(Trim(stamp), score.Timestamp)) {
      // An unreadable stamp is reported by an exception, not by a result code. It ends the whole
      // query, and scores added before it remain in AScores.
      throw std::runtime_error("'" + stamp + "' is not a valid floating point value");
    }
    AScores.push_back(std::move(score));
    any = true;
    // Leaves after the first row, so any further rows for the same well are not read or checked.
    if (AFirstOnly) return dbOK;
  }
  return ListResult(AStatement.Result(), any);
}

// The score file is open only for the one query, and closed on every way out of it (its
// connection is destroyed after the statement).
TDBResult TOvixDatabase::GetOxaScore(const std::string& ASlideID, int AWell, TOxaScore& AScore) {
  const std::unique_ptr<TDBConnection> score = OpenScoreDB();
  if (!score) return dbNoData;
  TSQLStatement statement = score->GetCachedStatement(
      "Lookup OxaScore", "SELECT * FROM Scores WHERE SlideID=:SlideID AND WellNumber=:WellNumber");
  if (!statement.IsValid()) return statement.Result();
  statement.BindText(1, ASlideID);
  statement.BindInt(2, AWell);
  TOxaScoreList found;
  const TDBResult result = ReadScores(statement, true, found);
  // A found row was added to the list just before dbOK was returned, so front() has an element.
  // With any other result AScore is left alone.
  if (result == dbOK) AScore = std::move(found.front());
  return result;
}

TDBResult TOvixDatabase::GetOxaScores(TOxaScoreList& AScores) {
  const std::unique_ptr<TDBConnection> score = OpenScoreDB();
  if (!score) return dbNoData;
  // The order is fixed by slide and then well, so scores of one slide come together.
  TSQLStatement statement = score->GetCachedStatement(
      "Lookup OxaScore", "SELECT * FROM Scores ORDER BY SlideID, WellNumber");
  if (!statement.IsValid()) return statement.Result();
  return ReadScores(statement, false, AScores);
}

}  // namespace ovix
