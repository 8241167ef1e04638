// ovix-make-installation: writes a sample installation data folder for the demo, for manual
// tests and for benchmarks. See --help.

#include "SampleInstallation.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

using namespace ovix::sample;

// The ranges and defaults quoted in this text are plain words. The limits that are enforced stand
// in the table of CheckSampleOptions, so a change there, such as more than 16 wells, has to be
// repeated here by hand.
const char* kHelp = R"(Usage: ovix-make-installation --output DIR --password PASSWORD [options]

Writes a complete sample installation into DIR: MainDB.fdb, PatientsDB.fdb, OngoingDB.fdb,
OxaScoresDB.fdb and one image database per slide in DIR/<year>/<instrument>/. The same options
always give the same files.

Required:
  -o, --output DIR            data folder to write (created when missing)
  --password PASSWORD         password of every user (there is no built-in one)
  --password-file FILE        read the password from the first line of FILE instead, which
                              keeps it out of the process list

Size of the installation:
  --seed N                    seed of names, IDs, dates and pictures (default 1)
  --patients N                patients (default 3)
  --treatments N              treatments per patient (default 2; the first patient also gets
                              "No embryos" and "Planned")
  --slides N                  slides per treatment (default 1)
  --wells N                   wells in use per slide, 1..16 (default 4)
  --runs N                    image runs per well (default 10)
  --focal-planes N            focal planes per run, 1..15: 0, -15, 15, -30, ... (default 3)
  --picture-size WxH | N      picture size in pixels (default 500x500)
  --interval MINUTES          minutes between image runs (default 20)
  --quality N                 JPEG quality 1..100 (default 85)

Layout:
  --alt-slide-folder DIR      write every second slide below DIR instead of the data folder
  --original                  also copy the data folder's files (databases and slide files,
                              same relative paths and modification times) into the folder
                              "original" beside the data folder, for the server's restore
  --fallback-score-name       name the score database UloScoresDB.fdb
  --overwrite                 replace the files of an installation already in DIR

Demo client:
  --client-samples            also write the records the demo client's buttons ask for
                              (patients QX-B-6604182957_41877.3925160374 with treatment
                              "Timelapse" and LMT-RV4417K92WQ_41311.8264409175 with treatment
                              "Algorithm", slides D2012.03.04_S0005_I006 and
                              D2012.03.04_S0131_I006, barcode 200030000047551, a transfer on
                              2017-01-09), so that every button finds what it asks about; post
                              the client's patient before its treatment. The first slide holds
                              2 x 7 x 456 pictures of the chosen size

Users (all share the password; only web users may use the API):
  --user NAME                 web user name, may be repeated (default: webuser);
                              admin, service, editor, reader and guest hold the other types

Output:
  --summary FILE              write a JSON description of everything generated to FILE
  --quiet                     print nothing on success
  -h, --help                  show this text

Exit status: 0 on success, 1 when writing failed, 2 on wrong usage.
)";

// Succeeds when the whole text is one number. from_chars stops at the first character it cannot
// use, so "12x" parses as 12 but leaves the end pointer short of the end and is refused. Empty
// text, a leading space, a plus sign and a number too large for an int are refused as well. AValue
// may already have been changed when the result is false.
bool ParseInt(std::string_view AText, int& AValue) {
  const auto r = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
  return r.ec == std::errc() && r.ptr == AText.data() + AText.size();
}

// "640x480" gives 640 and 480, while a single number such as "500" is parsed twice and gives a
// square. The split is at the first x, so "1x2x3" fails because "2x3" is not a number.
bool ParseSize(std::string_view AText, int& AWidth, int& AHeight) {
  const auto x = AText.find_first_of("xX");
  if (x == std::string_view::npos) return ParseInt(AText, AWidth) && ParseInt(AText, AHeight);
  return ParseInt(AText.substr(0, x), AWidth) && ParseInt(AText.substr(x + 1), AHeight);
}

// Follows the same whole-text rule as ParseInt. from_chars also reads words such as "nan" and
// "inf" as numbers; the interval check in CheckSampleOptions turns those away later.
bool ParseDouble(std::string_view AText, double& AValue) {
  const auto r = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
  return r.ec == std::errc() && r.ptr == AText.data() + AText.size();
}

// Turns the finished model into the summary document. ordered_json keeps keys in the order they
// are added, so the order of these statements is the order in the file. It has to run after
// GenerateInstallation, which fills the structure on success.
nlohmann::ordered_json Describe(const TSampleInstallation& AInstallation) {
  using nlohmann::ordered_json;
  ordered_json j;
  j["DataFolder"] = AInstallation.DataFolder;
  j["AltSlideFolder"] = AInstallation.AltSlideFolder;
  j["OriginalFolder"] = AInstallation.OriginalFolder;
  j["ScoreFileName"] = AInstallation.ScoreFileName;
  j["PictureCount"] = AInstallation.PictureCount;
  j["Runs"] = AInstallation.Runs;
  j["FocalPlanes"] = AInstallation.FocalPlanes;
  j["PictureWidth"] = AInstallation.PictureWidth;
  j["PictureHeight"] = AInstallation.PictureHeight;
  j["Users"] = ordered_json::array();
  // Name and type go into the summary; the password digest that each user also carries is left
  // out.
  for (const TSampleUser& u : AInstallation.Users)
    j["Users"].push_back({{"UserName", u.UserName}, {"UserType", u.UserType}});
  j["Instruments"] = ordered_json::array();
  for (const TSampleInstrument& i : AInstallation.Instruments)
    j["Instruments"].push_back({{"InstrumentNumber", i.InstrumentNumber},
                                {"InstrumentType", i.InstrumentType},
                                {"Version", i.Version}});
  j["OngoingSlideIDs"] = AInstallation.OngoingSlideIDs;
  j["Patients"] = ordered_json::array();
  for (const TSamplePatient& p : AInstallation.Patients) {
    ordered_json jp = {{"PatientIDx", p.PatientIDx},
                       {"PatientID", p.PatientID},
                       {"StoredName", p.StoredName},
                       {"FirstName", p.FirstName},
                       {"LastName", p.LastName},
                       {"DateOfBirth", p.DateOfBirth},
                       {"Treatments", ordered_json::array()}};
    for (const TSampleTreatment& t : p.Treatments) {
      // The explicit empty array makes a treatment without slides, such as "Planned", appear with
      // "Slides": [] instead of lacking the key. The same holds for "EmbryoIDs" of a slide without
      // embryos.
      ordered_json jt = {{"TreatmentName", t.TreatmentName},
                         {"StartDate", t.StartDate},
                         {"Slides", ordered_json::array()}};
      // The key is absent when nothing was transferred, so a reader has to test for it. Inside it
      // a FetalHeartBeat of -1 means that the sum is unknown, as set in BuildModel.
      if (t.HasTransfer)
        jt["Transfer"] = {{"TransferDate", t.Transfer.TransferDate},
                          {"EmbryoIDs", t.Transfer.EmbryoIDs},
                          {"GestationalSacs", t.Transfer.GestationalSacs},
                          {"FetalHeartBeat", t.Transfer.FetalHeartBeat},
                          {"LiveBornBabies", t.Transfer.LiveBornBabies}};
      for (const TSampleSlide& s : t.Slides) {
        // Times are day counts with the time of day as a fraction, and the interval is in days
        // too, hence its key: 20 minutes appear as about 0.01389.
        ordered_json js = {{"SlideID", s.SlideID},
                           {"FileName", s.FileName},
                           {"Barcode", s.Barcode},
                           {"InstrumentNumber", s.InstrumentNumber},
                           {"Position", s.Position},
                           {"FertilizationTime", s.FertilizationTime},
                           {"FirstImageTime", s.FirstImageTime},
                           {"RunIntervalDays", s.RunInterval},
                           {"Ongoing", s.Ongoing},
                           {"EmbryoIDs", ordered_json::array()}};
        for (const TSampleEmbryo& e : s.Embryos) js["EmbryoIDs"].push_back(e.EmbryoID);
        // Only the client's sample slide is imaged differently from the rest.
        if (s.Runs != AInstallation.Runs || s.FocalPlanes != AInstallation.FocalPlanes) {
          // Without these two keys the slide follows the installation-wide Runs and FocalPlanes at
          // the top of the document.
          js["Runs"] = s.Runs;
          js["FocalPlanes"] = s.FocalPlanes;
        }
        jt["Slides"].push_back(std::move(js));
      }
      jp["Treatments"].push_back(std::move(jt));
    }
    j["Patients"].push_back(std::move(jp));
  }
  return j;
}

// Returns the exit status for wrong usage, so that main can print the message and leave in one
// statement.
int Usage(const std::string& AMessage) {
  std::cerr << "ovix-make-installation: " << AMessage << "\nTry --help.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TSampleOptions o;
  std::string summaryFile, passwordFile;
  // These flags record that an option was seen, which its value cannot tell: --password with an
  // empty text still counts as given and still clashes with --password-file.
  bool quiet = false, passwordGiven = false, usersGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Help ends the program as soon as it is reached, before the required options are checked. A
    // wrong option to its left is reported first.
    if (arg == "-h" || arg == "--help") {
      std::cout << kHelp;
      return 0;
    }
    // Moves the loop's own index forward, so the value is not read again as an option. The next
    // argument is taken whatever it looks like, which lets a password begin with a dash. When no
    // argument is left, AOut keeps its empty view and the result is false.
    auto value = [&](std::string_view& AOut) {
      if (i + 1 >= argc) return false;
      AOut = argv[++i];
      return true;
    };
    std::string_view v;
    auto number = [&](int& ATarget) { return value(v) && ParseInt(v, ATarget); };
    bool ok = true;
    // The comma binds weaker than the assignments, so both run even when the value is missing. The
    // empty text stored then does no harm, because the test of ok after this chain ends the
    // program.
    if (arg == "-o" || arg == "--output")
      ok = value(v), o.OutputFolder = std::string(v);
    else if (arg == "--password")
      ok = value(v), o.Password = std::string(v), passwordGiven = true;
    else if (arg == "--password-file")
      ok = value(v), passwordFile = std::string(v);
    else if (arg == "--seed") {
      // ParseInt fills an int, so the seed is read directly into its own type with the same test
      // that the whole text was used.
      ok = value(v);
      const auto r = std::from_chars(v.data(), v.data() + v.size(), o.Seed);
      ok = ok && r.ec == std::errc() && r.ptr == v.data() + v.size();
    } else if (arg == "--patients")
      ok = number(o.Patients);
    else if (arg == "--treatments")
      ok = number(o.TreatmentsPerPatient);
    else if (arg == "--slides")
      ok = number(o.SlidesPerTreatment);
    else if (arg == "--wells")
      ok = number(o.WellsPerSlide);
    else if (arg == "--runs")
      ok = number(o.Runs);
    else if (arg == "--focal-planes")
      ok = number(o.FocalPlanes);
    else if (arg == "--quality")
      ok = number(o.JpegQuality);
    else if (arg == "--picture-size")
      ok = value(v) && ParseSize(v, o.PictureWidth, o.PictureHeight);
    else if (arg == "--interval")
      ok = value(v) && ParseDouble(v, o.RunIntervalMinutes);
    else if (arg == "--alt-slide-folder")
      ok = value(v), o.AltSlideFolder = std::string(v);
    else if (arg == "--original")
      o.Original = true;
    else if (arg == "--fallback-score-name")
      o.FallbackScoreFileName = true;
    else if (arg == "--overwrite")
      o.Overwrite = true;
    else if (arg == "--client-samples")
      o.ClientSamples = true;
    else if (arg == "--user") {
      ok = value(v);
      // The first --user drops the default name and later ones add to the list: "--user a --user
      // b" gives a and b without webuser.
      if (!usersGiven) o.WebUserNames.clear();
      usersGiven = true;
      o.WebUserNames.emplace_back(v);
    } else if (arg == "--summary")
      ok = value(v), summaryFile = std::string(v);
    else if (arg == "--quiet")
      quiet = true;
    else
      return Usage("unknown option " + std::string(arg));
    // This catches a missing value or one that is not a number. A number out of range gets past
    // here and is refused by CheckSampleOptions.
    if (!ok) return Usage("option " + std::string(arg) + " needs a valid value");
  }
  // Handled after the loop, so the two password options clash in whatever order they are given.
  if (!passwordFile.empty()) {
    if (passwordGiven) return Usage("give either --password or --password-file, not both");
    std::ifstream in(passwordFile);
    // An empty file makes getline fail and is reported here. A file whose first line is blank
    // yields an empty password, which the required-password test below refuses.
    if (!in || !std::getline(in, o.Password))
      return Usage("cannot read a password from " + passwordFile);
    // getline removes the line feed but leaves the carriage return of a file with Windows line
    // ends. Left in place it would become part of the password and change its digest.
    if (!o.Password.empty() && o.Password.back() == '\r') o.Password.pop_back();
  }
  if (o.OutputFolder.empty()) return Usage("--output is required");
  if (o.Password.empty()) return Usage("a password is required (--password or --password-file)");

  TSampleInstallation d;
  std::string error;
  // GenerateInstallation makes the same check again. Doing it here first separates wrong options,
  // which end with status 2, from failures while writing, which end with status 1.
  if (!CheckSampleOptions(o, error)) return Usage(error);
  if (!GenerateInstallation(o, d, error)) {
    std::cerr << "ovix-make-installation: " << error << "\n";
    return 1;
  }
  if (!summaryFile.empty()) {
    std::ofstream out(summaryFile);
    out << Describe(d).dump(2) << "\n";
    // One test after the output also covers a file that could not be opened, since a failed open
    // leaves the stream in an error state. The installation itself is already complete at this
    // point and stays on disk.
    if (!out) {
      std::cerr << "ovix-make-installation: cannot write " << summaryFile << "\n";
      return 1;
    }
  }
  if (!quiet) {
    std::size_t slides = 0;
    for (const TSamplePatient& p : d.Patients)
      for (const TSampleTreatment& t : p.Treatments) slides += t.Slides.size();
    std::cout << "Installation written to " << d.DataFolder << ": " << d.Patients.size()
              << " patients, " << slides << " slides, " << d.PictureCount << " pictures\n";
    std::cout << "Web users:";
    // Type 4 is the type that BuildModel gives to the names from --user, the web users.
    for (const TSampleUser& u : d.Users)
      if (u.UserType == 4) std::cout << " " << u.UserName;
    std::cout << "\n";
    // The front elements exist: the options demand at least one patient, treatment, slide and
    // well, and the first treatment of a patient is a regular one with embryos.
    const TSamplePatient& p = d.Patients.front();
    const TSampleTreatment& t = p.Treatments.front();
    std::cout << "Example: patientIDx=" << p.PatientIDx << " patientID=" << p.PatientID
              << " treatmentName=\"" << t.TreatmentName
              << "\" embryoID=" << t.Slides.front().Embryos.front().EmbryoID << "\n";
    if (!d.OriginalFolder.empty()) std::cout << "Originals copied to " << d.OriginalFolder << "\n";
  }
  return 0;
}
