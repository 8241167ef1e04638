// The generator's files on their own: the program's command line, the tables, columns and index
// every server statement needs, the pictures, determinism, and the copy for the restore.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "GeneratorTesting.h"
#include "OriginalsCopy.h"
#include "SampleInstallation.h"

namespace ovix {

namespace fs = std::filesystem;
using namespace ovix::sample;
using gentest::SmallOptions;

namespace {

// Status is the program's exit code, or -1 when the shell that ran it did not end by a normal
// exit. Output holds standard output and standard error together.
struct TRun {
  int Status;
  std::string Output;
};

// The arguments go to the shell as they stand, so it splits them at blanks and a value containing
// a blank would need its own quotes. Both output streams end in program.out inside the test's
// folder. Each run overwrites that file, so it has to be read before the next run starts.
TRun RunProgram(const TTempDir& dir, const std::string& arguments) {
  const std::string out = dir.File("program.out");
  const std::string command =
      std::string(OVIX_MAKE_INSTALLATION) + " " + arguments + " >" + out + " 2>&1";
  // std::system returns a wait status rather than the exit code. A program ending with 2 shows up
  // here as a larger packed number, which WEXITSTATUS turns back into 2.
  const int rc = std::system(command.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out)};
}

// A read-only connection for looking at a generated file.
class TFile {
 public:
  // SQLite usually hands out a connection even when opening fails, so it must still be closed.
  // Setting FDB to null afterwards is what Open() reports and keeps the destructor from closing
  // the connection twice.
  explicit TFile(const std::string& name) {
    if (sqlite3_open_v2(name.c_str(), &FDB, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(FDB);
      FDB = nullptr;
    }
  }
  ~TFile() { sqlite3_close(FDB); }
  bool Open() const { return FDB != nullptr; }
  // Empty text when the statement prepares, else SQLite's message.
  std::string PrepareError(const std::string& sql) {
    // The statement is compiled but not stepped, so parameters may stay unbound and a writing
    // statement changes nothing. Compiling is enough for SQLite to look up the tables, columns and
    // any index named with INDEXED BY.
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(FDB, sql.c_str(), -1, &stmt, nullptr);
    // After a failed prepare stmt is null and finalizing it does nothing, so the message read on
    // the next line is still the one from the prepare.
    sqlite3_finalize(stmt);
    return rc == SQLITE_OK ? std::string() : sqlite3_errmsg(FDB);
  }
  // Gives one column of all rows as text, with NULL turned into empty text. A statement that does
  // not prepare gives an empty list, just like one without rows, so tests that must tell the two
  // apart check the number of values first.
  std::vector<std::string> Column(const std::string& sql, int column = 0) {
    std::vector<std::string> values;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(FDB, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        // SQLite's text pointer lasts only until the next step, so the value is copied into the
        // vector at once.
        const auto* text = sqlite3_column_text(stmt, column);
        values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(stmt);
    return values;
  }
  // The connection still belongs to this object. Callers must finalize their own statements before
  // it goes out of scope, because sqlite3_close refuses to close a connection that has open
  // statements.
  sqlite3* DB() { return FDB; }

 private:
  sqlite3* FDB = nullptr;
};

// ASSERT_TRUE needs a function returning void, so a failure is only recorded here and the test
// runs on with whatever d holds. Use this where generating must succeed; tests of refusals call
// GenerateInstallation directly.
TSampleInstallation Generate(const TSampleOptions& o) {
  TSampleInstallation d;
  std::string error;
  EXPECT_TRUE(GenerateInstallation(o, d, error)) << error;
  return d;
}

// Maps each file's path relative to root to its bytes. Relative names let two folders in different
// places be compared with a single ==, which checks names and contents together. Directories are
// left out, so an empty one makes no difference.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path());
  return files;
}

// Skips slides without embryos, since their wells give the picture tests nothing to look at. The
// reference points into d, so d must outlive it. The exception fails the calling test instead of
// letting it go on with an unusable slide.
const TSampleSlide& FirstSlideWithEmbryos(const TSampleInstallation& d) {
  for (const auto& p : d.Patients)
    for (const auto& t : p.Treatments)
      for (const auto& s : t.Slides)
        if (!s.Embryos.empty()) return s;
  throw std::runtime_error("no slide with embryos");
}

}  // namespace

// ---- The program ----

TEST(GeneratorProgram, HelpAndUsageErrors) {
  TTempDir dir;
  const std::string out = dir.File("data");
  struct TCase {
    std::string Arguments;
    int Status;
    std::string Says;
  };
  // Each row gives the arguments, the exit code and a piece of text the output must contain.
  // "--runs ten" fails while reading the value, whereas "--wells 17" reads as a number and fails
  // the range check. The row giving both password options names a file that does not exist, yet
  // expects the complaint about giving both, so that check has to come before the file is read.
  const TCase cases[] = {
      {"--help", 0, "--alt-slide-folder DIR"},
      {"-h", 0, "--original"},
      {"--help", 0, "--client-samples"},
      {"-o " + out, 2, "password is required"},
      {"--password x", 2, "--output is required"},
      {"-o " + out + " --password x --wells 17", 2, "wells per slide must be between 1 and 16"},
      {"-o " + out + " --password x --runs ten", 2, "--runs needs a valid value"},
      {"-o " + out + " --password x --picture-size 10x", 2, "--picture-size needs a valid value"},
      {"-o " + out + " --password x --bogus", 2, "unknown option --bogus"},
      {"-o " + out + " --password x --user admin", 2, "already taken"},
      {"-o " + out + " --password x --password-file " + dir.File("none"), 2, "give either"},
      {"-o " + out + " --password-file " + dir.File("none"), 2, "cannot read a password"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
  for (const TCase& c : cases) {
    const TRun run = RunProgram(dir, c.Arguments);
    EXPECT_EQ(run.Status, c.Status) << c.Arguments << "\n" << run.Output;
    EXPECT_NE(run.Output.find(c.Says), std::string::npos) << c.Arguments << "\n" << run.Output;
  }
  // The rows with an output folder all name this same one, so a single check after the loop covers
  // them together.
  EXPECT_FALSE(fs::exists(out)) << "a refused run must not start writing";
}

TEST(GeneratorProgram, WritesInstallationOriginalsAndSummary) {
  TTempDir dir;
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before the program reads it. The line break at the end is deliberate: the digest checked
  // at the end of the test is that of "from file" without it.
  std::ofstream(dir.File("pw")) << "from file\n";
  const std::string args = "-o " + dir.File("data") + " --password-file " + dir.File("pw") +
                           " --seed 7 --patients 2 --treatments 1 --slides 2 --wells 2 --runs 3 "
                           "--focal-planes 1 --picture-size 32x24 --original --alt-slide-folder " +
                           dir.File("alt") + " --user emr --user Second --summary " +
                           dir.File("sum.json");
  const TRun run = RunProgram(dir, args);
  // Everything below reads files the program wrote, so there is no point in going on after a
  // failed run.
  ASSERT_EQ(run.Status, 0) << run.Output;
  EXPECT_NE(run.Output.find("Web users: emr Second"), std::string::npos) << run.Output;

  // The copy holds every file of the data folder at the same relative path, byte for byte and
  // with the same modification time, so that a restore right away copies nothing.
  const fs::path data = dir.File("data"), original = dir.File("original");
  const auto dataFiles = FilesBelow(data);
  // Must stop the test on a difference, because the loop below asks for the time of each file in
  // the copy and last_write_time throws when a file is missing.
  ASSERT_EQ(FilesBelow(original), dataFiles);
  int slideFiles = 0;
  for (const auto& [relative, bytes] : dataFiles) {
    EXPECT_EQ(fs::last_write_time(data / relative), fs::last_write_time(original / relative))
        << relative;
    // The comparison counts as 1 or 0, so this adds up the slide files that stayed in the data
    // folder.
    slideFiles += relative.ends_with(".pdb");
  }
  // Two patients x one treatment x two slides plus the first patient's "No embryos" slide;
  // every second slide went to the alternative folder instead.
  EXPECT_EQ(slideFiles, 3);
  // There are 2 x 1 x 2 + 1 = 5 slides, and the three counted above leave two for this folder. It
  // may hold nothing else.
  EXPECT_EQ(FilesBelow(dir.File("alt")).size(), 2u);

  const std::string summary = ReadFile(dir.File("sum.json"));
  // The command line gives --original without a folder, so this also fixes the place of the copy:
  // a folder named "original" beside the data folder.
  EXPECT_NE(summary.find("\"OriginalFolder\": \"" + original.string() + "\""), std::string::npos);

  TFile patients(dir.File("data") + "/PatientsDB.fdb");
  ASSERT_TRUE(patients.Open());
  // Compared as a whole list, so a missing user, a doubled row and a wrong digest all fail. It is
  // the second --user that is looked up, which shows that repeating the option adds users and
  // gives them the same password.
  EXPECT_EQ(patients.Column("SELECT UserPassword FROM Users WHERE UserName='Second'"),
            std::vector<std::string>{PasswordDigest("from file")});
}

TEST(GeneratorProgram, ClientSamplesOnRequestOnly) {
  TTempDir dir;
  const std::string common =
      " --password x --patients 1 --treatments 1 --runs 2 --focal-planes 1 --picture-size 16 "
      "--quiet";
  // Runs the same options without and with the samples, each into its own folder, because
  // generating into an existing installation is refused. The run without them shows that neither
  // the slide file nor the patient row is there by default.
  for (const bool samples : {false, true}) {
    const std::string data = dir.File(samples ? "with" : "without");
    const TRun run = RunProgram(dir, "-o " + data + common + (samples ? " --client-samples" : ""));
    ASSERT_EQ(run.Status, 0) << run.Output;
    EXPECT_EQ(fs::exists(data + "/2012/006/D2012.03.04_S0005_I006.pdb"), samples);
    TFile patients(data + "/PatientsDB.fdb");
    ASSERT_TRUE(patients.Open());
    // An empty list is expected without the samples, but Column also gives one when the statement
    // fails to prepare. The run with samples uses the same statement and needs a value, so a
    // misspelt table or column would still be noticed.
    EXPECT_EQ(
        patients.Column("SELECT ID FROM IDTable WHERE IDx='QX-B-6604182957_41877.3925160374'"),
        samples ? std::vector<std::string>{"7395-5186"} : std::vector<std::string>{});
  }
}

TEST(GeneratorFiles, OriginalsServeTheRestore) {
  TTempDir dir;
  TSampleOptions o = SmallOptions(dir.File("data"));
  o.Original = true;
  const TSampleInstallation d = Generate(o);
  const fs::path data = dir.File("data"), original = d.OriginalFolder;
  ASSERT_EQ(original, fs::path(dir.File("original")));

  // Right after generation there is nothing to put back.
  TRestoreStats first = CopyOriginals(original, data);
  // The copy was made with the files' own modification times, so every file has to be counted as
  // unchanged and none as copied or failed.
  EXPECT_TRUE(first.Copied.empty());
  EXPECT_TRUE(first.Failed.empty());
  EXPECT_EQ(first.Unchanged.size(), FilesBelow(data).size());

  // A changed database comes back as it was generated.
  const std::string before = ReadFile(data / "MainDB.fdb");
  sqlite3* db = nullptr;
  // DataFolder ends with a separator, so file names are appended to it directly, here and in the
  // tests below.
  ASSERT_EQ(sqlite3_open((d.DataFolder + "MainDB.fdb").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DELETE FROM Well", nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the file's time and bytes are looked at, so that SQLite has finished with it and
  // the restore does not replace a database that is in use.
  sqlite3_close(db);
  // Deleting rows leaves free pages in a SQLite file, so its size may stay the same, and a coarse
  // file clock could even give it the old time. Moving the time on by a minute makes the
  // difference from the original plain.
  fs::last_write_time(data / "MainDB.fdb",
                      fs::last_write_time(data / "MainDB.fdb") + std::chrono::seconds(60));
  // Without this check the comparison after the restore would also pass if the deletion had
  // changed nothing.
  ASSERT_NE(ReadFile(data / "MainDB.fdb"), before);
  TRestoreStats second = CopyOriginals(original, data);
  // Names are reported relative to the data folder. The whole list is compared, so copying an
  // untouched file along with this one would fail too.
  EXPECT_EQ(second.Copied, std::vector<fs::path>{"MainDB.fdb"});
  EXPECT_EQ(ReadFile(data / "MainDB.fdb"), before);
}

// ---- Tables, columns and the index ----

TEST(GeneratorFiles, EveryServerStatementPreparesOnTheFiles) {
  TTempDir dir;
  // One installation serves all statements. That works because they are only prepared, so the
  // INSERT, UPDATE and DELETE rows leave the files as they are.
  const TSampleInstallation d = Generate(SmallOptions(dir.File("data")));
  const TSampleSlide& slide = FirstSlideWithEmbryos(d);
  struct TCase {
    std::string File;
    std::string SQL;
  };
  const std::string main = d.DataFolder + "MainDB.fdb", pat = d.DataFolder + "PatientsDB.fdb",
                    ongoing = d.DataFolder + "OngoingDB.fdb";
  // Each statement is paired with the file it runs on. An INSERT without a column list prepares
  // only when the number of values equals the number of columns, so these rows also fix the table
  // widths: five for IDTable and Patients, seven for Treatments, eight for Well. INDEXED BY makes
  // a statement fail when the index is missing or cannot serve the query. SQLite ignores case in
  // names, so Idx and IDx, or WELL and Well, are the same.
  const TCase cases[] = {
      {pat, "SELECT UserPassword, UserType FROM Users WHERE UPPER(UserName)=UPPER(:UserName)"},
      {pat, "SELECT count(IDx) FROM IDTable WHERE Idx=:IDx OR Id=:ID"},
      {pat, "SELECT IDx, ID, Name FROM IDTable WHERE Id=:PatientID"},
      {pat, "SELECT IDx AS 'PatientIDx' FROM SlideID WHERE Slide=:SlideID"},
      {pat, "SELECT Val FROM Patients WHERE Idx=:PatientIDx AND Par='DateOfBirth'"},
      {pat, "INSERT INTO IDTable VALUES (:IDx,:ID,:Name,:Timestamp,0)"},
      {pat, "INSERT INTO Patients VALUES (:IDx,:Par,:Val,:Timestamp,0)"},
      {pat, "SELECT count(IDx) FROM Treatments WHERE IDx=:IDx AND Treatment=:Treatment"},
      {pat, "INSERT INTO Treatments VALUES (:IDx,:Treatment,:Par,-1,:Val,:Timestamp,0)"},
      {pat,
       "UPDATE Treatments SET Treatment=:TreatmentName WHERE IDx=:PatientIDx AND "
       "Treatment=:OldTreatmentName"},
      {pat, "SELECT DISTINCT Treatment FROM Treatments WHERE IDx=:IDx ORDER BY TimeStamp"},
      {pat,
       "SELECT   b.PatientIDx, b.TreatmentID as Treatment, p.Id as PatientID, p.Name as "
       "PatientName FROM "
       "Barcodes b INNER JOIN IDTable p ON b.PatientIDx = p.Idx WHERE BarcodeID=:BarcodeID"},
      {main,
       "SELECT ID, Val FROM General WHERE Par='TreatmentID' AND ID IN (SELECT DISTINCT ID FROM "
       "General WHERE "
       "Par='PatientIDx' AND Val=:PatientIDx) ORDER BY ID"},
      {main,
       "SELECT substr(Par, 7), Val FROM General WHERE ID=:SlideID AND Par IN "
       "('Embryo1','Embryo16')"},
      {main,
       "SELECT Par, Val FROM General WHERE ID=:SlideID AND Par IN ('Fertilization', "
       "'FertilizationMethod', "
       "'Description3', 'Instrument', 'SlidePosition', 'Embryo3')"},
      {main,
       "SELECT Val FROM Well WHERE ID=:SlideID AND Well=:WellNumber AND Type='Selection' AND "
       "Par='Selection'"},
      {main,
       "SELECT Type, Par, Val, Time FROM Well WHERE ID=:SlideID AND Well=:wellNumber AND "
       "Par=:AnnotationName"},
      {main,
       "SELECT Par, Val, Time FROM General WHERE ID=:SlideID AND Type='Evaluation' AND Par IN "
       "('Model', 'User')"},
      {main, "SELECT Val FROM Well WHERE id=:ID AND Type='Evaluation' AND Well=:WellNumber"},
      {main, "DELETE FROM Well WHERE ID=:SlideID AND Type='Outcome' AND Well=:WellNumber"},
      {main,
       "INSERT INTO Well VALUES (:SlideID, :WellNumber, 'Outcome', :Par, -1, :Val, :Timestamp, 0)"},
      {main, "SELECT Val, Par FROM General WHERE Type='ServerInfo'"},
      {main,
       "SELECT Par, Val, Well, Id FROM WELL WHERE ID IN (SELECT DISTINCT ID FROM WELL WHERE "
       "Par='TransferDate' "
       "AND Val=:DateTime) AND ID IN (SELECT DISTINCT ID FROM General WHERE Par='PatientIDx' AND "
       "Val=:PatientIDx) AND Type='Outcome'"},
      {ongoing,
       "SELECT Instrument, max(CASE WHEN Par='Type' THEN Val END) as 'Type', max(CASE WHEN "
       "Par='Version' "
       "THEN Val END) as 'Version' FROM Instrument WHERE Par IN ('Type', 'Version') GROUP BY "
       "Instrument"},
      {ongoing, "SELECT ID as 'SlideID' FROM Ongoing WHERE Par='Active'"},
      {slide.FileName,
       "SELECT Run, Time, Image FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND "
       "Focal=:Focal AND Time BETWEEN :T1 AND :T2 ORDER BY ABS(time - :Time) ASC LIMIT 1"},
      {slide.FileName,
       "SELECT Time, Image FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND Focal=:Focal "
       "AND "
       "Run=:Run"},
      {slide.FileName, "SELECT Run, Time FROM Images WHERE Well=:Well AND Focal=0 ORDER BY Run"},
      {slide.FileName,
       "SELECT Run, Time, Image, Focal FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND "
       "Focal=IFNULL(:Focal, Focal)"},
      {slide.FileName,
       "SELECT Focal FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well AND Time=(SELECT "
       "MAX(Time) "
       "FROM Images INDEXED BY Idx_Images2 WHERE Well=:Well) ORDER BY Focal"},
      {d.ScoreFileName, "SELECT * FROM Scores WHERE SlideID=:SlideID AND WellNumber=:WellNumber"},
  };
  for (const TCase& c : cases) {
    TFile file(c.File);
    ASSERT_TRUE(file.Open()) << c.File;
    // Comparing with empty text makes a failure print SQLite's own message, such as the name of
    // the missing column.
    EXPECT_EQ(file.PrepareError(c.SQL), "") << c.File << "\n" << c.SQL;
  }
  // The server adds this table itself; an installation does not have it yet.
  TFile pats(pat);
  // This also shows that PrepareError does report a missing table, which the loop above relies on.
  EXPECT_NE(pats.PrepareError("SELECT TreatmentName FROM TreatmentID"), "");
}

// Rows read or inserted by position depend on the order of the columns, which preparing a
// statement cannot check: two swapped columns would still prepare.
TEST(GeneratorFiles, ColumnOrdersOfRowsReadByPosition) {
  TTempDir dir;
  const TSampleInstallation d = Generate(SmallOptions(dir.File("data")));
  struct TCase {
    std::string File, Table;
    std::vector<std::string> Columns;  // "" where only the position matters
  };
  const std::string main = d.DataFolder + "MainDB.fdb", pat = d.DataFolder + "PatientsDB.fdb";
  // The blanks keep the later names at their positions. In Well they stand at 4 and 7, counted
  // from 0, where the INSERT of the test above puts -1 and 0.
  const TCase cases[] = {
      {pat, "Users", {"UserName", "UserPassword", "UserType"}},
      {pat, "IDTable", {"IDx", "ID", "Name", "", ""}},
      {pat, "Patients", {"IDx", "Par", "Val", "", ""}},
      {pat, "Treatments", {"IDx", "Treatment", "Par", "", "Val", "TimeStamp", ""}},
      {pat, "Barcodes", {"BarcodeID", "PatientIDx", "TreatmentID"}},
      {main, "Well", {"ID", "Well", "Type", "Par", "", "Val", "Time", ""}},
      {d.ScoreFileName, "Scores", {"SlideID", "WellNumber", "", "", "", ""}},
  };
  for (const TCase& c : cases) {
    TFile file(c.File);
    // table_info gives one row per column in table order, with the name in its field 1. A table
    // that does not exist gives no rows and so fails the size checks below.
    const auto names = file.Column("PRAGMA table_info(" + c.Table + ")", 1);
    if (c.Table == "Users") {
      // Users may have further columns after these three, while the other tables must match
      // exactly. Both size checks have to stop the test, since names[i] below would otherwise read
      // past the end.
      ASSERT_GE(names.size(), 3u);
    } else {
      ASSERT_EQ(names.size(), c.Columns.size()) << c.Table;
    }
    for (std::size_t i = 0; i < c.Columns.size(); ++i) {
      if (!c.Columns[i].empty()) {
        EXPECT_EQ(names[i], c.Columns[i]) << c.Table << " column " << i;
      }
    }
  }
}

// Guards the test data rather than the generator's correctness: if one of these special rows
// disappeared, tests running on the files could pass without ever meeting that case.
TEST(GeneratorFiles, RowsTheQueriesMustHandleSpeciallyArePresent) {
  TTempDir dir;
  const TSampleInstallation d = Generate(SmallOptions(dir.File("data")));
  struct TCase {
    std::string File, Count, What;
  };
  const std::string main = d.DataFolder + "MainDB.fdb", pat = d.DataFolder + "PatientsDB.fdb";
  // Each query counts rows of one kind. A type written 'Annotate' counts as mixed case, 'ANNOTATE'
  // does not. A drawing needs at least two semicolons. The transfer date patterns take a text such
  // as '41877' but not '41877.5', because the second one rules out a point, a comma or an e. The
  // score time stamps must occur both as text with a comma and as real numbers, which typeof tells
  // apart.
  const TCase cases[] = {
      {main, "SELECT count(*) FROM Well WHERE Par='AnnotationUserName'",
       "user name rows among the annotations"},
      {main, "SELECT count(*) FROM Well WHERE Type='Estimate'",
       "annotation rows of a type to skip"},
      {main, "SELECT count(*) FROM Well WHERE Type<>UPPER(Type) AND UPPER(Type)='ANNOTATE'",
       "mixed-case types"},
      {main, "SELECT count(*) FROM Well WHERE Type='Draw' AND Val LIKE '%;%;%'",
       "drawings with ';'"},
      {main, "SELECT count(*) FROM Well WHERE Type='Selection' AND Val='6'", "frozen discard fate"},
      {main, "SELECT count(*) FROM Well WHERE Type='Outcome' AND Val='Unknown'",
       "unknown outcome counts"},
      {main, "SELECT count(*) FROM General WHERE Par LIKE 'Embryo%' AND Val=''",
       "wells not in use"},
      {main,
       "SELECT count(*) FROM Well WHERE Par='TransferDate' AND Val GLOB '[0-9]*' AND Val NOT GLOB "
       "'*[.,e]*'",
       "transfer dates as whole-day number texts"},
      {d.ScoreFileName,
       "SELECT count(*) FROM Scores WHERE typeof(Timestamp)='text' AND Timestamp LIKE '%,%'",
       "score time stamps with a decimal comma"},
      {d.ScoreFileName, "SELECT count(*) FROM Scores WHERE typeof(Timestamp)='real'",
       "numeric score time stamps"},
      {pat, "SELECT count(*) FROM IDTable WHERE Name<>trim(Name)", "names with surrounding blanks"},
      {pat,
       "SELECT count(*) FROM IDTable WHERE IDx NOT IN (SELECT IDx FROM Patients WHERE "
       "Par='DateOfBirth')",
       "a patient without date of birth"},
      {pat, "SELECT count(*) FROM Users WHERE UserType<>4", "users who are not web users"},
  };
  for (const TCase& c : cases) {
    TFile file(c.File);
    const auto count = file.Column(c.Count);
    // A count always gives exactly one row, so any other size means the statement did not prepare.
    // Stopping here also keeps count[0] from reading an empty list.
    ASSERT_EQ(count.size(), 1u) << c.Count;
    EXPECT_GT(std::stoi(count[0]), 0) << c.What;
  }
}

// ---- Pictures ----

TEST(GeneratorFiles, PicturesAreJPEGsOfTheAskedSizeDifferentPerRunAndFocalPlane) {
  TTempDir dir;
  TSampleOptions o = SmallOptions(dir.File("data"));
  // These two numbers must agree with the pixel buffer and the sizes written out further down.
  o.PictureWidth = 96;
  o.PictureHeight = 72;
  const TSampleInstallation d = Generate(o);
  const TSampleSlide& slide = FirstSlideWithEmbryos(d);
  TFile file(slide.FileName);
  // Uses a statement of its own because Column reads text and would cut a picture at its first
  // zero byte.
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(file.DB(), "SELECT Well, Focal, Run, Image FROM Images", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  tjhandle decoder = tjInitDecompress();
  // The bytes and the keys are collected in sets, so duplicates show up as a set smaller than the
  // number of rows.
  std::set<std::string> pictures;
  std::set<std::tuple<int, int, int>> keys;
  // Grey pixels take one byte each, so 96 x 72 = 6912 bytes hold a whole picture. The pitch of 0
  // passed to the decoder means rows without padding, which is what this size assumes.
  std::vector<unsigned char> pixels(96 * 72);
  int rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    keys.emplace(sqlite3_column_int(stmt, 0), sqlite3_column_int(stmt, 1),
                 sqlite3_column_int(stmt, 2));
    // The blob pointer is valid only until the next step. The size is asked for after the blob,
    // the order SQLite advises, so that it belongs to the value just fetched.
    const auto* jpeg = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 3));
    const auto size = static_cast<unsigned long>(sqlite3_column_bytes(stmt, 3));
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    // The size has to be checked in the header, because the decoder may scale a larger picture
    // down to fit the size it is given. Decoding afterwards shows that the picture data is usable
    // and not just the header.
    ASSERT_EQ(tjDecompressHeader3(decoder, jpeg, size, &width, &height, &subsampling, &colourspace),
              0);
    EXPECT_EQ(width, 96);
    EXPECT_EQ(height, 72);
    ASSERT_EQ(tjDecompress2(decoder, jpeg, size, pixels.data(), 96, 0, 72, TJPF_GRAY, 0), 0)
        << tjGetErrorStr2(decoder);
    // The length is given explicitly because JPEG data contains zero bytes.
    pictures.insert(std::string(reinterpret_cast<const char*>(jpeg), size));
  }
  sqlite3_finalize(stmt);
  tjDestroy(decoder);
  // Only wells with an embryo have pictures. For example, 2 embryos, 3 runs and 2 focal planes
  // make 12. The row count alone would miss one picture absent and another stored twice; the set
  // of keys would then hold 11.
  const int expected = static_cast<int>(slide.Embryos.size()) * o.Runs * o.FocalPlanes;
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(static_cast<int>(keys.size()), expected) << "one picture per well, run and focal plane";
  EXPECT_EQ(static_cast<int>(pictures.size()), expected) << "no two pictures alike";
}

// ---- Determinism and options ----

TEST(GeneratorFiles, SameSeedSameBytesOtherSeedOtherData) {
  TTempDir dir;
  // The data and alternative folders lie under one parent for each run, so a single FilesBelow
  // call covers both. Runs a and b differ only in their folders, so equal bytes also mean that no
  // absolute path gets into the files.
  TSampleOptions o = SmallOptions(dir.File("a/data"));
  o.AltSlideFolder = dir.File("a/alt");
  const TSampleInstallation a = Generate(o);
  o.OutputFolder = dir.File("b/data");
  o.AltSlideFolder = dir.File("b/alt");
  const TSampleInstallation b = Generate(o);
  o.OutputFolder = dir.File("c/data");
  o.AltSlideFolder = dir.File("c/alt");
  // Only the seed sets this run apart, which works as long as SmallOptions uses a seed other than
  // 2.
  o.Seed = 2;
  const TSampleInstallation c = Generate(o);

  const auto filesA = FilesBelow(dir.File("a")), filesB = FilesBelow(dir.File("b")),
             filesC = FilesBelow(dir.File("c"));
  // Two empty maps would be equal as well, so this makes sure there is something to compare.
  EXPECT_GT(filesA.size(), 10u);
  // Written as EXPECT_TRUE of a comparison so that a failure does not print the bytes of whole
  // databases.
  EXPECT_TRUE(filesA == filesB) << "the same options must give the same bytes";
  EXPECT_EQ(a.Patients.front().PatientIDx, b.Patients.front().PatientIDx);
  EXPECT_NE(a.Patients.front().PatientIDx, c.Patients.front().PatientIDx);
  EXPECT_NE(filesA.at("data/MainDB.fdb"), filesC.at("data/MainDB.fdb"));
}

// The client's samples are added beside the generated records: those keep their bytes, and the
// samples themselves come out the same on every run.
TEST(GeneratorFiles, ClientSamplesOnlyAddAndAreDeterministic) {
  TTempDir dir;
  TSampleOptions o = SmallOptions(dir.File("plain/data"));
  const TSampleInstallation plain = Generate(o);
  o.ClientSamples = true;
  o.OutputFolder = dir.File("a/data");
  const TSampleInstallation a = Generate(o);
  o.OutputFolder = dir.File("b/data");
  // Only the files of this run matter, so its result is dropped.
  Generate(o);

  const auto filesPlain = FilesBelow(dir.File("plain")), filesA = FilesBelow(dir.File("a")),
             filesB = FilesBelow(dir.File("b"));
  EXPECT_TRUE(filesA == filesB) << "the same options must give the same bytes";
  for (const auto& [name, bytes] : filesPlain) {
    // The databases are left out because the samples add rows to them, such as the patient in
    // IDTable. Slide files belong to one slide each and must not change.
    if (!name.ends_with(".pdb")) continue;
    ASSERT_TRUE(filesA.count(name)) << name;
    EXPECT_TRUE(filesA.at(name) == bytes) << name << " changed";
  }
  // The samples bring two patients, placed after the generated ones. The loop can therefore
  // compare equal indexes, and the index plain.Patients.size() below is the first sample patient.
  ASSERT_EQ(a.Patients.size(), plain.Patients.size() + 2);
  for (std::size_t i = 0; i < plain.Patients.size(); ++i) {
    EXPECT_EQ(a.Patients[i].PatientIDx, plain.Patients[i].PatientIDx);
    EXPECT_EQ(a.Patients[i].Treatments.size(), plain.Patients[i].Treatments.size());
  }
  const TSampleSlide& sample = a.Patients[plain.Patients.size()].Treatments.front().Slides.front();
  EXPECT_TRUE(filesA.count("data/2012/006/D2012.03.04_S0005_I006.pdb"));
  EXPECT_EQ(sample.FileName, a.DataFolder + "2012/006/D2012.03.04_S0005_I006.pdb");
  // The first part is the sample slide with its own runs and focal planes. The second is one more
  // slide with all wells filled and the runs and focal planes of the options: with 4 wells, 3 runs
  // and 2 planes it would add 24. FocalPlanes is a list in a slide but a number in the options.
  EXPECT_EQ(a.PictureCount - plain.PictureCount,
            static_cast<std::int64_t>(sample.Embryos.size()) * sample.Runs *
                    static_cast<std::int64_t>(sample.FocalPlanes.size()) +
                static_cast<std::int64_t>(o.WellsPerSlide) * o.Runs * o.FocalPlanes);
  TFile slide(sample.FileName);
  ASSERT_TRUE(slide.Open());
  // This file holds only the sample slide's pictures, so the second part of the sum above does not
  // belong here.
  EXPECT_EQ(slide.Column("SELECT count(*) FROM Images").at(0),
            std::to_string(sample.Embryos.size() * sample.Runs * sample.FocalPlanes.size()));
}

TEST(GeneratorFiles, RefusesBadOptionsAndExistingInstallations) {
  TTempDir dir;
  // A lambda that captures nothing converts to a plain function pointer, so each row can carry its
  // own change to the options.
  struct TCase {
    const char* Name;
    void (*Change)(TSampleOptions&);
  };
  // Every row spoils one thing in options that otherwise work, so the refusal can only come from
  // that. The last row adds a slash to the data folder, so comparing the two folders as plain text
  // would not find them equal.
  const TCase cases[] = {
      {"no password", [](TSampleOptions& o) { o.Password.clear(); }},
      {"no web user", [](TSampleOptions& o) { o.WebUserNames.clear(); }},
      {"web users equal but for case",
       [](TSampleOptions& o) {
         o.WebUserNames = {"emr", "EMR"};
       }},
      {"no patients", [](TSampleOptions& o) { o.Patients = 0; }},
      {"seventeen wells", [](TSampleOptions& o) { o.WellsPerSlide = 17; }},
      {"no focal plane", [](TSampleOptions& o) { o.FocalPlanes = 0; }},
      {"tiny pictures", [](TSampleOptions& o) { o.PictureWidth = 8; }},
      {"zero interval", [](TSampleOptions& o) { o.RunIntervalMinutes = 0; }},
      {"alternative folder is the data folder",
       [](TSampleOptions& o) { o.AltSlideFolder = o.OutputFolder + "/"; }},
  };
  for (const TCase& c : cases) {
    // Each case has a folder named after it, so nothing left by one case can cause the refusal of
    // the next.
    TSampleOptions o = SmallOptions(dir.File(c.Name));
    c.Change(o);
    TSampleInstallation d;
    std::string error;
    EXPECT_FALSE(GenerateInstallation(o, d, error)) << c.Name;
    EXPECT_FALSE(error.empty()) << c.Name;
    EXPECT_FALSE(fs::exists(dir.File(c.Name) + "/MainDB.fdb")) << c.Name;
  }

  TSampleOptions o = SmallOptions(dir.File("data"));
  o.Runs = 1;
  // A single patient lets the last check compare the whole IDTable with one value.
  o.Patients = 1;
  TSampleInstallation d;
  std::string error;
  ASSERT_TRUE(GenerateInstallation(o, d, error)) << error;
  // The same options succeeded a moment ago, so only the files now in the folder can be the reason
  // for the refusal.
  EXPECT_FALSE(GenerateInstallation(o, d, error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  o.Overwrite = true;
  // Another seed gives the patient another IDx. If the first run's row survived the overwriting,
  // the query below would return two values instead of one.
  o.Seed = 5;
  EXPECT_TRUE(GenerateInstallation(o, d, error)) << error;
  TFile patients(d.DataFolder + "PatientsDB.fdb");
  EXPECT_EQ(patients.Column("SELECT IDx FROM IDTable"),
            std::vector<std::string>{d.Patients.front().PatientIDx})
      << "overwriting replaces the files instead of adding to them";
}

TEST(GeneratorFiles, PasswordDigestIsUpperCaseMD5WithNonASCIIAsQuestionMarks) {
  // Expected digests computed independently (md5sum of "abc", "p?ssword" and "a??").
  EXPECT_EQ(PasswordDigest("abc"), "90DAD17FCFF9DC007EECF3757E79146E");
  // C3 A4 is one character in UTF-8, so it becomes a single question mark although it takes two
  // bytes.
  EXPECT_EQ(PasswordDigest("p\xC3\xA4ssword"), "C0A0EB00B29509936B757D91F56BA5FF");
  // A character outside the basic plane is two UTF-16 units, so two question marks.
  EXPECT_EQ(PasswordDigest("a\xF0\x9F\x98\x80"), "DD0E5F25C1D0576DDD3CD26D57E65802");
}

}  // namespace ovix
