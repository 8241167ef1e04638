/*
 * Builds a sample installation in two stages: a model of users, patients, treatments, slides and
 * table rows is decided in memory from the seed, then written out as SQLite files.
 * GenerateInstallation drives both, setting the folder paths first because the model derives slide
 * file names from them. BuildModel draws from one random stream in a fixed order, so an extra draw
 * changes what follows it, whereas picture seeds are derived by hashing and do not depend on
 * drawing order. The slide files come first and the main and patients databases last, and a
 * failure removes the database files written. Times throughout are day counts with the time of day
 * as the fraction.
 */
#include "SampleInstallation.h"
#include "SamplePicture.h"
#include "SlideId.h"
#include "Text.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

namespace ovix::sample {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Small helpers

namespace {

// SplitMix64: tiny, fast and fully specified, so a seed means the same installation on every
// platform (the standard distributions are not portable).
class TRandom {
 public:
  explicit TRandom(std::uint64_t ASeed) : FState(ASeed) {}
  // Adds an odd constant to the state and scrambles a copy of it. The unsigned arithmetic wraps by
  // definition, which the method relies on. Each call moves the state, so the number and order of
  // calls are part of what a seed means.
  std::uint64_t Next() {
    std::uint64_t z = (FState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to ALimit - 1. ALimit has to be positive, since zero would divide by zero.
  int Below(int ALimit) { return static_cast<int>(Next() % static_cast<std::uint64_t>(ALimit)); }
  // One draw yields up to 16 digits, lowest four bits first. Hex(32) therefore takes two draws,
  // and Hex(8) takes one and discards the upper half.
  std::string Hex(int ADigits) {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    while (static_cast<int>(s.size()) < ADigits) {
      std::uint64_t v = Next();
      for (int i = 0; i < 16 && static_cast<int>(s.size()) < ADigits; ++i, v >>= 4)
        s += hex[v & 15];
    }
    return s;
  }

 private:
  std::uint64_t FState;
};

// Derives a number from a key and a value without shared state, so the same pair gives the same
// result wherever it is asked. It turns seed, slide, well and run into separate picture seeds and
// gives the client samples their own stream.
std::uint64_t Mix64(std::uint64_t AKey, std::uint64_t AValue) {
  TRandom r(AKey * 0xD1B54A32D192ED03ULL ^ AValue);
  return r.Next();
}

// The numbers travel as long long, so patterns have to use %lld. Arguments that a pattern does not
// use are ignored, which lets the barcode pattern take two and the slide patterns four. Text
// beyond 95 characters would be cut off.
std::string Format(const char* APattern, long long AFirst, long long ASecond = 0,
                   long long AThird = 0, long long AFourth = 0) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, APattern, AFirst, ASecond, AThird, AFourth);
  return buffer;
}

std::string ToText(long long AValue) { return std::to_string(AValue); }

// Turns days since 1970-01-01 into a date. Years are counted from March, which puts the leap day
// at the end, and in eras of 400 years or 146097 days. Day 0 becomes 719468, that is era 4 and day
// 135080 in it, then year 369 of the era and day 306 of that year, which is 1 January 1970.
void CivilFromDays(long long ADays, int& AYear, int& AMonth, int& ADay) {
  ADays += 719468;
  // Division truncates toward zero, so a negative day is shifted first to land in the era below.
  const long long era = (ADays >= 0 ? ADays : ADays - 146096) / 146097;
  const long long doe = ADays - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March as 0. Any five months in a row from March or August have 153
  // days, which makes this linear formula hit the month lengths.
  const long long mp = (5 * doy + 2) / 153;
  ADay = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  AMonth = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  AYear = static_cast<int>(yoe + era * 400 + (AMonth <= 2));
}

// The inverse of CivilFromDays, with the same March years and eras; the date is not checked.
long long DaysFromCivil(int AYear, int AMonth, int ADay) {
  // January and February belong to the March year that began in the previous calendar year.
  AYear -= AMonth <= 2;
  const long long era = (AYear >= 0 ? AYear : AYear - 399) / 400;
  const long long yoe = AYear - era * 400;
  const long long doy = (153 * (AMonth + (AMonth > 2 ? -3 : 9)) + 2) / 5 + ADay - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Day 0 of the stored day counts, which is -25569 in days since 1970. Adding it turns a stored day
// into one CivilFromDays understands; subtracting it goes the other way.
const long long kDayCountEpoch = DaysFromCivil(1899, 12, 30);

// An empty path stays empty, because a slash added to it would name the root folder.
std::string WithTrailingSlash(std::string APath) {
  if (!APath.empty() && APath.back() != '/') APath += '/';
  return APath;
}

// ---------------------------------------------------------------------------------------------
// SQLite writing. Every file is written in one transaction without a journal: the generator
// owns the file, and a failed run deletes what it wrote, so there is nothing to roll back to.

using TValue =
    std::variant<std::nullptr_t, long long, double, std::string, const std::vector<unsigned char>*>;

// Writes one database file and remembers the first error. After an error Exec and Row do nothing,
// so callers can issue a long series of statements and look at the outcome once, from Finish. The
// object owns the connection and the prepared statements.
class TSqliteFile {
 public:
  explicit TSqliteFile(const std::string& AFileName) : FFileName(AFileName) {
    const int rc = sqlite3_open_v2(AFileName.c_str(), &FDB,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      Fail("cannot create");
      return;
    }
    Exec("PRAGMA journal_mode=OFF");
    Exec("PRAGMA synchronous=OFF");
    Exec("BEGIN");
  }
  ~TSqliteFile() {
    // Statements are finalized before the connection, because sqlite3_close refuses to close while
    // statements remain. After Finish the list is empty and the handle null, so nothing is
    // released twice.
    for (auto& [sql, stmt] : FStatements) sqlite3_finalize(stmt);
    if (FDB) sqlite3_close(FDB);
  }
  // A copy would hold the same connection and statements and release them a second time.
  TSqliteFile(const TSqliteFile&) = delete;
  TSqliteFile& operator=(const TSqliteFile&) = delete;

  bool Ok() const { return FError.empty(); }
  const std::string& Error() const { return FError; }

  void Exec(const char* ASQL) {
    if (!Ok()) return;
    char* message = nullptr;
    if (sqlite3_exec(FDB, ASQL, nullptr, nullptr, &message) != SQLITE_OK) {
      FError = FFileName + ": " + (message ? message : "SQL error") + " in: " + ASQL;
    }
    // SQLite allocates the message, so its own function has to free it; null is accepted.
    sqlite3_free(message);
  }

  // Inserts one row with a statement prepared once per SQL text.
  void Row(const char* ASQL, std::initializer_list<TValue> AValues) {
    if (!Ok()) return;
    sqlite3_stmt* stmt = Statement(ASQL);
    if (!stmt) return;
    // SQLite numbers parameters from 1, so the values are bound in the order of the question
    // marks.
    int position = 1;
    for (const TValue& v : AValues) {
      int rc = SQLITE_OK;
      if (std::holds_alternative<long long>(v))
        rc = sqlite3_bind_int64(stmt, position, std::get<long long>(v));
      else if (std::holds_alternative<double>(v))
        rc = sqlite3_bind_double(stmt, position, std::get<double>(v));
      else if (std::holds_alternative<std::string>(v)) {
        const std::string& s = std::get<std::string>(v);
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying. The texts live in the
        // caller's value list and the blobs in the caller's vectors, both of which outlast the
        // step below.
        rc = sqlite3_bind_text(stmt, position, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
      } else if (std::holds_alternative<const std::vector<unsigned char>*>(v)) {
        const auto* blob = std::get<const std::vector<unsigned char>*>(v);
        rc = sqlite3_bind_blob(stmt, position, blob->data(), static_cast<int>(blob->size()),
                               SQLITE_STATIC);
      } else {
        rc = sqlite3_bind_null(stmt, position);
      }
      // The statement is left half bound, which does not matter: the error now recorded keeps Row
      // from using it again.
      if (rc != SQLITE_OK) return Fail("bind");
      ++position;
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) Fail("insert");
    // The reset makes the statement ready for the next row. It keeps the bindings, so they are
    // cleared separately, or the statement would hold pointers to values that are about to
    // disappear.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  // Commits, releases the statements, sets the final journal mode and closes, in that order: the
  // mode cannot change inside the transaction, and closing needs the statements gone. The result
  // covers the whole life of the file, including errors from earlier rows.
  bool Finish() {
    Exec("COMMIT");
    for (auto& [sql, stmt] : FStatements) sqlite3_finalize(stmt);
    FStatements.clear();
    // The installation's own software expects an ordinary rollback-journal file; the server
    // switches it to WAL when it opens it.
    Exec("PRAGMA journal_mode=DELETE");
    // The close is attempted even after an earlier error, whose message is kept. The handle is
    // cleared so that the destructor does not close it again.
    if (FDB && sqlite3_close(FDB) != SQLITE_OK && Ok()) Fail("close");
    FDB = nullptr;
    return Ok();
  }

 private:
  // Compares the addresses of the SQL texts, not their characters. A literal has a fixed address,
  // so repeated calls from one place find their statement; equal text at another address would
  // merely be prepared again. The texts have to outlive the object, as literals do.
  sqlite3_stmt* Statement(const char* ASQL) {
    for (auto& [text, stmt] : FStatements)
      if (text == ASQL) return stmt;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(FDB, ASQL, -1, &stmt, nullptr) != SQLITE_OK) {
      Fail("prepare");
      return nullptr;
    }
    FStatements.emplace_back(ASQL, stmt);
    return stmt;
  }
  // Keeps the first error. It has to be called right after the failing call, because
  // sqlite3_errmsg describes the latest one.
  void Fail(const char* AWhat) {
    if (!Ok()) return;
    FError = FFileName + ": " + AWhat + " failed: " + (FDB ? sqlite3_errmsg(FDB) : "no connection");
  }

  std::string FFileName;
  sqlite3* FDB = nullptr;
  std::vector<std::pair<const char*, sqlite3_stmt*>> FStatements;
  std::string FError;
};

// ---------------------------------------------------------------------------------------------
// The model: everything the files will hold, decided before a byte is written.

using TGeneralValue = std::variant<std::string, long long, double>;

// A row of the General table in MainDB. Val keeps its kind, so a number is stored as a number and
// not as text.
struct TGeneralRow {
  std::string ID, Type, Par;
  TGeneralValue Val;
  double Time;
};

// A row of the Well table in MainDB. Here Val is text, so numbers are converted before they are
// stored.
struct TWellRow {
  std::string ID;
  int Well;
  std::string Type, Par, Val;
  double Time;
};

// The rows of MainDB are collected here while slides are made; the other databases are derived
// from Description when they are written.
struct TModel {
  TSampleInstallation Description;
  std::vector<TGeneralRow> General;
  std::vector<TWellRow> Wells;
  // These point into the slide vectors inside Description.Patients. They are filled once those
  // vectors are complete, and adding or moving patients, treatments or slides afterwards would
  // leave them dangling.
  std::vector<const TSampleSlide*> SlidesInOrder;  // creation order, for the slide files
};

// Patient names chosen to exercise the trim and split rules of the name column; the expected
// first and last names are what a reader of the installation must make of the stored text.
struct TNameCase {
  const char* Stored;
  const char* First;
  const char* Last;
};
// Some literals are split after \x98 because a hex escape takes in each hex digit that follows:
// the d and e of "deg" would otherwise be read as part of the number.
const TNameCase kSpecialNames[] = {
    {"  Anna Maria Berg  ", "Anna Maria", "Berg"},
    {"Madonna", "Madonna", ""},
    {" \xC3\x98rjan \xC3\x98"
     "deg\xC3\xA5rd",
     "\xC3\x98rjan",
     "\xC3\x98"
     "deg\xC3\xA5rd"},  // Ørjan Ødegård
    {"Cher ", "Cher", ""},
    {"\tLena Holm\t", "Lena", "Holm"},
};
// Both name lists hold ten entries, the limit with which BuildModel draws from them.
const char* kFirstNames[] = {"Eva",  "Ida",  "Sara", "Maja", "Nora",
                             "Lisa", "Emma", "Alma", "Vera", "Tove"};
const char* kLastNames[] = {"Lund", "Berg",   "Dahl",   "Holm",    "Falk",
                            "Ek",   "Strand", "Moberg", "Viklund", "Nyberg"};

struct TInstrumentPlan {
  int Number;
  int Type;
  const char* Version;
  const char* SlideIDPattern;  // year, month, day, slide number
  // One more than the largest number that fits the slide number field of the pattern: 100000 for
  // five digits, 10000 for four. The remainder keeps an ID at its fixed width.
  int SlideNumberModulo;
};
// Long forms with a four-digit instrument number (one of them stored in a three-digit folder)
// and the short form, so every branch of the folder rule is used.
const TInstrumentPlan kInstruments[] = {
    {42, 1, "3.2.1", "D%04lld.%02lld.%02lld_S%05lld_I0042_P", 100000},
    {1042, 4, "1.4.0", "D%04lld.%02lld.%02lld_S%05lld_I1042_F", 100000},
    {123, 0, "7.9", "D%04lld.%02lld.%02lld_S%04lld_I123", 10000},
};

// Five entries, matched by the remainder of 5 where a well picks its text; the evaluations below
// are drawn with the same limit.
const char* kDescriptions[] = {"2PN, even cleavage", "1PN", "Good morphology", "Slow cleavage",
                               "Fragmented"};
const char* kEvaluations[] = {"AA", "AB", "BA", "BB", "CB"};
// Fates of wells 3, 4, 5, ...: the frozen-discard code first so small slides have it too, then
// no fate row at all, then the remaining codes.
const int kFates[] = {6, -1, 2, 3, 4, 5, 0};

// Times are in days, so a minute is 1/1440 and an hour 1/24.
constexpr double kMinute = 1.0 / 1440.0;
constexpr double kHour = 1.0 / 24.0;

// ATransferDay: the whole day count of the transfer of wells 1 and 2; 0 for the fifth day after
// fertilization, a fresh transfer.
void AddEmbryoRows(TModel& AModel, TRandom& ARandom, TSampleSlide& ASlide, int AWell,
                   double ATransferDay) {
  // The order of the draws in this function is part of the output. Wells 1 and 2 take the same
  // path except for outcome values and descriptions, and well 3 skips the evaluation and score
  // draws.
  TSampleEmbryo e;
  e.WellNumber = AWell;
  e.EmbryoID = ASlide.SlideID + "-" + ToText(AWell);
  e.DescriptionID = "EMB" + ARandom.Hex(8);
  // Well 2 goes without a description, and FillSlide then writes no description row for it.
  if (AWell != 2) e.Description = kDescriptions[(AWell - 1) % 5];
  const double fert = ASlide.FertilizationTime;
  const std::string& id = ASlide.SlideID;
  auto wellRow = [&](const char* AType, const std::string& APar, const std::string& AVal,
                     double ATime) {
    AModel.Wells.push_back({id, AWell, AType, APar, AVal, ATime});
  };

  // Fate and transfer.
  if (AWell <= 2) {
    // The first two wells are the transferred ones, marked with fate 1, a code that kFates does
    // not contain.
    e.StoredFate = 1;
    e.Transferred = true;
    // Without a given day the transfer falls on a whole day: fertilization at 45270.4 gives 45275.
    e.TransferDate = ATransferDay > 0 ? ATransferDay : std::floor(fert) + 5;
  } else {
    // Well 3 gets 6, well 4 gets -1, well 9 gets 0, and from well 10 the list starts again with 6.
    e.StoredFate = kFates[(AWell - 3) % 7];
  }
  // The value -1 stands for no fate, so it produces no row.
  if (e.StoredFate >= 0) wellRow("Selection", "Selection", ToText(e.StoredFate), fert + 5.4);

  if (e.Transferred) {
    const double t = e.TransferDate + 0.45;
    // Well 1 has an outcome that is known throughout, well 2 an unknown heart beat and no birth.
    // BuildModel computes the expected sums of the transfer from the same numbers, so the two
    // places have to change together.
    const bool first = AWell == 1;
    wellRow("Outcome", "TransferDate", NumberText(e.TransferDate), t);
    wellRow("Outcome", "HCGTest", "Positive", t);
    wellRow("Outcome", "GestationalSacs", first ? "1" : "2", t);
    wellRow("Outcome", "FetalHeartBeat", first ? "1" : "Unknown", t);
    wellRow("Outcome", "LiveBorn", first ? "1" : "0", t);
    wellRow("Outcome", "Abortion", "No", t);
    if (first) {
      wellRow("Outcome", "EmbryosFromOtherSources", "0", t);
      wellRow("Outcome", "TransferComment", "Transfer on day 5", t);
      wellRow("Outcome", "StimulationMedicationProtocol", "Long agonist", t);
      wellRow("Outcome", "StimulationComment", "Good response", t);
      wellRow("Outcome", "TransferMedia", "Medium A", t);
      wellRow("Outcome", "TransferMediaComment", "Warmed 2 h", t);
      wellRow("Outcome", "AbortionComment", "None", t);
    }
  }

  // Evaluation and AI score, left out for well 3.
  if (AWell != 3) {
    e.HasEvaluation = true;
    e.Evaluation = kEvaluations[ARandom.Below(5)];
    wellRow("Evaluation", "Evaluation", e.Evaluation, fert + 5 + 0.6);
    e.HasScore = true;
    // Ranges from 0.50 to 9.49 in steps of a hundredth.
    e.Viability = 0.5 + ARandom.Below(900) / 100.0;
    e.ScoreTime = 110 + ARandom.Below(10);
    // The score is stamped on the fifth day, between 10:00:00 and 15:33:19, since the seconds run
    // from 36000 to 55999.
    e.ScoreTimestamp = std::floor(fert) + 5 + (36000 + ARandom.Below(20000)) / 86400.0;
    // Odd wells have the stamp written as text and even ones as a number, so both forms occur once
    // a slide has two wells.
    e.ScoreTimestampAsText = AWell % 2 == 1;
    // Readers take the time stamp as text, 15 digits at most even where it is stored as a
    // number; keep to values that survive that, so the reported value is the one read back.
    const std::string text = NumberText(e.ScoreTimestamp);
    std::from_chars(text.data(), text.data() + text.size(), e.ScoreTimestamp);
  }

  // Annotations: the stages the pictures show, a few plain annotations, a drawing, and rows
  // the annotation query must skip.
  static const char* stageNames[] = {"t1", "t2", "t4", "t8"};
  int lastCells = 1;
  // Walks the runs and writes a stage row where the cell count changes. WriteSlideFile asks
  // CellsAtRun with the same arguments, so the annotation carries the time of the first picture
  // that shows the new count. A short culture gets rows just for the counts it reaches.
  for (int run = 1; run <= ASlide.Runs; ++run) {
    const int cells = CellsAtRun(run, ASlide.Runs);
    if (cells != lastCells) {
      const int index = cells == 2 ? 1 : cells == 4 ? 2 : 3;
      wellRow("Stages", stageNames[index], ToText(cells), ASlide.ImageTime(run));
      ++e.AnnotationCount;
      lastCells = cells;
    }
  }
  wellRow("Annotate", "PN", "2", fert + 18 * kHour);
  wellRow("Annotate", "Fragmentation", ToText(5 * ARandom.Below(5)), ASlide.ImageTime(ASlide.Runs));
  // The first number lies between 110 and 129.9 and is followed by two more fields separated by
  // semicolons.
  wellRow("Draw", "Diameter", NumberText(110 + ARandom.Below(200) / 10.0) + ";250;250",
          ASlide.ImageTime(1));
  // Counts the three rows just added. AnnotationCount is the number a reader should find, so a new
  // annotation row has to be counted, whereas the two rows at the end are of the skipped kind and
  // are not.
  e.AnnotationCount += 3;
  if (AWell == 1) {
    // Lower-case type, stamped before fertilization: negative hours on the API.
    wellRow("annotate", "Note", "Checked before insemination", fert - 0.5 * kHour);
    ++e.AnnotationCount;
  }
  wellRow("Annotate", "AnnotationUserName", "editor", fert + 18 * kHour);
  wellRow("Estimate", "tB", "105.2", fert + 105 * kHour);

  // Embryos are appended in well order from 1, which lets FillSlide find well w at index w - 1.
  ASlide.Embryos.push_back(std::move(e));
}

// How a slide is imaged and what it holds beyond its identity.
struct TSlidePlan {
  // Lets the generated slides and the client's samples share FillSlide although they differ in
  // length, planes and wells.
  int Runs = 0;
  double RunIntervalMinutes = 0;
  std::vector<int> FocalPlanes;
  int Wells = 0;           // wells in use; 0 for a slide without embryos
  double TransferDay = 0;  // see AddEmbryoRows
};

TSampleSlide FillSlide(TModel& AModel, const TSampleOptions& AOptions, TRandom& ARandom,
                       const TSamplePatient& APatient, TSampleTreatment& ATreatment,
                       int ASlideGlobal, int ATreatmentGlobal, double AFertilization,
                       const std::string& ASlideID, int AInstrumentNumber, const TSlidePlan& APlan);

TSampleSlide MakeSlide(TModel& AModel, const TSampleOptions& AOptions, TRandom& ARandom,
                       const TSamplePatient& APatient, TSampleTreatment& ATreatment,
                       int ASlideGlobal, int ATreatmentGlobal, double AFertilization,
                       int AInstrumentIndex, int& ASlideNumber, bool AWithEmbryos) {
  const TInstrumentPlan& plan = kInstruments[AInstrumentIndex];
  int y = 0, m = 0, d = 0;
  // The day count is whole days from 1899-12-30, and the fraction is the time of day, so the floor
  // gives the date for the ID.
  CivilFromDays(static_cast<long long>(std::floor(AFertilization)) + kDayCountEpoch, y, m, d);
  // On 15 December 2023 slide number 512 of the first instrument becomes
  // "D2023.12.15_S00512_I0042_P".
  const std::string slideID =
      Format(plan.SlideIDPattern, y, m, d, ASlideNumber % plan.SlideNumberModulo);
  // The counter belongs to the caller and to one instrument, so the next slide on that instrument
  // gets the next number.
  ++ASlideNumber;
  TSlidePlan slidePlan;
  slidePlan.Runs = AOptions.Runs;
  slidePlan.RunIntervalMinutes = AOptions.RunIntervalMinutes;
  slidePlan.FocalPlanes = AModel.Description.FocalPlanes;
  slidePlan.Wells = AWithEmbryos ? AOptions.WellsPerSlide : 0;
  return FillSlide(AModel, AOptions, ARandom, APatient, ATreatment, ASlideGlobal, ATreatmentGlobal,
                   AFertilization, slideID, plan.Number, slidePlan);
}

TSampleSlide FillSlide(TModel& AModel, const TSampleOptions& AOptions, TRandom& ARandom,
                       const TSamplePatient& APatient, TSampleTreatment& ATreatment,
                       int ASlideGlobal, int ATreatmentGlobal, double AFertilization,
                       const std::string& ASlideID, int AInstrumentNumber,
                       const TSlidePlan& APlan) {
  // Fills the slide and adds its rows to the model as it goes. The treatment name and patient key
  // have to be set beforehand, because their values are copied into the rows. The slide is not yet
  // part of its treatment; the caller adds it.
  TSampleSlide s;
  s.SlideID = ASlideID;
  s.InstrumentNumber = AInstrumentNumber;
  s.Runs = APlan.Runs;
  s.FocalPlanes = APlan.FocalPlanes;
  // Positions cycle through 1 to 6 over the whole installation, not per instrument.
  s.Position = 1 + ASlideGlobal % 6;
  s.FertilizationTime = AFertilization;
  s.FertilizationMethod = ATreatmentGlobal % 2 == 0 ? "ICSI" : "IVF";
  // With seed 1 the first slide gets "BC0001000001". Just the last four digits of the seed are
  // used.
  s.Barcode =
      Format("BC%04lld%06lld", static_cast<long long>(AOptions.Seed % 10000), ASlideGlobal + 1);
  // Slides with an odd running index go to the alternative folder, when there is one.
  s.InAltFolder = !AOptions.AltSlideFolder.empty() && ASlideGlobal % 2 == 1;
  s.FirstImageTime = AFertilization + 0.5 * kHour;
  s.RunInterval = APlan.RunIntervalMinutes * kMinute;
  std::string folder;
  SlideFolder(s.SlideID, folder);
  // Both folders end in a slash and the folder part has none in front, so the pieces join as they
  // are.
  s.FileName = (s.InAltFolder ? AModel.Description.AltSlideFolder : AModel.Description.DataFolder) +
               folder + "/" + s.SlideID + ".pdb";

  // Adds a General row of this slide. The rows copy the slide ID, so it has to be set before the
  // first call.
  auto general = [&](const char* AType, const char* APar, TGeneralValue AVal, double ATime) {
    AModel.General.push_back({s.SlideID, AType, APar, std::move(AVal), ATime});
  };
  const double created = AFertilization - 2 * kHour;
  general("Slide", "PatientIDx", APatient.PatientIDx, created);
  general("Slide", "TreatmentID", ATreatment.TreatmentName, created);
  general("Slide", "Fertilization", AFertilization, created);
  general("Slide", "FertilizationMethod", s.FertilizationMethod, created);
  // The cast selects the integer form of the value, so the number is stored as an integer.
  general("Slide", "Instrument", static_cast<long long>(s.InstrumentNumber), created);
  general("Slide", "SlidePosition", static_cast<long long>(s.Position), created);
  const int wells = APlan.Wells;
  // The embryos have to exist first, because the rows below take their description IDs and texts
  // from them.
  for (int w = 1; w <= wells; ++w) AddEmbryoRows(AModel, ARandom, s, w, APlan.TransferDay);
  // Every well has its "Embryo<N>" row; the empty ones mark wells not in use.
  for (int w = 1; w <= 16; ++w) {
    const std::string value = w <= wells ? s.Embryos[w - 1].DescriptionID : std::string();
    AModel.General.push_back({s.SlideID, "Slide", "Embryo" + ToText(w), value, created});
    if (w <= wells && !s.Embryos[w - 1].Description.empty())
      AModel.General.push_back(
          {s.SlideID, "Slide", "Description" + ToText(w), s.Embryos[w - 1].Description, created});
  }
  // A slide without embryos has nothing to evaluate, so these rows are left out.
  if (wells > 0) {
    general("Evaluation", "Model", std::string("Morphokinetic model 2"), AFertilization + 5.5);
    general("Evaluation", "User", std::string("editor"), AFertilization + 5.6);
  }
  return s;
}

// Focal values 0, -15, 15, -30, 30, ... as far as asked, ascending.
std::vector<int> FocalValues(int ACount) {
  // For four planes the loop gives 0, -15, 15, -30 and the result is -30, -15, 0, 15. An even
  // count therefore reaches one step further below the centre than above it.
  std::vector<int> values;
  for (int i = 0; i < ACount; ++i)
    values.push_back(i == 0 ? 0 : (i % 2 ? -15 : 15) * ((i + 1) / 2));
  std::sort(values.begin(), values.end());
  return values;
}

// The patients, treatments and slides the demo client's buttons name. Their identifiers are the
// client's own; everything else follows the rules of the generated records.
struct TClientPatientPlan {
  const char* PatientIDx;
  const char* PatientID;
  const char* FirstName;
  const char* LastName;
  int BirthYear, BirthMonth, BirthDay;
  const char* TreatmentName;
  const char* SlideID;
  int FertilizationHour, FertilizationMinute;
  const char* Barcode;  // empty: the generated form
  bool LongCulture;     // the slide the client's picture buttons look at
};
const TClientPatientPlan kClientPatients[] = {
    {"QX-B-6604182957_41877.3925160374", "7395-5186", "Karin", "Solberg", 1981, 5, 17, "Timelapse",
     "D2012.03.04_S0005_I006", 9, 20, "200030000047551", true},
    {"LMT-RV4417K92WQ_41311.8264409175", "4417-9202", "Hedda", "Lindqvist", 1978, 11, 2,
     "Algorithm", "D2012.03.04_S0131_I006", 11, 5, "", false},
};
constexpr int kClientInstrument = 6;  // the "I006" of the client's slide IDs
// The picture buttons ask for 11.1 hours and more (one button counts up by 1.1 hours a click)
// and for 150.25 hours, each within 10 minutes, and for the planes two below and three above the
// central one: runs every 20 minutes from half an hour to 152 hours on seven planes.
constexpr int kClientRuns = 456;
constexpr double kClientRunIntervalMinutes = 20;
constexpr int kClientFocalPlanes = 7;

void AddClientSamples(const TSampleOptions& AOptions, TModel& AModel, int& ASlideGlobal,
                      int& ATreatmentGlobal) {
  // The running slide and treatment numbers continue from the generated patients, so positions,
  // barcodes and fertilization methods go on in sequence.
  TSampleInstallation& out = AModel.Description;
  out.Instruments.push_back({kClientInstrument, 0, "6.4"});
  // A random stream of its own: the generated patients stay the same with and without these.
  TRandom rng(Mix64(AOptions.Seed, 0xC0FFEE5ULL));
  const double fertilizationDay = DayCount(2012, 3, 4);
  for (const TClientPatientPlan& c : kClientPatients) {
    TSamplePatient patient;
    patient.PatientIDx = c.PatientIDx;
    patient.PatientID = c.PatientID;
    patient.FirstName = c.FirstName;
    patient.LastName = c.LastName;
    patient.StoredName = patient.FirstName + " " + patient.LastName;
    patient.DateOfBirth = DayCount(c.BirthYear, c.BirthMonth, c.BirthDay);

    TSampleTreatment treatment;
    treatment.TreatmentName = c.TreatmentName;
    treatment.StartDate = fertilizationDay - 14;
    treatment.Created = fertilizationDay - 20 + 0.4;
    TSlidePlan plan;
    if (c.LongCulture) {
      plan.Runs = kClientRuns;
      plan.RunIntervalMinutes = kClientRunIntervalMinutes;
      // Seven planes run from -45 to 45 in steps of 15, whatever --focal-planes says.
      plan.FocalPlanes = FocalValues(kClientFocalPlanes);
      // Two embryos, frozen and transferred together years later, on the client's sample date.
      plan.Wells = 2;
      plan.TransferDay = DayCount(2017, 1, 9);
    } else {
      plan.Runs = AOptions.Runs;
      plan.RunIntervalMinutes = AOptions.RunIntervalMinutes;
      plan.FocalPlanes = out.FocalPlanes;
      plan.Wells = std::max(2, AOptions.WellsPerSlide);  // the client asks for the score of well 2
    }
    // A start at 9:20 is 560 minutes, about 0.3889 of a day.
    const double fertilization =
        fertilizationDay + (c.FertilizationHour * 60 + c.FertilizationMinute) * kMinute;
    TSampleSlide slide =
        FillSlide(AModel, AOptions, rng, patient, treatment, ASlideGlobal++, ATreatmentGlobal++,
                  fertilization, c.SlideID, kClientInstrument, plan);
    // Replacing the barcode after FillSlide is enough, because no General or Well row contains it;
    // WritePatientsDB reads it from the slide later.
    if (*c.Barcode) slide.Barcode = c.Barcode;
    // The moves go from the inside out: the slide is complete before it enters the treatment, and
    // the treatment before it enters the patient.
    treatment.Slides.push_back(std::move(slide));
    patient.Treatments.push_back(std::move(treatment));
    out.Patients.push_back(std::move(patient));
  }
}

void BuildModel(const TSampleOptions& AOptions, TModel& AModel) {
  // The single stream for the generated records. Slide numbers and the patient number base are
  // drawn first, then the patients one after another.
  TRandom rng(AOptions.Seed);
  TSampleInstallation& out = AModel.Description;
  out.Runs = AOptions.Runs;
  out.PictureWidth = AOptions.PictureWidth;
  out.PictureHeight = AOptions.PictureHeight;
  out.GuidedAnnotation = true;
  out.DatabaseVersion = 12;

  out.FocalPlanes = FocalValues(AOptions.FocalPlanes);

  // The index is the user type. Type 4 has no name here because its users come from the options.
  static const char* typeNames[] = {"admin", "service", "editor", "reader", "", "guest"};
  // Users share one password, so its digest is computed once.
  const std::string digest = PasswordDigest(AOptions.Password);
  for (int type = 0; type <= 5; ++type) {
    if (type == 4) {
      for (const std::string& name : AOptions.WebUserNames) out.Users.push_back({name, 4, digest});
    } else {
      out.Users.push_back({typeNames[type], type, digest});
    }
  }
  for (const TInstrumentPlan& plan : kInstruments)
    out.Instruments.push_back({plan.Number, plan.Type, plan.Version});

  // The first treatment falls between 10 and 29 December 2023, depending on the seed. The
  // subtraction turns days since 1970 into the stored day count.
  const double baseDay = static_cast<double>(DaysFromCivil(2023, 12, 10) - kDayCountEpoch) +
                         static_cast<double>(AOptions.Seed % 20);
  // One running number per entry of kInstruments, so the size has to follow that table. They start
  // between 100 and 899.
  int slideNumbers[3];
  for (int& n : slideNumbers) n = 100 + rng.Below(800);
  // The numbers start between 100000 and 899999 and rise by one per patient. Even with 10000
  // patients they end at 909998 at most and keep six digits.
  const int patientBase = 100000 + rng.Below(800000);
  int treatmentGlobal = 0, slideGlobal = 0;

  for (int p = 0; p < AOptions.Patients; ++p) {
    TSamplePatient patient;
    patient.PatientIDx = rng.Hex(32);
    patient.PatientID = "PID" + ToText(patientBase + p);
    // The first five patients take the special names without drawing; those after them draw a
    // first and a last name.
    if (p < static_cast<int>(std::size(kSpecialNames))) {
      patient.StoredName = kSpecialNames[p].Stored;
      patient.FirstName = kSpecialNames[p].First;
      patient.LastName = kSpecialNames[p].Last;
    } else {
      patient.FirstName = kFirstNames[rng.Below(10)];
      patient.LastName = kLastNames[rng.Below(10)];
      patient.StoredName = patient.FirstName + " " + patient.LastName;
    }
    // The second patient has no date of birth row.
    if (p != 1)
      patient.DateOfBirth =
          static_cast<double>(DaysFromCivil(1975, 1, 1) - kDayCountEpoch + rng.Below(7300));

    const int regular = AOptions.TreatmentsPerPatient;
    // The first patient gets two extra treatments after the regular ones, at indexes regular and
    // regular + 1, which the flags in the loop recognize.
    const int extra = p == 0 ? 2 : 0;
    for (int t = 0; t < regular + extra; ++t, ++treatmentGlobal) {
      TSampleTreatment treatment;
      const bool emptySlide = t == regular;   // "No embryos"
      const bool noSlide = t == regular + 1;  // "Planned"
      treatment.TreatmentName = emptySlide ? "No embryos"
                                : noSlide  ? "Planned"
                                           : "Treatment " + ToText(t + 1);
      // Treatments are four days apart across the installation, so slides of different treatments
      // have different dates in their IDs.
      const double fertDay = baseDay + 4.0 * treatmentGlobal;
      // Between 8:00 and 10:59, drawn once per treatment, so the slides of a treatment share their
      // fertilization time.
      const double fertilization = fertDay + (8 * 60 + rng.Below(180)) * kMinute;
      treatment.StartDate = fertDay - 14;
      treatment.Created = fertDay - 20 + 0.4;
      const int slides = noSlide ? 0 : emptySlide ? 1 : AOptions.SlidesPerTreatment;
      // The instrument changes from treatment to treatment, so slides of one treatment share it.
      const int instrument = treatmentGlobal % 3;
      for (int k = 0; k < slides; ++k, ++slideGlobal) {
        treatment.Slides.push_back(MakeSlide(AModel, AOptions, rng, patient, treatment, slideGlobal,
                                             treatmentGlobal, fertilization, instrument,
                                             slideNumbers[instrument], !emptySlide));
      }
      // Date and instrument are the same within a treatment, so the IDs differ in the zero-padded
      // number and text order is number order. Sorting matters when that number wraps round to
      // zero between two slides.
      std::sort(treatment.Slides.begin(), treatment.Slides.end(),
                [](const TSampleSlide& ALeft, const TSampleSlide& ARight) {
                  return ALeft.SlideID < ARight.SlideID;
                });
      patient.Treatments.push_back(std::move(treatment));
    }
    // Patients with an even index have the slides of their last regular treatment in culture.
    if (p % 2 == 0) {
      // The index picks the last regular treatment, past which the first patient's two extra ones
      // lie.
      for (TSampleSlide& s : patient.Treatments[regular - 1].Slides) s.Ongoing = true;
    }
    out.Patients.push_back(std::move(patient));
  }
  if (AOptions.ClientSamples) AddClientSamples(AOptions, AModel, slideGlobal, treatmentGlobal);
  for (TSamplePatient& patient : out.Patients)
    for (TSampleTreatment& treatment : patient.Treatments) {
      for (const TSampleSlide& s : treatment.Slides) {
        // Taking addresses has to wait for this pass, when the patient, treatment and slide
        // vectors no longer grow.
        AModel.SlidesInOrder.push_back(&s);
        if (s.Ongoing) out.OngoingSlideIDs.push_back(s.SlideID);
        for (const TSampleEmbryo& e : s.Embryos) {
          // A picture is taken per well, run and plane: 4 wells, 10 runs and 3 planes make 120 for
          // a slide. The casts keep the product in 64 bits.
          out.PictureCount +=
              static_cast<std::int64_t>(s.Runs) * static_cast<std::int64_t>(s.FocalPlanes.size());
          if (!e.Transferred) continue;
          // Well 1 holds 1 sac, 1 heart beat, 1 birth; well 2 holds 2 sacs, an unknown heart
          // beat and no birth: the sums of a transfer, with one unknown making a sum unknown.
          TSampleTransfer& tr = treatment.Transfer;
          // Transferred wells from all slides of a treatment go into one transfer. Their date is
          // the same, so overwriting it changes nothing.
          treatment.HasTransfer = true;
          tr.TransferDate = e.TransferDate;
          tr.EmbryoIDs.push_back(e.EmbryoID);
          const bool first = e.WellNumber == 1;
          tr.GestationalSacs += first ? 1 : 2;
          // Once the sum is unknown it stays so. With two slides, well 2 of the first sets -1, and
          // well 1 of the second finds a negative sum and leaves it at -1.
          if (!first || tr.FetalHeartBeat < 0)
            tr.FetalHeartBeat = -1;
          else
            tr.FetalHeartBeat += 1;
          tr.LiveBornBabies += first ? 1 : 0;
        }
      }
    }
}

// ---------------------------------------------------------------------------------------------
// Writing the files

constexpr std::size_t kPictureBatch = 256;

// Carries a picture's parameters to a worker and the encoded picture back, together with the keys
// of its row.
struct TPictureJob {
  int Well, Run, Focal;
  TPictureParams Params;
  std::vector<unsigned char> Jpeg;
};

// Draws a batch of pictures on all makers at once; each picture depends only on its own job, so
// the result is the same whatever the number of threads.
bool DrawBatch(std::vector<TPictureJob>& AJobs,
               std::vector<std::unique_ptr<TSamplePictureMaker>>& AMakers, std::string& AError) {
  // A shared counter hands out job indexes, so a worker that finishes early takes the next
  // picture. Each worker writes to its own jobs and uses its own maker and error text, which is
  // why no lock is needed.
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(AMakers.size());
  auto work = [&](std::size_t AWorker) {
    for (std::size_t i = next++; i < AJobs.size(); i = next++) {
      // A failing worker stops, while the others go on until the jobs run out; the batch as a
      // whole still fails.
      if (!AMakers[AWorker]->Make(AJobs[i].Params, AJobs[i].Jpeg, errors[AWorker])) return;
    }
  };
  const std::size_t threads = std::min(AMakers.size(), AJobs.size());
  std::vector<std::thread> pool;
  // Threads start with worker 1 because the calling thread does the work of worker 0. With an
  // empty batch none are started and work(0) returns at once.
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  // The threads have to end before the error texts are read and before the local variables they
  // use go away.
  for (std::thread& t : pool) t.join();
  for (const std::string& e : errors)
    if (!e.empty()) {
      AError = e;
      return false;
    }
  return true;
}

bool WriteSlideFile(const TSampleSlide& ASlide, std::uint64_t ASlideKey,
                    std::vector<std::unique_ptr<TSamplePictureMaker>>& AMakers,
                    std::string& AError) {
  // ASlideKey is the root of the picture seeds, so a slide's pictures depend on the key and on its
  // own plan, not on the batches.
  const std::vector<int>& focalPlanes = ASlide.FocalPlanes;
  const int runs = ASlide.Runs;
  std::error_code ec;
  // A folder that exists already is no error here.
  fs::create_directories(fs::path(ASlide.FileName).parent_path(), ec);
  if (ec) {
    AError = "cannot create folder for " + ASlide.FileName + ": " + ec.message();
    return false;
  }
  TSqliteFile f(ASlide.FileName);
  f.Exec("CREATE TABLE Images (Well INTEGER, Focal INTEGER, Run INTEGER, Time REAL, Image BLOB)");
  std::vector<TPictureJob> jobs;
  // Draws the waiting jobs in parallel and then inserts them one by one in their order, so the
  // threads do not touch the database. The rows hold pointers to the pictures, so the list is
  // cleared after the inserts.
  auto flush = [&]() {
    if (!f.Ok()) return false;
    if (!DrawBatch(jobs, AMakers, AError)) return false;
    for (const TPictureJob& job : jobs) {
      f.Row("INSERT INTO Images (Well, Focal, Run, Time, Image) VALUES (?, ?, ?, ?, ?)",
            {static_cast<long long>(job.Well), static_cast<long long>(job.Focal),
             static_cast<long long>(job.Run), ASlide.ImageTime(job.Run), &job.Jpeg});
    }
    jobs.clear();
    return f.Ok();
  };
  bool ok = true;
  // Rows go in in the order an incubator takes them: run by run, well by well, the focal stack.
  for (int run = 1; run <= runs && ok; ++run) {
    for (const TSampleEmbryo& e : ASlide.Embryos) {
      // The key stays the same through the runs, so a well keeps its own starting angle while the
      // pictures advance.
      const std::uint64_t wellKey = Mix64(ASlideKey, static_cast<std::uint64_t>(e.WellNumber));
      for (std::size_t fi = 0; fi < focalPlanes.size(); ++fi) {
        TPictureJob job{e.WellNumber, run, focalPlanes[fi], {}, {}};
        // Growth restarts four times over the culture. With 10 runs, runs 1 to 4 give 0, 4, 8 and
        // 2, that is a growth of 0, 0.4, 0.8 and 0.2. The wide type keeps the product from
        // overflowing.
        const long long stagePart = (static_cast<long long>(run - 1) * 4) % runs;
        job.Params.Cells = CellsAtRun(run, runs);
        job.Params.Growth = static_cast<double>(stagePart) / runs;
        job.Params.Angle = static_cast<double>(wellKey % 6283) / 1000.0 + run * 0.04;
        // The distance in steps of 15, without its sign: planes -30 and 30 both give 2.
        job.Params.FocalDistance = std::abs(focalPlanes[fi]) / 15;
        // There are at most 15 planes, fewer than 64, so no two pairs of run and plane give the
        // same number.
        job.Params.NoiseSeed = Mix64(wellKey, static_cast<std::uint64_t>(run) * 64 + fi);
        jobs.push_back(std::move(job));
      }
    }
    // Tested after a whole run, so a batch can exceed the limit. With 16 wells and 15 planes a run
    // adds 240 pictures, which allows up to 495 to wait.
    if (jobs.size() >= kPictureBatch) ok = flush();
  }
  // Draws what is left. A slide without embryos arrives here with no jobs and still ends up as a
  // valid file with an empty table.
  if (ok) ok = flush();
  // The index is built once after the bulk insert, which is much faster than keeping it up.
  if (ok) f.Exec("CREATE INDEX Idx_Images2 ON Images (Well, Focal, Time)");
  if (ok) ok = f.Finish();
  // A drawing error has already filled AError. Otherwise the failure came from the database and
  // its message is taken.
  if (!ok && AError.empty()) AError = f.Error();
  return ok;
}

// Closes the file and passes on its first error, which may date from a much earlier row.
bool Done(TSqliteFile& AFile, std::string& AError) {
  if (AFile.Finish()) return true;
  AError = AFile.Error();
  return false;
}

bool WriteMainDB(const std::string& AFileName, const TModel& AModel, std::string& AError) {
  TSqliteFile f(AFileName);
  // Val keeps what was bound: numbers as numbers, texts as texts, as the incubator writes them.
  f.Exec("CREATE TABLE General (ID TEXT, Type TEXT, Par TEXT, Val, Time REAL)");
  f.Exec(
      "CREATE TABLE Well (ID TEXT, Well INTEGER, Type TEXT, Par TEXT, Num INTEGER, Val TEXT, Time "
      "REAL, "
      "Flag INTEGER)");
  // Held in a variable so that the rows below, the ServerInfo ones included, pass the same address
  // and share one prepared statement.
  const char* general = "INSERT INTO General VALUES (?, ?, ?, ?, ?)";
  for (const TGeneralRow& r : AModel.General) {
    // The two variants are different types, so the value is copied over by kind. Turning numbers
    // into text here would change what readers find in the untyped column.
    TValue val = nullptr;
    if (const auto* text = std::get_if<std::string>(&r.Val))
      val = *text;
    else if (const auto* integer = std::get_if<long long>(&r.Val))
      val = *integer;
    else
      val = std::get<double>(r.Val);
    f.Row(general, {r.ID, r.Type, r.Par, val, r.Time});
  }
  const TSampleInstallation& d = AModel.Description;
  // The ServerInfo rows carry the creation time of the first treatment.
  const double stamp = d.Patients.empty() ? 0 : d.Patients.front().Treatments.front().Created;
  f.Row(general, {std::string(), std::string("ServerInfo"), std::string("DBGuidedAnnotation"),
                  static_cast<long long>(d.GuidedAnnotation ? 1 : 0), stamp});
  f.Row(general, {std::string(), std::string("ServerInfo"), std::string("DBVersion"),
                  static_cast<long long>(d.DatabaseVersion), stamp});
  f.Row(general, {std::string(), std::string("ServerInfo"), std::string("DBName"),
                  std::string("Main"), stamp});
  for (const TWellRow& r : AModel.Wells)
    f.Row("INSERT INTO Well VALUES (?, ?, ?, ?, -1, ?, ?, 0)",
          {r.ID, static_cast<long long>(r.Well), r.Type, r.Par, r.Val, r.Time});
  // Both indexes are added after the rows, which avoids updating them at each insert.
  f.Exec("CREATE INDEX Idx_General ON General (ID, Par)");
  f.Exec("CREATE INDEX Idx_Well ON Well (ID, Well)");
  return Done(f, AError);
}

bool WritePatientsDB(const std::string& AFileName, const TSampleInstallation& AInstallation,
                     std::string& AError) {
  TSqliteFile f(AFileName);
  f.Exec(
      "CREATE TABLE Users (UserName TEXT, UserPassword TEXT, UserType INTEGER, FullName TEXT, "
      "Created REAL)");
  f.Exec("CREATE TABLE IDTable (IDx TEXT, ID TEXT, Name TEXT, TimeStamp REAL, Flag INTEGER)");
  f.Exec("CREATE TABLE Patients (IDx TEXT, Par TEXT, Val TEXT, TimeStamp REAL, Flag INTEGER)");
  f.Exec("CREATE TABLE SlideID (IDx TEXT, Slide TEXT)");
  f.Exec(
      "CREATE TABLE Treatments (IDx TEXT, Treatment TEXT, Par TEXT, Num INTEGER, Val TEXT, "
      "TimeStamp REAL, "
      "Flag INTEGER)");
  f.Exec("CREATE TABLE Barcodes (BarcodeID TEXT, PatientIDx TEXT, TreatmentID TEXT)");
  // The users are dated 30 days before the first treatment was created. At least one patient with
  // a treatment has to exist, as the option checks ensure.
  const double created = AInstallation.Patients.front().Treatments.front().Created - 30;
  for (const TSampleUser& u : AInstallation.Users)
    f.Row("INSERT INTO Users VALUES (?, ?, ?, ?, ?)",
          {u.UserName, u.PasswordDigest, static_cast<long long>(u.UserType), "User " + u.UserName,
           created});
  for (const TSamplePatient& p : AInstallation.Patients) {
    // A patient is registered the day before the first of their treatments was created.
    const double stamp = p.Treatments.front().Created - 1;
    f.Row("INSERT INTO IDTable VALUES (?, ?, ?, ?, 0)",
          {p.PatientIDx, p.PatientID, p.StoredName, stamp});
    const char* par = "INSERT INTO Patients VALUES (?, ?, ?, ?, 0)";
    // The patient ID is stored twice, as a column of IDTable and as a parameter row here, and both
    // come from the same field.
    f.Row(par, {p.PatientIDx, std::string("PatientID"), p.PatientID, stamp});
    // The second patient was given no date of birth, and this test leaves the row out.
    if (p.DateOfBirth > 0)
      f.Row(par, {p.PatientIDx, std::string("DateOfBirth"), NumberText(p.DateOfBirth), stamp});
    f.Row(par, {p.PatientIDx, std::string("Origin"), std::string("Local"), stamp});
    f.Row(par, {p.PatientIDx, std::string("BMI"), std::string("23.5"), stamp});
    for (const TSampleTreatment& t : p.Treatments) {
      const char* tr = "INSERT INTO Treatments VALUES (?, ?, ?, -1, ?, ?, 0)";
      // Val is a text column, so the day count is written through NumberText, while TimeStamp
      // takes the same value as a number.
      f.Row(tr, {p.PatientIDx, t.TreatmentName, std::string("Created"), NumberText(t.Created),
                 t.Created});
      f.Row(tr, {p.PatientIDx, t.TreatmentName, std::string("StartDate"), NumberText(t.StartDate),
                 t.Created});
      f.Row(tr, {p.PatientIDx, t.TreatmentName, std::string("Origin"), std::string("Local"),
                 t.Created});
      f.Row(tr, {p.PatientIDx, t.TreatmentName, std::string("MedicationProtocol"),
                 std::string("Long agonist"), t.Created});
      for (const TSampleSlide& s : t.Slides) {
        // One table ties the slide to the patient; the other ties the barcode to the patient and
        // the treatment name.
        f.Row("INSERT INTO SlideID VALUES (?, ?)", {p.PatientIDx, s.SlideID});
        f.Row("INSERT INTO Barcodes VALUES (?, ?, ?)", {s.Barcode, p.PatientIDx, t.TreatmentName});
      }
    }
  }
  return Done(f, AError);
}

bool WriteOngoingDB(const std::string& AFileName, const TSampleInstallation& AInstallation,
                    std::string& AError) {
  TSqliteFile f(AFileName);
  f.Exec("CREATE TABLE Ongoing (ID TEXT, Par TEXT, Val TEXT)");
  f.Exec("CREATE TABLE Instrument (Instrument INTEGER, Par TEXT, Val TEXT)");
  for (const TSamplePatient& p : AInstallation.Patients)
    for (const TSampleTreatment& t : p.Treatments)
      for (const TSampleSlide& s : t.Slides) {
        // Finished slides leave rows of other parameters behind; only "Active" marks culture.
        if (s.Ongoing) f.Row("INSERT INTO Ongoing VALUES (?, 'Active', '1')", {s.SlideID});
        // Each slide gets a position row, in culture or not, so a reader has to look for the
        // "Active" row and not just for the slide ID.
        f.Row("INSERT INTO Ongoing VALUES (?, 'Position', ?)", {s.SlideID, ToText(s.Position)});
      }
  for (const TSampleInstrument& i : AInstallation.Instruments) {
    const char* sql = "INSERT INTO Instrument VALUES (?, ?, ?)";
    f.Row(sql, {static_cast<long long>(i.InstrumentNumber), std::string("Type"),
                ToText(i.InstrumentType)});
    f.Row(sql, {static_cast<long long>(i.InstrumentNumber), std::string("Version"), i.Version});
    // Instrument 42 gets the serial "SN100042".
    f.Row(sql, {static_cast<long long>(i.InstrumentNumber), std::string("Serial"),
                "SN" + ToText(100000 + i.InstrumentNumber)});
  }
  return Done(f, AError);
}

bool WriteScoreDB(const std::string& AFileName, const TSampleInstallation& AInstallation,
                  std::string& AError) {
  TSqliteFile f(AFileName);
  // The time stamp column has no type: older model versions wrote it as text with the decimal
  // separator of the machine's locale.
  f.Exec(
      "CREATE TABLE Scores (SlideID TEXT, WellNumber INTEGER, Viability REAL, Time INTEGER, "
      "Version TEXT, "
      "Timestamp)");
  for (const TSamplePatient& p : AInstallation.Patients)
    for (const TSampleTreatment& t : p.Treatments)
      for (const TSampleSlide& s : t.Slides)
        for (const TSampleEmbryo& e : s.Embryos) {
          // Well 3 has no score and so has no row here.
          if (!e.HasScore) continue;
          TValue stamp = e.ScoreTimestamp;
          if (e.ScoreTimestampAsText) {
            std::string text = NumberText(e.ScoreTimestamp);
            // NumberText writes a point whatever the locale is, so 45275.5 becomes "45275,5" in
            // the text form.
            std::replace(text.begin(), text.end(), '.', ',');
            stamp = text;
          }
          f.Row("INSERT INTO Scores VALUES (?, ?, ?, ?, ?, ?)",
                {s.SlideID, static_cast<long long>(e.WellNumber), e.Viability,
                 static_cast<long long>(e.ScoreTime), std::string("2.1.0"), stamp});
        }
  return Done(f, AError);
}

// Also removes the side files that SQLite keeps next to a database, since a leftover journal could
// be applied to a new file of the same name. Files that do not exist are passed over, and errors
// are not reported.
void RemoveDatabaseFile(const std::string& AFileName) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(AFileName + suffix, ec);
}

// The restore puts every file of the originals tree back at the same relative path, so the copy
// holds the data folder's files in their year and instrument folders; slides written to the
// alternative folder are not part of the data folder and stay out.
bool CopyOriginals(const TSampleInstallation& AInstallation, const std::vector<std::string>& AFiles,
                   std::string& AError) {
  std::error_code ec;
  for (const std::string& file : AFiles) {
    // DataFolder ends in a slash, so a neighbour such as "/x/data2/" does not pass for "/x/data/".
    // Skipping is no failure.
    if (file.compare(0, AInstallation.DataFolder.size(), AInstallation.DataFolder) != 0) continue;
    // Cutting off the data folder leaves the relative path, such as the year and instrument
    // folders with the slide file.
    const fs::path target =
        fs::path(AInstallation.OriginalFolder) / file.substr(AInstallation.DataFolder.size());
    fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
    // The restore compares modification times: a copy that looked newer would be put back
    // although nothing changed.
    if (!ec) fs::last_write_time(target, fs::last_write_time(file, ec), ec);
    if (ec) {
      AError = "cannot copy " + file + " to " + target.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace

// Looks at the options alone and touches no file, so it can be called before anything is written.
// It reports the first problem it meets.
bool CheckSampleOptions(const TSampleOptions& AOptions, std::string& AError) {
  // The values are held as long long so that the product of patients and treatments does not
  // overflow an int.
  struct TRange {
    const char* Name;
    long long Value, Min, Max;
  };
  const TRange ranges[] = {
      {"patients", AOptions.Patients, 1, 10000},
      {"treatments per patient", AOptions.TreatmentsPerPatient, 1, 100},
      {"slides per treatment", AOptions.SlidesPerTreatment, 1, 100},
      {"wells per slide", AOptions.WellsPerSlide, 1, 16},
      {"runs", AOptions.Runs, 1, 10000},
      {"focal planes", AOptions.FocalPlanes, 1, 15},
      {"picture width", AOptions.PictureWidth, 16, 4096},
      {"picture height", AOptions.PictureHeight, 16, 4096},
      {"JPEG quality", AOptions.JpegQuality, 1, 100},
      // Each treatment gets days of its own; beyond this the slide dates would leave four-digit
      // years.
      {"patients x treatments",
       static_cast<long long>(AOptions.Patients) * AOptions.TreatmentsPerPatient, 1, 20000},
  };
  for (const TRange& r : ranges) {
    if (r.Value < r.Min || r.Value > r.Max) {
      AError = std::string(r.Name) + " must be between " + ToText(r.Min) + " and " + ToText(r.Max) +
               ", not " + ToText(r.Value);
      return false;
    }
  }
  // Written as a negated range because comparisons with NaN are false: NaN fails the inner test
  // and is refused, which testing for "too small or too large" would miss.
  if (!(AOptions.RunIntervalMinutes > 0 && AOptions.RunIntervalMinutes <= 1440)) {
    AError = "run interval must be more than 0 and at most 1440 minutes";
    return false;
  }
  if (AOptions.OutputFolder.empty()) {
    AError = "an output folder is required";
    return false;
  }
  if (AOptions.Password.empty()) {
    AError = "a password for the users is required (there is no built-in one)";
    return false;
  }
  if (AOptions.WebUserNames.empty()) {
    AError = "at least one web user name is required";
    return false;
  }
  // Logins ignore letter case, so names that differ only in case would be one user.
  std::vector<std::string> seen = {"ADMIN", "SERVICE", "EDITOR", "READER", "GUEST"};
  for (const std::string& name : AOptions.WebUserNames) {
    const std::string upper = UpperCase(name);
    // "WebUser" after "webuser" is refused, as is "Admin", because the list starts with the names
    // of the other user types.
    if (name.empty() || std::find(seen.begin(), seen.end(), upper) != seen.end()) {
      AError = "web user name \"" + name +
               "\" is empty or already taken (admin, service, editor, reader and "
               "guest are the other users)";
      return false;
    }
    seen.push_back(upper);
  }
  return true;
}

namespace {

// Makes the path absolute and removes "." and ".." by text alone, so the folder need not exist and
// symbolic links are not followed. "data/" and "./data" come out equal, which the comparison with
// the alternative folder needs. A lone "/" is kept.
std::string NormalFolder(const std::string& AFolder) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(AFolder), ec).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public API

bool GenerateInstallation(const TSampleOptions& AOptions, TSampleInstallation& AResult,
                          std::string& AError) {
  AError.clear();
  // Repeated here for callers that have not checked the options themselves; the model code depends
  // on these ranges.
  if (!CheckSampleOptions(AOptions, AError)) return false;

  TModel model;
  const std::string data = NormalFolder(AOptions.OutputFolder);
  model.Description.DataFolder = WithTrailingSlash(data);
  if (!AOptions.AltSlideFolder.empty()) {
    const std::string alt = NormalFolder(AOptions.AltSlideFolder);
    // The comparison is made before the slashes are added, on two paths brought to the same form.
    if (alt == data) {
      AError = "the alternative slide folder must differ from the output folder";
      return false;
    }
    model.Description.AltSlideFolder = WithTrailingSlash(alt);
  }
  if (AOptions.Original)
    model.Description.OriginalFolder = fs::path(data).parent_path().string() + "/original";
  // A reference, so what BuildModel adds to the description below is visible through d.
  TSampleInstallation& d = model.Description;
  d.ScoreFileName =
      d.DataFolder + (AOptions.FallbackScoreFileName ? "UloScoresDB.fdb" : "OxaScoresDB.fdb");
  // The folders have to be set by now, because the slides get their full file names while the
  // model is built. No file has been touched yet.
  BuildModel(AOptions, model);

  const std::string mainFile = d.DataFolder + "MainDB.fdb";
  const std::string patientsFile = d.DataFolder + "PatientsDB.fdb";
  const std::string ongoingFile = d.DataFolder + "OngoingDB.fdb";
  // Collects the full list of files to be written, so existing ones are found before the first is
  // created.
  std::vector<std::string> targets = {mainFile, patientsFile, ongoingFile, d.ScoreFileName};
  for (const TSampleSlide* s : model.SlidesInOrder) targets.push_back(s->FileName);
  if (AOptions.Original) {
    // The length is taken before the loop because the loop appends to the same vector; without
    // that the copies would be visited too.
    for (std::size_t i = 0, n = targets.size(); i < n; ++i)
      if (targets[i].compare(0, d.DataFolder.size(), d.DataFolder) == 0)
        targets.push_back(d.OriginalFolder + "/" + targets[i].substr(d.DataFolder.size()));
  }
  std::error_code ec;
  for (const std::string& file : targets) {
    if (!fs::exists(file, ec)) continue;
    // Without --overwrite the first file found ends the run, and nothing has been deleted or
    // written by then. With it, files of the same names are removed and others in the folder are
    // left alone.
    if (!AOptions.Overwrite) {
      AError = file + " already exists; choose an empty folder or overwrite it (--overwrite)";
      return false;
    }
    RemoveDatabaseFile(file);
  }
  fs::create_directories(data, ec);
  if (ec) {
    AError = "cannot create " + data + ": " + ec.message();
    return false;
  }

  std::vector<std::unique_ptr<TSamplePictureMaker>> makers;
  // hardware_concurrency may return 0 when the count is unknown, so at least one maker is created,
  // and at most eight.
  const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < cores; ++i)
    makers.push_back(std::make_unique<TSamplePictureMaker>(
        AOptions.PictureWidth, AOptions.PictureHeight, AOptions.JpegQuality));

  // Main and patients files last: until they exist the folder is no installation at all.
  std::vector<std::string> written;
  bool ok = true;
  std::uint64_t slideIndex = 0;
  for (const TSampleSlide* s : model.SlidesInOrder) {
    // The name is noted before the writing starts, so a file that breaks off halfway is removed as
    // well.
    written.push_back(s->FileName);
    // The key comes from the seed and the slide's place in the order, counted from 1. Client
    // slides come last, so they leave the pictures of the generated slides unchanged.
    if (!(ok = WriteSlideFile(*s, Mix64(AOptions.Seed, ++slideIndex), makers, AError))) break;
  }
  if (ok) written.push_back(d.ScoreFileName), ok = WriteScoreDB(d.ScoreFileName, d, AError);
  if (ok) written.push_back(ongoingFile), ok = WriteOngoingDB(ongoingFile, d, AError);
  if (ok) written.push_back(mainFile), ok = WriteMainDB(mainFile, model, AError);
  if (ok) written.push_back(patientsFile), ok = WritePatientsDB(patientsFile, d, AError);
  // Copying waits until the databases are finished and closed, so the copies hold complete files
  // with their final modification times.
  if (ok && AOptions.Original) ok = CopyOriginals(d, written, AError);
  if (!ok) {
    for (const std::string& file : written) RemoveDatabaseFile(file);
    return false;
  }
  // The result is handed over on success only; after a failure AResult is as the caller left it.
  // The pointers in SlidesInOrder are not used after this move.
  AResult = std::move(model.Description);
  return true;
}

// Returns the MD5 of the converted password as upper-case hex digits. Distinct passwords can share
// a digest, since "Zoë" and "Zoé" both become "Zo?" before hashing.
std::string PasswordDigest(const std::string& AUTF8Password) {
  // Each UTF-16 unit becomes one byte: ASCII stays, anything else is "?". A UTF-8 sequence of
  // four bytes is one character outside the basic plane, i.e. two UTF-16 units.
  std::string bytes;
  const auto* p = reinterpret_cast<const unsigned char*>(AUTF8Password.data());
  const std::size_t n = AUTF8Password.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t length = 1;
    if (c >= 0xF0 && c <= 0xF4)
      length = 4;
    else if (c >= 0xE0)
      length = 3;
    else if (c >= 0xC2 && c < 0xE0)
      length = 2;
    // A sequence counts when its announced length fits into the text and the bytes after the first
    // have the form 10xxxxxx. A stray continuation byte keeps length 1 and fails.
    bool valid = c < 0x80 || (length > 1 && i + length <= n);
    for (std::size_t k = 1; valid && k < length; ++k) valid = (p[i + k] & 0xC0) == 0x80;
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (!valid) {
      bytes += '?';  // a stray byte decodes to one replacement unit
      // Just the bad byte is consumed, so the bytes after it are examined afresh and a letter
      // there is kept.
      length = 1;
    } else {
      bytes += length == 4 ? "??" : "?";
    }
    i += length;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &mdLength, EVP_md5(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < mdLength; ++i) {
    // The high half of the byte comes first, so 0x0A is written as "0A".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Gives the year and the instrument folder joined by a slash, without slashes at the ends. For an
// invalid ID the result is false and AFolder is left as it was.
bool SlideFolder(const std::string& ASlideID, std::string& AFolder) {
  if (!TSlideIDUtility::IsValidSlideID(ASlideID)) return false;
  AFolder = TSlideIDUtility::GetSlideYear(ASlideID) + "/" +
            TSlideIDUtility::GetInstrumentFolder(ASlideID);
  return true;
}

// Whole days since 1899-12-30 plus the time as a fraction: 4 March 2012 is 40972, and noon of that
// day 40972.5.
double DayCount(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond) {
  return static_cast<double>(DaysFromCivil(AYear, AMonth, ADay) - kDayCountEpoch) +
         (AHour * 3600 + AMinute * 60 + ASecond) / 86400.0;
}

// Writes at most 15 significant digits with a point, independent of the locale, and without
// trailing zeros: 45000 gives "45000". A value that needs more digits is rounded, so reading the
// text back may differ in the last bits.
std::string NumberText(double AValue) {
  char buffer[64];
  const auto r =
      std::to_chars(buffer, buffer + sizeof buffer, AValue, std::chars_format::general, 15);
  return std::string(buffer, r.ptr);
}

}  // namespace ovix::sample
