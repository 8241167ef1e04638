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
  explicit TRandom(std::uint64_t seed) : FState(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (FState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
  std::string Hex(int digits) {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    while (static_cast<int>(s.size()) < digits) {
      std::uint64_t v = Next();
      for (int i = 0; i < 16 && static_cast<int>(s.size()) < digits; ++i, v >>= 4) s += hex[v & 15];
    }
    return s;
  }

 private:
  std::uint64_t FState;
};

std::uint64_t Mix64(std::uint64_t a, std::uint64_t b) {
  TRandom r(a * 0xD1B54A32D192ED03ULL ^ b);
  return r.Next();
}

std::string Format(const char* pattern, long long a, long long b = 0, long long c = 0,
                   long long d = 0) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, pattern, a, b, c, d);
  return buffer;
}

std::string ToText(long long v) { return std::to_string(v); }

void CivilFromDays(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

long long DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

const long long kDayCountEpoch = DaysFromCivil(1899, 12, 30);

std::string WithTrailingSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// ---------------------------------------------------------------------------------------------
// SQLite writing. Every file is written in one transaction without a journal: the generator
// owns the file, and a failed run deletes what it wrote, so there is nothing to roll back to.

using TValue =
    std::variant<std::nullptr_t, long long, double, std::string, const std::vector<unsigned char>*>;

class TSqliteFile {
 public:
  explicit TSqliteFile(const std::string& fileName) : FFileName(fileName) {
    const int rc = sqlite3_open_v2(fileName.c_str(), &FDB,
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
    for (auto& [sql, stmt] : FStatements) sqlite3_finalize(stmt);
    if (FDB) sqlite3_close(FDB);
  }
  TSqliteFile(const TSqliteFile&) = delete;
  TSqliteFile& operator=(const TSqliteFile&) = delete;

  bool Ok() const { return FError.empty(); }
  const std::string& Error() const { return FError; }

  void Exec(const char* sql) {
    if (!Ok()) return;
    char* message = nullptr;
    if (sqlite3_exec(FDB, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      FError = FFileName + ": " + (message ? message : "SQL error") + " in: " + sql;
    }
    sqlite3_free(message);
  }

  // Inserts one row with a statement prepared once per SQL text.
  void Row(const char* sql, std::initializer_list<TValue> values) {
    if (!Ok()) return;
    sqlite3_stmt* stmt = Statement(sql);
    if (!stmt) return;
    int position = 1;
    for (const TValue& v : values) {
      int rc = SQLITE_OK;
      if (std::holds_alternative<long long>(v))
        rc = sqlite3_bind_int64(stmt, position, std::get<long long>(v));
      else if (std::holds_alternative<double>(v))
        rc = sqlite3_bind_double(stmt, position, std::get<double>(v));
      else if (std::holds_alternative<std::string>(v)) {
        const std::string& s = std::get<std::string>(v);
        rc = sqlite3_bind_text(stmt, position, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
      } else if (std::holds_alternative<const std::vector<unsigned char>*>(v)) {
        const auto* blob = std::get<const std::vector<unsigned char>*>(v);
        rc = sqlite3_bind_blob(stmt, position, blob->data(), static_cast<int>(blob->size()),
                               SQLITE_STATIC);
      } else {
        rc = sqlite3_bind_null(stmt, position);
      }
      if (rc != SQLITE_OK) return Fail("bind");
      ++position;
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) Fail("insert");
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  bool Finish() {
    Exec("COMMIT");
    for (auto& [sql, stmt] : FStatements) sqlite3_finalize(stmt);
    FStatements.clear();
    // The installation's own software expects an ordinary rollback-journal file; the server
    // switches it to WAL when it opens it.
    Exec("PRAGMA journal_mode=DELETE");
    if (FDB && sqlite3_close(FDB) != SQLITE_OK && Ok()) Fail("close");
    FDB = nullptr;
    return Ok();
  }

 private:
  sqlite3_stmt* Statement(const char* sql) {
    for (auto& [text, stmt] : FStatements)
      if (text == sql) return stmt;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(FDB, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      Fail("prepare");
      return nullptr;
    }
    FStatements.emplace_back(sql, stmt);
    return stmt;
  }
  void Fail(const char* what) {
    if (!Ok()) return;
    FError = FFileName + ": " + what + " failed: " + (FDB ? sqlite3_errmsg(FDB) : "no connection");
  }

  std::string FFileName;
  sqlite3* FDB = nullptr;
  std::vector<std::pair<const char*, sqlite3_stmt*>> FStatements;
  std::string FError;
};

// ---------------------------------------------------------------------------------------------
// The model: everything the files will hold, decided before a byte is written.

using TGeneralValue = std::variant<std::string, long long, double>;

struct TGeneralRow {
  std::string ID, Type, Par;
  TGeneralValue Val;
  double Time;
};

struct TWellRow {
  std::string ID;
  int Well;
  std::string Type, Par, Val;
  double Time;
};

struct TModel {
  TSampleInstallation Description;
  std::vector<TGeneralRow> General;
  std::vector<TWellRow> Wells;
  std::vector<const TSampleSlide*> SlidesInOrder;  // creation order, for the slide files
};

// Patient names chosen to exercise the trim and split rules of the name column; the expected
// first and last names are what a reader of the installation must make of the stored text.
struct TNameCase {
  const char* Stored;
  const char* First;
  const char* Last;
};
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
const char* kFirstNames[] = {"Eva",  "Ida",  "Sara", "Maja", "Nora",
                             "Lisa", "Emma", "Alma", "Vera", "Tove"};
const char* kLastNames[] = {"Lund", "Berg",   "Dahl",   "Holm",    "Falk",
                            "Ek",   "Strand", "Moberg", "Viklund", "Nyberg"};

struct TInstrumentPlan {
  int Number;
  int Type;
  const char* Version;
  const char* SlideIDPattern;  // year, month, day, slide number
  int SlideNumberModulo;
};
// Long forms with a four-digit instrument number (one of them stored in a three-digit folder)
// and the short form, so every branch of the folder rule is used.
const TInstrumentPlan kInstruments[] = {
    {42, 1, "3.2.1", "D%04lld.%02lld.%02lld_S%05lld_I0042_P", 100000},
    {1042, 4, "1.4.0", "D%04lld.%02lld.%02lld_S%05lld_I1042_F", 100000},
    {123, 0, "7.9", "D%04lld.%02lld.%02lld_S%04lld_I123", 10000},
};

const char* kDescriptions[] = {"2PN, even cleavage", "1PN", "Good morphology", "Slow cleavage",
                               "Fragmented"};
const char* kEvaluations[] = {"AA", "AB", "BA", "BB", "CB"};
// Fates of wells 3, 4, 5, ...: the frozen-discard code first so small slides have it too, then
// no fate row at all, then the remaining codes.
const int kFates[] = {6, -1, 2, 3, 4, 5, 0};

constexpr double kMinute = 1.0 / 1440.0;
constexpr double kHour = 1.0 / 24.0;

// transferDay: the whole day count of the transfer of wells 1 and 2; 0 for the fifth day after
// fertilization, a fresh transfer.
void AddEmbryoRows(TModel& model, TRandom& rng, TSampleSlide& slide, int well, double transferDay) {
  TSampleEmbryo e;
  e.WellNumber = well;
  e.EmbryoID = slide.SlideID + "-" + ToText(well);
  e.DescriptionID = "EMB" + rng.Hex(8);
  if (well != 2) e.Description = kDescriptions[(well - 1) % 5];
  const double fert = slide.FertilizationTime;
  const std::string& id = slide.SlideID;
  auto wellRow = [&](const char* type, const std::string& par, const std::string& val,
                     double time) {
    model.Wells.push_back({id, well, type, par, val, time});
  };

  // Fate and transfer.
  if (well <= 2) {
    e.StoredFate = 1;
    e.Transferred = true;
    e.TransferDate = transferDay > 0 ? transferDay : std::floor(fert) + 5;
  } else {
    e.StoredFate = kFates[(well - 3) % 7];
  }
  if (e.StoredFate >= 0) wellRow("Selection", "Selection", ToText(e.StoredFate), fert + 5.4);

  if (e.Transferred) {
    const double t = e.TransferDate + 0.45;
    const bool first = well == 1;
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
  if (well != 3) {
    e.HasEvaluation = true;
    e.Evaluation = kEvaluations[rng.Below(5)];
    wellRow("Evaluation", "Evaluation", e.Evaluation, fert + 5 + 0.6);
    e.HasScore = true;
    e.Viability = 0.5 + rng.Below(900) / 100.0;
    e.ScoreTime = 110 + rng.Below(10);
    e.ScoreTimestamp = std::floor(fert) + 5 + (36000 + rng.Below(20000)) / 86400.0;
    e.ScoreTimestampAsText = well % 2 == 1;
    // Readers take the time stamp as text, 15 digits at most even where it is stored as a
    // number; keep to values that survive that, so the reported value is the one read back.
    const std::string text = NumberText(e.ScoreTimestamp);
    std::from_chars(text.data(), text.data() + text.size(), e.ScoreTimestamp);
  }

  // Annotations: the stages the pictures show, a few plain annotations, a drawing, and rows
  // the annotation query must skip.
  static const char* stageNames[] = {"t1", "t2", "t4", "t8"};
  int lastCells = 1;
  for (int run = 1; run <= slide.Runs; ++run) {
    const int cells = CellsAtRun(run, slide.Runs);
    if (cells != lastCells) {
      const int index = cells == 2 ? 1 : cells == 4 ? 2 : 3;
      wellRow("Stages", stageNames[index], ToText(cells), slide.ImageTime(run));
      ++e.AnnotationCount;
      lastCells = cells;
    }
  }
  wellRow("Annotate", "PN", "2", fert + 18 * kHour);
  wellRow("Annotate", "Fragmentation", ToText(5 * rng.Below(5)), slide.ImageTime(slide.Runs));
  wellRow("Draw", "Diameter", NumberText(110 + rng.Below(200) / 10.0) + ";250;250",
          slide.ImageTime(1));
  e.AnnotationCount += 3;
  if (well == 1) {
    // Lower-case type, stamped before fertilization: negative hours on the API.
    wellRow("annotate", "Note", "Checked before insemination", fert - 0.5 * kHour);
    ++e.AnnotationCount;
  }
  wellRow("Annotate", "AnnotationUserName", "editor", fert + 18 * kHour);
  wellRow("Estimate", "tB", "105.2", fert + 105 * kHour);

  slide.Embryos.push_back(std::move(e));
}

// How a slide is imaged and what it holds beyond its identity.
struct TSlidePlan {
  int Runs = 0;
  double RunIntervalMinutes = 0;
  std::vector<int> FocalPlanes;
  int Wells = 0;           // wells in use; 0 for a slide without embryos
  double TransferDay = 0;  // see AddEmbryoRows
};

TSampleSlide FillSlide(TModel& model, const TSampleOptions& o, TRandom& rng,
                       const TSamplePatient& patient, TSampleTreatment& treatment, int slideGlobal,
                       int treatmentGlobal, double fertilization, const std::string& slideID,
                       int instrumentNumber, const TSlidePlan& plan);

TSampleSlide MakeSlide(TModel& model, const TSampleOptions& o, TRandom& rng,
                       const TSamplePatient& patient, TSampleTreatment& treatment, int slideGlobal,
                       int treatmentGlobal, double fertilization, int instrumentIndex,
                       int& slideNumber, bool withEmbryos) {
  const TInstrumentPlan& plan = kInstruments[instrumentIndex];
  int y = 0, m = 0, d = 0;
  CivilFromDays(static_cast<long long>(std::floor(fertilization)) + kDayCountEpoch, y, m, d);
  const std::string slideID =
      Format(plan.SlideIDPattern, y, m, d, slideNumber % plan.SlideNumberModulo);
  ++slideNumber;
  TSlidePlan slidePlan;
  slidePlan.Runs = o.Runs;
  slidePlan.RunIntervalMinutes = o.RunIntervalMinutes;
  slidePlan.FocalPlanes = model.Description.FocalPlanes;
  slidePlan.Wells = withEmbryos ? o.WellsPerSlide : 0;
  return FillSlide(model, o, rng, patient, treatment, slideGlobal, treatmentGlobal, fertilization,
                   slideID, plan.Number, slidePlan);
}

TSampleSlide FillSlide(TModel& model, const TSampleOptions& o, TRandom& rng,
                       const TSamplePatient& patient, TSampleTreatment& treatment, int slideGlobal,
                       int treatmentGlobal, double fertilization, const std::string& slideID,
                       int instrumentNumber, const TSlidePlan& plan) {
  TSampleSlide s;
  s.SlideID = slideID;
  s.InstrumentNumber = instrumentNumber;
  s.Runs = plan.Runs;
  s.FocalPlanes = plan.FocalPlanes;
  s.Position = 1 + slideGlobal % 6;
  s.FertilizationTime = fertilization;
  s.FertilizationMethod = treatmentGlobal % 2 == 0 ? "ICSI" : "IVF";
  s.Barcode = Format("BC%04lld%06lld", static_cast<long long>(o.Seed % 10000), slideGlobal + 1);
  s.InAltFolder = !o.AltSlideFolder.empty() && slideGlobal % 2 == 1;
  s.FirstImageTime = fertilization + 0.5 * kHour;
  s.RunInterval = plan.RunIntervalMinutes * kMinute;
  std::string folder;
  SlideFolder(s.SlideID, folder);
  s.FileName = (s.InAltFolder ? model.Description.AltSlideFolder : model.Description.DataFolder) +
               folder + "/" + s.SlideID + ".pdb";

  auto general = [&](const char* type, const char* par, TGeneralValue val, double time) {
    model.General.push_back({s.SlideID, type, par, std::move(val), time});
  };
  const double created = fertilization - 2 * kHour;
  general("Slide", "PatientIDx", patient.PatientIDx, created);
  general("Slide", "TreatmentID", treatment.TreatmentName, created);
  general("Slide", "Fertilization", fertilization, created);
  general("Slide", "FertilizationMethod", s.FertilizationMethod, created);
  general("Slide", "Instrument", static_cast<long long>(s.InstrumentNumber), created);
  general("Slide", "SlidePosition", static_cast<long long>(s.Position), created);
  const int wells = plan.Wells;
  for (int w = 1; w <= wells; ++w) AddEmbryoRows(model, rng, s, w, plan.TransferDay);
  // Every well has its "Embryo<N>" row; the empty ones mark wells not in use.
  for (int w = 1; w <= 16; ++w) {
    const std::string value = w <= wells ? s.Embryos[w - 1].DescriptionID : std::string();
    model.General.push_back({s.SlideID, "Slide", "Embryo" + ToText(w), value, created});
    if (w <= wells && !s.Embryos[w - 1].Description.empty())
      model.General.push_back(
          {s.SlideID, "Slide", "Description" + ToText(w), s.Embryos[w - 1].Description, created});
  }
  if (wells > 0) {
    general("Evaluation", "Model", std::string("Morphokinetic model 2"), fertilization + 5.5);
    general("Evaluation", "User", std::string("editor"), fertilization + 5.6);
  }
  return s;
}

// Focal values 0, -15, 15, -30, 30, ... as far as asked, ascending.
std::vector<int> FocalValues(int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(i == 0 ? 0 : (i % 2 ? -15 : 15) * ((i + 1) / 2));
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

void AddClientSamples(const TSampleOptions& o, TModel& model, int& slideGlobal,
                      int& treatmentGlobal) {
  TSampleInstallation& out = model.Description;
  out.Instruments.push_back({kClientInstrument, 0, "6.4"});
  // A random stream of its own: the generated patients stay the same with and without these.
  TRandom rng(Mix64(o.Seed, 0xC0FFEE5ULL));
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
      plan.FocalPlanes = FocalValues(kClientFocalPlanes);
      // Two embryos, frozen and transferred together years later, on the client's sample date.
      plan.Wells = 2;
      plan.TransferDay = DayCount(2017, 1, 9);
    } else {
      plan.Runs = o.Runs;
      plan.RunIntervalMinutes = o.RunIntervalMinutes;
      plan.FocalPlanes = out.FocalPlanes;
      plan.Wells = std::max(2, o.WellsPerSlide);  // the client asks for the score of well 2
    }
    const double fertilization =
        fertilizationDay + (c.FertilizationHour * 60 + c.FertilizationMinute) * kMinute;
    TSampleSlide slide =
        FillSlide(model, o, rng, patient, treatment, slideGlobal++, treatmentGlobal++,
                  fertilization, c.SlideID, kClientInstrument, plan);
    if (*c.Barcode) slide.Barcode = c.Barcode;
    treatment.Slides.push_back(std::move(slide));
    patient.Treatments.push_back(std::move(treatment));
    out.Patients.push_back(std::move(patient));
  }
}

void BuildModel(const TSampleOptions& o, TModel& model) {
  TRandom rng(o.Seed);
  TSampleInstallation& out = model.Description;
  out.Runs = o.Runs;
  out.PictureWidth = o.PictureWidth;
  out.PictureHeight = o.PictureHeight;
  out.GuidedAnnotation = true;
  out.DatabaseVersion = 12;

  out.FocalPlanes = FocalValues(o.FocalPlanes);

  static const char* typeNames[] = {"admin", "service", "editor", "reader", "", "guest"};
  const std::string digest = PasswordDigest(o.Password);
  for (int type = 0; type <= 5; ++type) {
    if (type == 4) {
      for (const std::string& name : o.WebUserNames) out.Users.push_back({name, 4, digest});
    } else {
      out.Users.push_back({typeNames[type], type, digest});
    }
  }
  for (const TInstrumentPlan& plan : kInstruments)
    out.Instruments.push_back({plan.Number, plan.Type, plan.Version});

  const double baseDay = static_cast<double>(DaysFromCivil(2023, 12, 10) - kDayCountEpoch) +
                         static_cast<double>(o.Seed % 20);
  int slideNumbers[3];
  for (int& n : slideNumbers) n = 100 + rng.Below(800);
  const int patientBase = 100000 + rng.Below(800000);
  int treatmentGlobal = 0, slideGlobal = 0;

  for (int p = 0; p < o.Patients; ++p) {
    TSamplePatient patient;
    patient.PatientIDx = rng.Hex(32);
    patient.PatientID = "PID" + ToText(patientBase + p);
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

    const int regular = o.TreatmentsPerPatient;
    const int extra = p == 0 ? 2 : 0;
    for (int t = 0; t < regular + extra; ++t, ++treatmentGlobal) {
      TSampleTreatment treatment;
      const bool emptySlide = t == regular;   // "No embryos"
      const bool noSlide = t == regular + 1;  // "Planned"
      treatment.TreatmentName = emptySlide ? "No embryos"
                                : noSlide  ? "Planned"
                                           : "Treatment " + ToText(t + 1);
      const double fertDay = baseDay + 4.0 * treatmentGlobal;
      const double fertilization = fertDay + (8 * 60 + rng.Below(180)) * kMinute;
      treatment.StartDate = fertDay - 14;
      treatment.Created = fertDay - 20 + 0.4;
      const int slides = noSlide ? 0 : emptySlide ? 1 : o.SlidesPerTreatment;
      const int instrument = treatmentGlobal % 3;
      for (int k = 0; k < slides; ++k, ++slideGlobal) {
        treatment.Slides.push_back(MakeSlide(model, o, rng, patient, treatment, slideGlobal,
                                             treatmentGlobal, fertilization, instrument,
                                             slideNumbers[instrument], !emptySlide));
      }
      std::sort(treatment.Slides.begin(), treatment.Slides.end(),
                [](const TSampleSlide& a, const TSampleSlide& b) { return a.SlideID < b.SlideID; });
      patient.Treatments.push_back(std::move(treatment));
    }
    // Patients with an even index have the slides of their last regular treatment in culture.
    if (p % 2 == 0) {
      for (TSampleSlide& s : patient.Treatments[regular - 1].Slides) s.Ongoing = true;
    }
    out.Patients.push_back(std::move(patient));
  }
  if (o.ClientSamples) AddClientSamples(o, model, slideGlobal, treatmentGlobal);
  for (TSamplePatient& patient : out.Patients)
    for (TSampleTreatment& treatment : patient.Treatments) {
      for (const TSampleSlide& s : treatment.Slides) {
        model.SlidesInOrder.push_back(&s);
        if (s.Ongoing) out.OngoingSlideIDs.push_back(s.SlideID);
        for (const TSampleEmbryo& e : s.Embryos) {
          out.PictureCount +=
              static_cast<std::int64_t>(s.Runs) * static_cast<std::int64_t>(s.FocalPlanes.size());
          if (!e.Transferred) continue;
          // Well 1 holds 1 sac, 1 heart beat, 1 birth; well 2 holds 2 sacs, an unknown heart
          // beat and no birth: the sums of a transfer, with one unknown making a sum unknown.
          TSampleTransfer& tr = treatment.Transfer;
          treatment.HasTransfer = true;
          tr.TransferDate = e.TransferDate;
          tr.EmbryoIDs.push_back(e.EmbryoID);
          const bool first = e.WellNumber == 1;
          tr.GestationalSacs += first ? 1 : 2;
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

struct TPictureJob {
  int Well, Run, Focal;
  TPictureParams Params;
  std::vector<unsigned char> Jpeg;
};

// Draws a batch of pictures on all makers at once; each picture depends only on its own job, so
// the result is the same whatever the number of threads.
bool DrawBatch(std::vector<TPictureJob>& jobs,
               std::vector<std::unique_ptr<TSamplePictureMaker>>& makers, std::string& error) {
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(makers.size());
  auto work = [&](std::size_t worker) {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      if (!makers[worker]->Make(jobs[i].Params, jobs[i].Jpeg, errors[worker])) return;
    }
  };
  const std::size_t threads = std::min(makers.size(), jobs.size());
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& t : pool) t.join();
  for (const std::string& e : errors)
    if (!e.empty()) {
      error = e;
      return false;
    }
  return true;
}

bool WriteSlideFile(const TSampleSlide& slide, std::uint64_t slideKey,
                    std::vector<std::unique_ptr<TSamplePictureMaker>>& makers, std::string& error) {
  const std::vector<int>& focalPlanes = slide.FocalPlanes;
  const int runs = slide.Runs;
  std::error_code ec;
  fs::create_directories(fs::path(slide.FileName).parent_path(), ec);
  if (ec) {
    error = "cannot create folder for " + slide.FileName + ": " + ec.message();
    return false;
  }
  TSqliteFile f(slide.FileName);
  f.Exec("CREATE TABLE Images (Well INTEGER, Focal INTEGER, Run INTEGER, Time REAL, Image BLOB)");
  std::vector<TPictureJob> jobs;
  auto flush = [&]() {
    if (!f.Ok()) return false;
    if (!DrawBatch(jobs, makers, error)) return false;
    for (const TPictureJob& job : jobs) {
      f.Row("INSERT INTO Images (Well, Focal, Run, Time, Image) VALUES (?, ?, ?, ?, ?)",
            {static_cast<long long>(job.Well), static_cast<long long>(job.Focal),
             static_cast<long long>(job.Run), slide.ImageTime(job.Run), &job.Jpeg});
    }
    jobs.clear();
    return f.Ok();
  };
  bool ok = true;
  // Rows go in in the order an incubator takes them: run by run, well by well, the focal stack.
  for (int run = 1; run <= runs && ok; ++run) {
    for (const TSampleEmbryo& e : slide.Embryos) {
      const std::uint64_t wellKey = Mix64(slideKey, static_cast<std::uint64_t>(e.WellNumber));
      for (std::size_t fi = 0; fi < focalPlanes.size(); ++fi) {
        TPictureJob job{e.WellNumber, run, focalPlanes[fi], {}, {}};
        const long long stagePart = (static_cast<long long>(run - 1) * 4) % runs;
        job.Params.Cells = CellsAtRun(run, runs);
        job.Params.Growth = static_cast<double>(stagePart) / runs;
        job.Params.Angle = static_cast<double>(wellKey % 6283) / 1000.0 + run * 0.04;
        job.Params.FocalDistance = std::abs(focalPlanes[fi]) / 15;
        job.Params.NoiseSeed = Mix64(wellKey, static_cast<std::uint64_t>(run) * 64 + fi);
        jobs.push_back(std::move(job));
      }
    }
    if (jobs.size() >= kPictureBatch) ok = flush();
  }
  if (ok) ok = flush();
  // The index is built once after the bulk insert, which is much faster than keeping it up.
  if (ok) f.Exec("CREATE INDEX Idx_Images2 ON Images (Well, Focal, Time)");
  if (ok) ok = f.Finish();
  if (!ok && error.empty()) error = f.Error();
  return ok;
}

bool Done(TSqliteFile& f, std::string& error) {
  if (f.Finish()) return true;
  error = f.Error();
  return false;
}

bool WriteMainDB(const std::string& fileName, const TModel& model, std::string& error) {
  TSqliteFile f(fileName);
  // Val keeps what was bound: numbers as numbers, texts as texts, as the incubator writes them.
  f.Exec("CREATE TABLE General (ID TEXT, Type TEXT, Par TEXT, Val, Time REAL)");
  f.Exec(
      "CREATE TABLE Well (ID TEXT, Well INTEGER, Type TEXT, Par TEXT, Num INTEGER, Val TEXT, Time "
      "REAL, "
      "Flag INTEGER)");
  const char* general = "INSERT INTO General VALUES (?, ?, ?, ?, ?)";
  for (const TGeneralRow& r : model.General) {
    TValue val = nullptr;
    if (const auto* text = std::get_if<std::string>(&r.Val))
      val = *text;
    else if (const auto* integer = std::get_if<long long>(&r.Val))
      val = *integer;
    else
      val = std::get<double>(r.Val);
    f.Row(general, {r.ID, r.Type, r.Par, val, r.Time});
  }
  const TSampleInstallation& d = model.Description;
  const double stamp = d.Patients.empty() ? 0 : d.Patients.front().Treatments.front().Created;
  f.Row(general, {std::string(), std::string("ServerInfo"), std::string("DBGuidedAnnotation"),
                  static_cast<long long>(d.GuidedAnnotation ? 1 : 0), stamp});
  f.Row(general, {std::string(), std::string("ServerInfo"), std::string("DBVersion"),
                  static_cast<long long>(d.DatabaseVersion), stamp});
  f.Row(general, {std::string(), std::string("ServerInfo"), std::string("DBName"),
                  std::string("Main"), stamp});
  for (const TWellRow& r : model.Wells)
    f.Row("INSERT INTO Well VALUES (?, ?, ?, ?, -1, ?, ?, 0)",
          {r.ID, static_cast<long long>(r.Well), r.Type, r.Par, r.Val, r.Time});
  f.Exec("CREATE INDEX Idx_General ON General (ID, Par)");
  f.Exec("CREATE INDEX Idx_Well ON Well (ID, Well)");
  return Done(f, error);
}

bool WritePatientsDB(const std::string& fileName, const TSampleInstallation& d,
                     std::string& error) {
  TSqliteFile f(fileName);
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
  const double created = d.Patients.front().Treatments.front().Created - 30;
  for (const TSampleUser& u : d.Users)
    f.Row("INSERT INTO Users VALUES (?, ?, ?, ?, ?)",
          {u.UserName, u.PasswordDigest, static_cast<long long>(u.UserType), "User " + u.UserName,
           created});
  for (const TSamplePatient& p : d.Patients) {
    const double stamp = p.Treatments.front().Created - 1;
    f.Row("INSERT INTO IDTable VALUES (?, ?, ?, ?, 0)",
          {p.PatientIDx, p.PatientID, p.StoredName, stamp});
    const char* par = "INSERT INTO Patients VALUES (?, ?, ?, ?, 0)";
    f.Row(par, {p.PatientIDx, std::string("PatientID"), p.PatientID, stamp});
    if (p.DateOfBirth > 0)
      f.Row(par, {p.PatientIDx, std::string("DateOfBirth"), NumberText(p.DateOfBirth), stamp});
    f.Row(par, {p.PatientIDx, std::string("Origin"), std::string("Local"), stamp});
    f.Row(par, {p.PatientIDx, std::string("BMI"), std::string("23.5"), stamp});
    for (const TSampleTreatment& t : p.Treatments) {
      const char* tr = "INSERT INTO Treatments VALUES (?, ?, ?, -1, ?, ?, 0)";
      f.Row(tr, {p.PatientIDx, t.TreatmentName, std::string("Created"), NumberText(t.Created),
                 t.Created});
      f.Row(tr, {p.PatientIDx, t.TreatmentName, std::string("StartDate"), NumberText(t.StartDate),
                 t.Created});
      f.Row(tr, {p.PatientIDx, t.TreatmentName, std::string("Origin"), std::string("Local"),
                 t.Created});
      f.Row(tr, {p.PatientIDx, t.TreatmentName, std::string("MedicationProtocol"),
                 std::string("Long agonist"), t.Created});
      for (const TSampleSlide& s : t.Slides) {
        f.Row("INSERT INTO SlideID VALUES (?, ?)", {p.PatientIDx, s.SlideID});
        f.Row("INSERT INTO Barcodes VALUES (?, ?, ?)", {s.Barcode, p.PatientIDx, t.TreatmentName});
      }
    }
  }
  return Done(f, error);
}

bool WriteOngoingDB(const std::string& fileName, const TSampleInstallation& d, std::string& error) {
  TSqliteFile f(fileName);
  f.Exec("CREATE TABLE Ongoing (ID TEXT, Par TEXT, Val TEXT)");
  f.Exec("CREATE TABLE Instrument (Instrument INTEGER, Par TEXT, Val TEXT)");
  for (const TSamplePatient& p : d.Patients)
    for (const TSampleTreatment& t : p.Treatments)
      for (const TSampleSlide& s : t.Slides) {
        // Finished slides leave rows of other parameters behind; only "Active" marks culture.
        if (s.Ongoing) f.Row("INSERT INTO Ongoing VALUES (?, 'Active', '1')", {s.SlideID});
        f.Row("INSERT INTO Ongoing VALUES (?, 'Position', ?)", {s.SlideID, ToText(s.Position)});
      }
  for (const TSampleInstrument& i : d.Instruments) {
    const char* sql = "INSERT INTO Instrument VALUES (?, ?, ?)";
    f.Row(sql, {static_cast<long long>(i.InstrumentNumber), std::string("Type"),
                ToText(i.InstrumentType)});
    f.Row(sql, {static_cast<long long>(i.InstrumentNumber), std::string("Version"), i.Version});
    f.Row(sql, {static_cast<long long>(i.InstrumentNumber), std::string("Serial"),
                "SN" + ToText(100000 + i.InstrumentNumber)});
  }
  return Done(f, error);
}

bool WriteScoreDB(const std::string& fileName, const TSampleInstallation& d, std::string& error) {
  TSqliteFile f(fileName);
  // The time stamp column has no type: older model versions wrote it as text with the decimal
  // separator of the machine's locale.
  f.Exec(
      "CREATE TABLE Scores (SlideID TEXT, WellNumber INTEGER, Viability REAL, Time INTEGER, "
      "Version TEXT, "
      "Timestamp)");
  for (const TSamplePatient& p : d.Patients)
    for (const TSampleTreatment& t : p.Treatments)
      for (const TSampleSlide& s : t.Slides)
        for (const TSampleEmbryo& e : s.Embryos) {
          if (!e.HasScore) continue;
          TValue stamp = e.ScoreTimestamp;
          if (e.ScoreTimestampAsText) {
            std::string text = NumberText(e.ScoreTimestamp);
            std::replace(text.begin(), text.end(), '.', ',');
            stamp = text;
          }
          f.Row("INSERT INTO Scores VALUES (?, ?, ?, ?, ?, ?)",
                {s.SlideID, static_cast<long long>(e.WellNumber), e.Viability,
                 static_cast<long long>(e.ScoreTime), std::string("2.1.0"), stamp});
        }
  return Done(f, error);
}

void RemoveDatabaseFile(const std::string& fileName) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fileName + suffix, ec);
}

// The restore puts every file of the originals tree back at the same relative path, so the copy
// holds the data folder's files in their year and instrument folders; slides written to the
// alternative folder are not part of the data folder and stay out.
bool CopyOriginals(const TSampleInstallation& d, const std::vector<std::string>& files,
                   std::string& error) {
  std::error_code ec;
  for (const std::string& file : files) {
    if (file.compare(0, d.DataFolder.size(), d.DataFolder) != 0) continue;
    const fs::path target = fs::path(d.OriginalFolder) / file.substr(d.DataFolder.size());
    fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
    // The restore compares modification times: a copy that looked newer would be put back
    // although nothing changed.
    if (!ec) fs::last_write_time(target, fs::last_write_time(file, ec), ec);
    if (ec) {
      error = "cannot copy " + file + " to " + target.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace

bool CheckSampleOptions(const TSampleOptions& o, std::string& error) {
  struct TRange {
    const char* Name;
    long long Value, Min, Max;
  };
  const TRange ranges[] = {
      {"patients", o.Patients, 1, 10000},
      {"treatments per patient", o.TreatmentsPerPatient, 1, 100},
      {"slides per treatment", o.SlidesPerTreatment, 1, 100},
      {"wells per slide", o.WellsPerSlide, 1, 16},
      {"runs", o.Runs, 1, 10000},
      {"focal planes", o.FocalPlanes, 1, 15},
      {"picture width", o.PictureWidth, 16, 4096},
      {"picture height", o.PictureHeight, 16, 4096},
      {"JPEG quality", o.JpegQuality, 1, 100},
      // Each treatment gets days of its own; beyond this the slide dates would leave four-digit
      // years.
      {"patients x treatments", static_cast<long long>(o.Patients) * o.TreatmentsPerPatient, 1,
       20000},
  };
  for (const TRange& r : ranges) {
    if (r.Value < r.Min || r.Value > r.Max) {
      error = std::string(r.Name) + " must be between " + ToText(r.Min) + " and " + ToText(r.Max) +
              ", not " + ToText(r.Value);
      return false;
    }
  }
  if (!(o.RunIntervalMinutes > 0 && o.RunIntervalMinutes <= 1440)) {
    error = "run interval must be more than 0 and at most 1440 minutes";
    return false;
  }
  if (o.OutputFolder.empty()) {
    error = "an output folder is required";
    return false;
  }
  if (o.Password.empty()) {
    error = "a password for the users is required (there is no built-in one)";
    return false;
  }
  if (o.WebUserNames.empty()) {
    error = "at least one web user name is required";
    return false;
  }
  // Logins ignore letter case, so names that differ only in case would be one user.
  std::vector<std::string> seen = {"ADMIN", "SERVICE", "EDITOR", "READER", "GUEST"};
  for (const std::string& name : o.WebUserNames) {
    const std::string upper = UpperCase(name);
    if (name.empty() || std::find(seen.begin(), seen.end(), upper) != seen.end()) {
      error = "web user name \"" + name +
              "\" is empty or already taken (admin, service, editor, reader and "
              "guest are the other users)";
      return false;
    }
    seen.push_back(upper);
  }
  return true;
}

namespace {

std::string NormalFolder(const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(folder), ec).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public API

bool GenerateInstallation(const TSampleOptions& options, TSampleInstallation& result,
                          std::string& error) {
  error.clear();
  if (!CheckSampleOptions(options, error)) return false;

  TModel model;
  const std::string data = NormalFolder(options.OutputFolder);
  model.Description.DataFolder = WithTrailingSlash(data);
  if (!options.AltSlideFolder.empty()) {
    const std::string alt = NormalFolder(options.AltSlideFolder);
    if (alt == data) {
      error = "the alternative slide folder must differ from the output folder";
      return false;
    }
    model.Description.AltSlideFolder = WithTrailingSlash(alt);
  }
  if (options.Original)
    model.Description.OriginalFolder = fs::path(data).parent_path().string() + "/original";
  TSampleInstallation& d = model.Description;
  d.ScoreFileName =
      d.DataFolder + (options.FallbackScoreFileName ? "UloScoresDB.fdb" : "OxaScoresDB.fdb");
  BuildModel(options, model);

  const std::string mainFile = d.DataFolder + "MainDB.fdb";
  const std::string patientsFile = d.DataFolder + "PatientsDB.fdb";
  const std::string ongoingFile = d.DataFolder + "OngoingDB.fdb";
  std::vector<std::string> targets = {mainFile, patientsFile, ongoingFile, d.ScoreFileName};
  for (const TSampleSlide* s : model.SlidesInOrder) targets.push_back(s->FileName);
  if (options.Original) {
    for (std::size_t i = 0, n = targets.size(); i < n; ++i)
      if (targets[i].compare(0, d.DataFolder.size(), d.DataFolder) == 0)
        targets.push_back(d.OriginalFolder + "/" + targets[i].substr(d.DataFolder.size()));
  }
  std::error_code ec;
  for (const std::string& file : targets) {
    if (!fs::exists(file, ec)) continue;
    if (!options.Overwrite) {
      error = file + " already exists; choose an empty folder or overwrite it (--overwrite)";
      return false;
    }
    RemoveDatabaseFile(file);
  }
  fs::create_directories(data, ec);
  if (ec) {
    error = "cannot create " + data + ": " + ec.message();
    return false;
  }

  std::vector<std::unique_ptr<TSamplePictureMaker>> makers;
  const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < cores; ++i)
    makers.push_back(std::make_unique<TSamplePictureMaker>(
        options.PictureWidth, options.PictureHeight, options.JpegQuality));

  // Main and patients files last: until they exist the folder is no installation at all.
  std::vector<std::string> written;
  bool ok = true;
  std::uint64_t slideIndex = 0;
  for (const TSampleSlide* s : model.SlidesInOrder) {
    written.push_back(s->FileName);
    if (!(ok = WriteSlideFile(*s, Mix64(options.Seed, ++slideIndex), makers, error))) break;
  }
  if (ok) written.push_back(d.ScoreFileName), ok = WriteScoreDB(d.ScoreFileName, d, error);
  if (ok) written.push_back(ongoingFile), ok = WriteOngoingDB(ongoingFile, d, error);
  if (ok) written.push_back(mainFile), ok = WriteMainDB(mainFile, model, error);
  if (ok) written.push_back(patientsFile), ok = WritePatientsDB(patientsFile, d, error);
  if (ok && options.Original) ok = CopyOriginals(d, written, error);
  if (!ok) {
    for (const std::string& file : written) RemoveDatabaseFile(file);
    return false;
  }
  result = std::move(model.Description);
  return true;
}

std::string PasswordDigest(const std::string& utf8Password) {
  // Each UTF-16 unit becomes one byte: ASCII stays, anything else is "?". A UTF-8 sequence of
  // four bytes is one character outside the basic plane, i.e. two UTF-16 units.
  std::string bytes;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8Password.data());
  const std::size_t n = utf8Password.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t length = 1;
    if (c >= 0xF0 && c <= 0xF4)
      length = 4;
    else if (c >= 0xE0)
      length = 3;
    else if (c >= 0xC2 && c < 0xE0)
      length = 2;
    bool valid = c < 0x80 || (length > 1 && i + length <= n);
    for (std::size_t k = 1; valid && k < length; ++k) valid = (p[i + k] & 0xC0) == 0x80;
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (!valid) {
      bytes += '?';  // a stray byte decodes to one replacement unit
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
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool SlideFolder(const std::string& slideID, std::string& folder) {
  if (!TSlideIDUtility::IsValidSlideID(slideID)) return false;
  folder =
      TSlideIDUtility::GetSlideYear(slideID) + "/" + TSlideIDUtility::GetInstrumentFolder(slideID);
  return true;
}

double DayCount(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<double>(DaysFromCivil(year, month, day) - kDayCountEpoch) +
         (hour * 3600 + minute * 60 + second) / 86400.0;
}

std::string NumberText(double value) {
  char buffer[64];
  const auto r =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  return std::string(buffer, r.ptr);
}

}  // namespace ovix::sample
