#pragma once

// Sample installation generator: writes a complete, self-consistent data folder of the incubator
// installation (the main, patients, ongoing and score databases plus one image database per
// slide in its year and instrument folder) so that tests, the demo and the benchmarks have real
// files to serve. Everything written follows from the options alone: the same options give
// byte-identical files, whatever the clock, the locale or the number of cores.
//
// The generator owns no global state; GenerateInstallation may run on several threads at once
// for different output folders.
//
// What a generated installation holds, beyond the plain patients/treatments/slides grid (the
// TSampleInstallation it returns tells the exact IDs, times and expected read-back values):
//   - one user of every user type 0..5: admin, service, editor, reader, the web users (type 4)
//     named in the options, and guest (5); all share the given password, stored as its
//     upper-case MD5 digest;
//   - patient names (the first five patients) surrounded by blanks, of three words, of one word,
//     with a trailing blank, with tabs, with letters outside ASCII; the second patient has no
//     date of birth row;
//   - for the first patient two extra treatments: "No embryos" (one slide whose wells are all
//     empty) and "Planned" (no slide at all);
//   - in every slide wells 1..N in use, the other "Embryo<N>" rows empty; wells 1 and 2
//     transferred with outcome rows (per transfer the counts sum up, and well 2's "Unknown"
//     heart beat makes that sum unknown); well 3 stored with fate 6 (frozen discard, read as
//     discard) and without evaluation and score; well 4 without a fate row; wells 5.. cycle
//     through fates 2, 3, 4, 5, 0; well 2 without a description;
//   - annotations of the types Annotate (one in lower case, stamped before fertilization),
//     Stages (at the runs where the pictures divide) and Draw (a ";"-separated value), plus an
//     "AnnotationUserName" row and an "Estimate" row that the annotation query must skip;
//   - AI scores whose time stamps are stored as numbers for even wells and as text with a
//     decimal comma for odd wells;
//   - three instruments: 42 (long slide IDs, folder "042"), 1042 (long, folder "1042") and 123
//     (short slide IDs); slides of the last regular treatment of every other patient ongoing;
//   - no TreatmentID table: the server creates it;
//   - with ClientSamples, also the records the demo client's fixed sample requests address
//     (see TSampleOptions::ClientSamples).
//
// Pictures are drawn on up to eight threads; a 500x500 picture costs about 1.6 ms of CPU.

#include <cstdint>
#include <string>
#include <vector>

namespace ovix::sample {

// What to generate. Every count must be at least 1; the generator checks the ranges and fails
// with a readable error instead of clamping.
struct TSampleOptions {
  std::string OutputFolder;  // the data folder; created when missing
  std::uint64_t Seed = 1;    // different seeds give different names, IDs, dates, pictures
  int Patients = 3;
  int TreatmentsPerPatient = 2;
  int SlidesPerTreatment = 1;
  int WellsPerSlide = 4;           // 1..16; wells 1..N of every slide hold an embryo
  int Runs = 10;                   // image runs per well
  int FocalPlanes = 3;             // 1..15; focal values 0, -15, 15, -30, 30, ...
  int PictureWidth = 500;          // 16..4096
  int PictureHeight = 500;         // 16..4096
  double RunIntervalMinutes = 20;  // time between two image runs, > 0
  // When not empty, every second slide (the 2nd, 4th, ... in creation order) is written below
  // this folder instead of the data folder, in the same year/instrument layout.
  std::string AltSlideFolder;
  // Also leave a copy of the data folder's files (the databases and the slide files in their
  // year and instrument folders) in the folder "original" beside the data folder, with the same
  // modification times, for the server's restore.
  bool Original = false;
  // Write the score database under its older name "UloScoresDB.fdb".
  bool FallbackScoreFileName = false;
  // Replace the files of an installation already in the output folder instead of failing.
  bool Overwrite = false;
  std::vector<std::string> WebUserNames = {"webuser"};
  // Required: there is no built-in password. Used for every user of the installation.
  std::string Password;
  int JpegQuality = 85;  // 1..100
  // Also write the records the demo client's buttons ask for, so that each of them finds what it
  // asks about: two more patients after the generated ones, "QX-B-6604182957_41877.3925160374"
  // (patient ID "7395-5186", treatment "Timelapse" with slide "D2012.03.04_S0005_I006", barcode
  // "200030000047551", wells 1 and 2 transferred on 2017-01-09) and
  // "LMT-RV4417K92WQ_41311.8264409175" (treatment "Algorithm" with slide
  // "D2012.03.04_S0131_I006"), and instrument 6 that took both slides. The Timelapse slide is
  // imaged every 20 minutes for six and a half days on seven focal planes, whatever the options
  // say, since the client asks for pictures up to 150 hours and two planes below and three above
  // the central one; it holds two embryos only, to keep its picture count down. The patient
  // "7395" the client posts is left out: posting it must succeed, and its treatment is posted
  // after it. Off by default, which leaves the generated files as they were.
  bool ClientSamples = false;
};

struct TSampleUser {
  std::string UserName;
  int UserType = 5;            // 0 administrator, 1 service, 2 editor, 3 reader, 4 web, 5 unknown
  std::string PasswordDigest;  // as stored
};

struct TSampleInstrument {
  int InstrumentNumber = 0;
  int InstrumentType = 0;  // stored ordinal
  std::string Version;
};

struct TSampleEmbryo {
  std::string EmbryoID;  // slide ID + "-" + well
  int WellNumber = 0;
  std::string DescriptionID;  // the "Embryo<N>" value
  std::string Description;    // empty when no "Description<N>" row was written
  int StoredFate = -1;        // value of the Selection row; -1 = no row
  bool HasEvaluation = false;
  std::string Evaluation;
  bool HasScore = false;
  double Viability = 0;
  int ScoreTime = 0;
  double ScoreTimestamp = 0;
  bool ScoreTimestampAsText = false;  // stored as text with a decimal comma
  bool Transferred = false;           // has outcome rows
  double TransferDate = 0;            // whole day count when transferred
  int AnnotationCount = 0;            // rows the annotation query returns for this well (all names)
};

struct TSampleSlide {
  std::string SlideID;
  std::string FileName;  // full path of the slide's image database
  bool InAltFolder = false;
  int InstrumentNumber = 0;
  int Position = 0;
  double FertilizationTime = 0;
  std::string FertilizationMethod;
  bool Ongoing = false;
  std::string Barcode;
  std::vector<TSampleEmbryo> Embryos;  // ascending by well; empty for a slide without embryos
  // Image time of a run (1-based): the same for every well and focal plane of the slide. The
  // first run is taken 30 minutes after fertilization, the others at the options' interval.
  double FirstImageTime = 0;
  double RunInterval = 0;        // in days
  int Runs = 0;                  // image runs of every well
  std::vector<int> FocalPlanes;  // ascending; every run of every well holds all of them
  double ImageTime(int ARun) const { return FirstImageTime + (ARun - 1) * RunInterval; }
};

// The transfer of a treatment: every transferred embryo of its slides shares one date.
struct TSampleTransfer {
  double TransferDate = 0;             // whole day count
  std::vector<std::string> EmbryoIDs;  // by slide ID, then well
  // Sums over the transferred embryos; -1 when one of them is stored as "Unknown".
  double GestationalSacs = 0;
  double FetalHeartBeat = 0;
  double LiveBornBabies = 0;
};

struct TSampleTreatment {
  std::string TreatmentName;
  double Created = 0;
  double StartDate = 0;
  std::vector<TSampleSlide> Slides;  // ascending by slide ID
  bool HasTransfer = false;
  TSampleTransfer Transfer;
};

struct TSamplePatient {
  std::string PatientIDx;
  std::string PatientID;
  std::string StoredName;  // the IDTable "Name" text as written
  std::string FirstName;   // what the name split must give back
  std::string LastName;
  double DateOfBirth = 0;                    // 0 when no date of birth row was written
  std::vector<TSampleTreatment> Treatments;  // oldest first
};

// Description of what was written.
struct TSampleInstallation {
  std::string DataFolder;      // with a trailing "/"
  std::string AltSlideFolder;  // with a trailing "/", or empty
  std::string OriginalFolder;  // empty unless Options.Original
  std::string ScoreFileName;   // full path
  std::vector<TSampleUser> Users;
  std::vector<TSampleInstrument> Instruments;
  std::vector<TSamplePatient> Patients;
  std::vector<int> FocalPlanes;  // ascending; of the generated slides (see TSampleSlide)
  int Runs = 0;                  // of the generated slides (see TSampleSlide)
  int PictureWidth = 0;
  int PictureHeight = 0;
  std::int64_t PictureCount = 0;
  std::vector<std::string> OngoingSlideIDs;  // in the order of the Ongoing table
  bool GuidedAnnotation = true;
  int DatabaseVersion = 0;
};

// Writes the installation. Returns false with a one-line error (nothing is left half-written as
// a valid installation: the main and patients files are the last ones written) on bad options,
// an existing installation without Overwrite, or any file or SQLite failure.
[[nodiscard]] bool GenerateInstallation(const TSampleOptions& AOptions,
                                        TSampleInstallation& AResult, std::string& AError);

// The range and consistency checks GenerateInstallation starts with, for callers that want to
// tell wrong options from failures while writing.
[[nodiscard]] bool CheckSampleOptions(const TSampleOptions& AOptions, std::string& AError);

// The stored password form: MD5 of the password's UTF-16 code units, one byte each, every unit
// above 127 (so every non-ASCII character, and both halves of a surrogate pair) taken as "?",
// written as 32 upper-case hexadecimal digits.
std::string PasswordDigest(const std::string& AUTF8Password);

// The folder of a slide's image file below a storage folder: year + "/" + instrument folder.
// Returns false for a text that is not a slide ID of the two known forms.
bool SlideFolder(const std::string& ASlideID, std::string& AFolder);

// Day count (days since 1899-12-30, fraction = time of day) of a civil date and time.
double DayCount(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0);

// The general number text of the installation's value columns: 15 significant digits at most,
// "." as decimal separator, whatever the process locale ("42744", "44197.5").
std::string NumberText(double AValue);

}  // namespace ovix::sample
