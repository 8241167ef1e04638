// The five image routes through the data manager's ProcessRequest, against a generated
// installation with a configuration, general log and audit folder of its own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <sqlite3.h>
#include <zip.h>

#include "ImageOverlay.h"
#include "ImageRequests.h"
#include "JpegTesting.h"
#include "SampleInstallation.h"
#include "TestDataManager.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

using TBytes = std::vector<std::uint8_t>;

// Turns a response body, which arrives as a string, into bytes, so that it can be compared
// directly with a blob read from a slide file.
TBytes Bytes(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }

// Direct access to a slide file or the main file, beside the server's own connections.
class TFile {
 public:
  // Without SQLITE_OPEN_CREATE a wrong path is an error here, not a new empty database that would
  // fail later with "no such table".
  explicit TFile(const std::string& APath) {
    if (sqlite3_open_v2(APath.c_str(), &FDB, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + APath);
    // The data manager may hold a lock on the same file, so a statement waits up to 5000 ms for it
    // before it fails as busy.
    sqlite3_busy_timeout(FDB, 5000);
  }
  ~TFile() { sqlite3_close(FDB); }

  // Runs one or several statements that return no rows of interest. A failure becomes an exception
  // naming the SQL, which googletest reports as a failure of the running test.
  void Exec(const std::string& ASQL) {
    char* error = nullptr;
    if (sqlite3_exec(FDB, ASQL.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message belongs to SQLite and is copied before it is freed. The pointer can still be
      // null after an error, hence the "?".
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text + " in " + ASQL);
    }
  }

  // Returns the stored bytes of one picture. A row that does not exist and a row with an empty
  // blob both give an empty vector, so a caller that needs a real picture has to check for that
  // first.
  TBytes Picture(int AWell, int AFocal, int ARun) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(FDB, "SELECT Image FROM Images WHERE Well=? AND Focal=? AND Run=?", -1, &st,
                       nullptr);
    sqlite3_bind_int(st, 1, AWell);
    sqlite3_bind_int(st, 2, AFocal);
    sqlite3_bind_int(st, 3, ARun);
    TBytes bytes;
    if (sqlite3_step(st) == SQLITE_ROW) {
      // The blob pointer is fetched before the byte count, the order SQLite recommends, because
      // asking for the count first could convert the value. For an empty blob the pointer is null
      // and the count 0, which assigns an empty range.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
      bytes.assign(data, data + sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    return bytes;
  }

  // A copy of a stored row under another run and time, so tests can place pictures at chosen
  // hours after fertilization.
  void AddRun(int AWell, int AFocal, int AFromRun, int ANewRun, double ATime) {
    // If the source row does not exist, the SELECT yields nothing and the INSERT adds no row
    // without an error, so the arguments must name a stored picture. The filled-in statement stays
    // well below 256 characters.
    char sql[256];
    // %.17g writes enough digits for the double to be read back as the same value; a shorter
    // format would shift the time.
    std::snprintf(
        sql, sizeof sql,
        "INSERT INTO Images (Well, Focal, Run, Time, Image) SELECT Well, Focal, %d, %.17g, "
        "Image FROM Images WHERE Well=%d AND Focal=%d AND Run=%d",
        ANewRun, ATime, AWell, AFocal, AFromRun);
    Exec(sql);
  }

 private:
  // Owned by this object: opened in the constructor and closed in the destructor.
  sqlite3* FDB = nullptr;
};

// The parts of a response that these tests compare. Reason is the text beside the status number,
// where the refusals carry their message.
struct TAnswer {
  int Status;
  std::string Reason;
  std::string ContentType;
  std::string Body;
};

}  // namespace

// SetUp only generates the files. A test that needs damaged or additional rows changes them next,
// then calls Start, and after that sends its requests; the expected values come from FInstallation
// and from the slide files themselves.
class TImageRequestTest : public TDataManagerTest {
 protected:
  // The log path is relative to the test folder; MissingFontIsLogged reads the same file as
  // FFolder / "logs" / "general.log".
  TImageRequestTest() : TDataManagerTest(fs::path("logs") / "general.log") {}

  void SetUp() override {
    TDataManagerTest::SetUp();

    // The expected values in the tests follow from these numbers. Two slides leave one whose
    // fertilization time can be removed, and two wells leave well 3 without an embryo. Six runs
    // make run 7 the first missing one, and three focal planes give the steps -1, 0 and 1, so that
    // steps 2 and -2 lie outside.
    ovix::sample::TSampleOptions options;
    options.OutputFolder = (FFolder / "data").string();
    options.Patients = 1;
    options.TreatmentsPerPatient = 1;
    options.SlidesPerTreatment = 2;
    options.WellsPerSlide = 2;
    options.Runs = 6;
    options.FocalPlanes = 3;
    options.PictureWidth = 320;
    options.PictureHeight = 240;
    options.Password = "image-test";
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-made
    // installation.
    ASSERT_TRUE(ovix::sample::GenerateInstallation(options, FInstallation, error)) << error;
    // The tests write the planes as the literals -15, 0 and 15, so a generator that chose others
    // should fail here and not in every comparison.
    ASSERT_EQ(FInstallation.FocalPlanes, (std::vector<int>{-15, 0, 15}));
  }

  // Opens the database set and makes the data manager; call after any changes to the files.
  void Start() { StartDataManager(FInstallation.DataFolder, 1000, 3); }

  // Sends a GET without a body through the fixture's Process and keeps the four parts the tests
  // look at. Start must have been called before.
  TAnswer Send(const std::string& APath, const TParamList& AParams) {
    THTTPRequestInfo request;
    request.Method = "GET";
    request.Document = APath;
    request.Params = AParams;
    const THTTPResponseInfo response = Process(request, false);
    return {response.ResponseNo, response.ResponseText, response.ContentType, response.ContentBody};
  }

  // AIndex is 0 or 1, since SetUp makes two slides for the one treatment; the index is not
  // checked.
  const ovix::sample::TSampleSlide& Slide(int AIndex) const {
    return FInstallation.Patients[0].Treatments[0].Slides[static_cast<size_t>(AIndex)];
  }
  // Well 1 of the first slide.
  std::string Embryo() const { return Slide(0).Embryos[0].EmbryoID; }
  // The object is built directly in the caller's variable, with no copy made. That matters because
  // two copies would close the same handle twice.
  TFile SlideFile(int AIndex = 0) const { return TFile(Slide(AIndex).FileName); }
  // Reads well 1 of the first slide, the well that Embryo() names, through a new connection for
  // each call.
  TBytes Stored(int AFocal, int ARun) { return SlideFile().Picture(1, AFocal, ARun); }
  // Hours after fertilization of a run of the first slide, as a request would give them.
  std::string HoursOfRun(int ARun) const {
    // Times are kept in days, so the difference is multiplied by 24. Run 3 gives "1.1667"; the
    // four decimals are off by at most 0.00005 h, about 0.2 s, far inside a window of minutes.
    char text[32];
    std::snprintf(text, sizeof text, "%.4f",
                  (Slide(0).ImageTime(ARun) - Slide(0).FertilizationTime) * 24);
    return text;
  }

  // Filled by SetUp. It describes the generated files: their paths, slide and embryo identifiers
  // and times.
  ovix::sample::TSampleInstallation FInstallation;
};

// Without the overlay the stored bytes go out unchanged; which picture is chosen follows the
// run, the time, the focal step and the window.
TEST_F(TImageRequestTest, PictureByRunOrTimeIsTheStoredOne) {
  // No file is changed before the start, so the stored pictures are those of the generator.
  Start();
  struct TCase {
    TParamList Params;
    int Focal;
    int Run;
  };
  const std::string id = Embryo();
  // Runs lie 20 minutes apart from 0.5 h on. For the time of run 3, 1.1667 h, the 30-minute window
  // also reaches runs 2 and 4, so the nearest picture has to win. For 0.1 h it ends at 0.6 h,
  // before run 2 at 0.83 h, which leaves run 1. Parameter names match in any case, and a focal
  // plane that is no integer means the central one.
  const std::vector<TCase> cases = {
      {{{"embryoID", id}, {"imageRun", "3"}}, 0, 3},
      {{{"EMBRYOID", id}, {"IMAGERUN", "3"}}, 0, 3},
      {{{"embryoID", id}, {"imageTime", HoursOfRun(3)}}, 0, 3},
      {{{"embryoID", id}, {"imageTime", HoursOfRun(5)}, {"maxDiff", "5"}}, 0, 5},
      // The run decides when both are given, and a bad time beside it is not looked at.
      {{{"embryoID", id}, {"imageRun", "2"}, {"imageTime", HoursOfRun(5)}}, 0, 2},
      {{{"embryoID", id}, {"imageRun", "2"}, {"imageTime", "abc"}}, 0, 2},
      // 0.1 h and 0.11 h lie within the default 30 minutes of the first run at 0.5 h.
      {{{"embryoID", id}, {"imageTime", "0.1"}}, 0, 1},
      {{{"embryoID", id}, {"imageTime", "0.11"}}, 0, 1},
      // A window of 0 minutes finds the picture taken exactly then.
      {{{"embryoID", id}, {"imageTime", "0.5"}, {"maxDiff", "0"}}, 0, 1},
      // No integer: the configured 30 minutes.
      {{{"embryoID", id}, {"imageTime", "0.1"}, {"maxDiff", "x"}}, 0, 1},
      {{{"embryoID", id}, {"imageRun", "4"}, {"focalPlane", "1"}}, 15, 4},
      {{{"embryoID", id}, {"imageRun", "4"}, {"focalPlane", "-1"}}, -15, 4},
      {{{"embryoID", id}, {"imageRun", "4"}, {"focalPlane", "up"}}, 0, 4},
      {{{"embryoID", id}, {"imageTime", HoursOfRun(6)}, {"focalPlane", "1"}}, 15, 6},
      // Only exactly "true" asks for the overlay.
      {{{"embryoID", id}, {"imageRun", "3"}, {"imageOverlay", "True"}}, 0, 3},
      {{{"embryoID", id}, {"imageRun", "3"}, {"imageOverlay", "1"}}, 0, 3},
  };
  for (const TCase& c : cases) {
    std::string trace;
    for (const TParam& p : c.Params) trace += p.Name + "=" + p.Value + " ";
    SCOPED_TRACE(trace);
    const TAnswer answer = Send("/GET/IMAGE", c.Params);
    ASSERT_EQ(answer.Status, 200) << answer.Reason;
    EXPECT_EQ(answer.ContentType, "image/jpeg");
    // The expected picture is read from the file for each case. The check that it is not empty
    // keeps two empty values from passing as equal.
    const TBytes stored = Stored(c.Focal, c.Run);
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(Bytes(answer.Body) == stored);
  }

  // The route name matches in lower case too. Run 6 is the highest of the six, and without a focal
  // plane the central one answers.
  const TAnswer last = Send("/get/lastimage", {{"embryoID", id}});
  ASSERT_EQ(last.Status, 200) << last.Reason;
  EXPECT_TRUE(Bytes(last.Body) == Stored(0, 6));
  const TAnswer lastAbove = Send("/GET/LASTIMAGE", {{"embryoID", id}, {"focalPlane", "1"}});
  EXPECT_TRUE(Bytes(lastAbove.Body) == Stored(15, 6));
}

// Every refusal in the order of the checks, with its status and reason phrase.
TEST_F(TImageRequestTest, RefusalsCarryTheirTexts) {
  Start();
  const std::string id = Embryo();
  struct TCase {
    std::string Route;
    TParamList Params;
    int Status;
    std::string Reason;
  };
  // Expected when a request has fewer than two parameters. With an embryo and a maxDiff the number
  // is sufficient, and the shorter text asks for the time or the run.
  const std::string long400 =
      "Missing parameter: Expected ('EmbryoID', 'ImageRun' _or_ 'ImageTime', ['MaxDiff'], "
      "['FocalPlane'], ['ImageOverlay'])";
  // Several cases sit at a limit. 0.09 h is just below the 0.1 h that the test above accepts, 1e39
  // is beyond the range of a float, and the focal steps 2147483647 and -2147483648 are the ends of
  // a 32-bit integer, so adding to them would overflow. With a window of 0 minutes 0.6 h misses
  // run 1 at 0.5 h, and 100 h lies far past the last picture at 2.17 h.
  const std::vector<TCase> cases = {
      {"/GET/IMAGE", {}, 400, long400},
      {"/GET/IMAGE", {{"embryoID", id}}, 400, long400},
      {"/GET/IMAGE",
       {{"embryoID", id}, {"maxDiff", "10"}},
       400,
       "Missing parameter: ImageTime or ImageRun"},
      {"/GET/IMAGE",
       {{"embryoID", "nonsense"}, {"imageRun", "1"}},
       400,
       "EmbryoID is invalid: nonsense"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageRun", "0"}}, 400, "Invalid ImageRun: 0"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageRun", "-3"}}, 400, "Invalid ImageRun: -3"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageRun", "abc"}}, 400, "Invalid ImageRun: abc"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageTime", "0.09"}}, 400, "Invalid ImageTime: 0.09"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageTime", "0"}}, 400, "Invalid ImageTime: 0"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageTime", "-5"}}, 400, "Invalid ImageTime: -5"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageTime", "abc"}}, 400, "Invalid ImageTime: abc"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageTime", "45,5"}}, 400, "Invalid ImageTime: 45,5"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageTime", "1e39"}}, 400, "Invalid ImageTime: 1e39"},
      // The focal plane is resolved before the run is looked at.
      {"/GET/IMAGE",
       {{"embryoID", id}, {"imageRun", "0"}, {"focalPlane", "2"}},
       204,
       "No image found at focal plane 2 for EmbryoID: " + id},
      {"/GET/IMAGE",
       {{"embryoID", id}, {"imageRun", "1"}, {"focalPlane", "-2"}},
       204,
       "No image found at focal plane -2 for EmbryoID: " + id},
      {"/GET/IMAGE",
       {{"embryoID", id}, {"imageRun", "1"}, {"focalPlane", "2147483647"}},
       204,
       "No image found at focal plane 2147483647 for EmbryoID: " + id},
      {"/GET/IMAGE",
       {{"embryoID", id}, {"imageRun", "1"}, {"focalPlane", "-2147483648"}},
       204,
       "No image found at focal plane -2147483648 for EmbryoID: " + id},
      {"/GET/IMAGE",
       {{"embryoID", id}, {"imageRun", "7"}},
       204,
       "No image found at run 7 for EmbryoID: " + id},
      {"/GET/IMAGE",
       {{"embryoID", id}, {"imageTime", "0.6"}, {"maxDiff", "0"}},
       204,
       "No image found at 0.6h for EmbryoID: " + id},
      {"/GET/IMAGE",
       {{"embryoID", id}, {"imageTime", "0.5"}, {"maxDiff", "-1"}},
       204,
       "No image found at 0.5h for EmbryoID: " + id},
      {"/GET/IMAGE",
       {{"embryoID", id}, {"imageTime", "100"}},
       204,
       "No image found at 100h for EmbryoID: " + id},
      {"/GET/IMAGETIME",
       {{"embryoID", id}},
       400,
       "Missing parameter: Expected ('EmbryoID', 'ImageTime', ['MaxDiff'])"},
      {"/GET/IMAGETIME", {{"embryoID", id}, {"imageTime", "abc"}}, 400, "Invalid ImageTime: abc"},
      {"/GET/LASTIMAGE",
       {},
       400,
       "Missing parameter: Expected ('EmbryoID', ['FocalPlane'], ['ImageOverlay])"},
      {"/GET/LASTIMAGE", {{"embryoID", ""}}, 400, "EmbryoID is not specified"},
      {"/GET/LASTIMAGE",
       {{"embryoID", id}, {"focalPlane", "2"}},
       204,
       "No image found at focal plane 2 for EmbryoID: " + id},
      {"/GET/ALLIMAGES",
       {},
       400,
       "Missing parameter: Expected ('EmbryoID'), ['FocalPlane], ['ImageOverlay']"},
      {"/GET/ALLIMAGES",
       {{"embryoID", id}, {"focalPlane", "-2"}},
       204,
       "No image found at focal plane -2 for EmbryoID: " + id},
      {"/GET/IMAGERUNS", {}, 400, "Missing parameter: Expected ('EmbryoID')"},
      // Well 3 holds no embryo in this installation.
      {"/GET/IMAGERUNS",
       {{"embryoID", Slide(0).SlideID + "-3"}},
       204,
       "No image runs found for EmbryoID: " + Slide(0).SlideID + "-3"},
      {"/GET/LASTIMAGE",
       {{"embryoID", Slide(0).SlideID + "-3"}},
       204,
       "No last image found for EmbryoID: " + Slide(0).SlideID + "-3"},
      {"/GET/ALLIMAGES",
       {{"embryoID", Slide(0).SlideID + "-3"}},
       204,
       "No images found for EmbryoID: " + Slide(0).SlideID + "-3"},
  };
  for (const TCase& c : cases) {
    std::string trace = c.Route + " ";
    for (const TParam& p : c.Params) trace += p.Name + "=" + p.Value + " ";
    SCOPED_TRACE(trace);
    // The checks below do not stop the test, so one wrong text does not hide the cases after it.
    const TAnswer answer = Send(c.Route, c.Params);
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Reason, c.Reason);
    EXPECT_TRUE(answer.Body.empty());
  }
  // Every attempt wrote its audit entry first, whatever became of it.
  const std::vector<std::string> audit = AuditLines();
  // The five routes share the code 605. The count must equal the number of cases, so a request
  // without an entry and a request with two would both be noticed.
  int images = 0;
  for (const std::string& line : audit)
    if (line.find(" : 605 : Getting ") != std::string::npos) ++images;
  EXPECT_EQ(images, static_cast<int>(cases.size()));
}

// The second slide has no usable fertilization time: every lookup that needs it answers 204, by
// run as well as by time; the routes that do not need it still answer.
TEST_F(TImageRequestTest, MissingFertilizationTime) {
  // The temporary closes its connection at the end of this statement, before Start opens the
  // files. The file name is appended without a separator, so DataFolder has to end in one.
  TFile(FInstallation.DataFolder + "MainDB.fdb")
      .Exec("DELETE FROM General WHERE ID='" + Slide(1).SlideID + "' AND Par='Fertilization'");
  Start();
  const std::string id = Slide(1).Embryos[0].EmbryoID;
  const std::string noFert = "No fertilization time found for EmbryoID: " + id;
  struct TCase {
    std::string Route;
    TParamList Params;
    int Status;
  };
  // The last two routes fail only when the overlay is wanted, because the drawn hours are counted
  // from fertilization. Without it they send stored bytes and need no time. The image, image time
  // and run list routes need it even when the run is given.
  const std::vector<TCase> cases = {
      {"/GET/IMAGE", {{"embryoID", id}, {"imageRun", "1"}}, 204},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageTime", "1"}}, 204},
      {"/GET/IMAGETIME", {{"embryoID", id}, {"imageRun", "1"}}, 204},
      {"/GET/IMAGERUNS", {{"embryoID", id}}, 204},
      {"/GET/LASTIMAGE", {{"embryoID", id}, {"imageOverlay", "true"}}, 204},
      {"/GET/ALLIMAGES", {{"embryoID", id}, {"imageOverlay", "true"}}, 204},
      {"/GET/LASTIMAGE", {{"embryoID", id}}, 200},
      {"/GET/ALLIMAGES", {{"embryoID", id}}, 200},
  };
  for (const TCase& c : cases) {
    // The second parameter tells apart the cases that share a route; the size check covers those
    // with the embryo alone.
    SCOPED_TRACE(c.Route + " " + (c.Params.size() > 1 ? c.Params[1].Name : ""));
    const TAnswer answer = Send(c.Route, c.Params);
    EXPECT_EQ(answer.Status, c.Status);
    if (c.Status == 204) {
      EXPECT_EQ(answer.Reason, noFert);
      EXPECT_TRUE(answer.Body.empty());
    }
  }
}

// With "imageOverlay"=true the answer is the stored picture with the hours drawn in: exactly
// what the overlay makes of the stored bytes with the text of that run.
TEST_F(TImageRequestTest, OverlayDrawsTheHoursOfThePicture) {
  Start();
  // The comparison is byte for byte, so it holds only if the test draws with the same font as the
  // data manager.
  const auto font = TOverlayFont::Load(TOverlayFont::DefaultSearchList());
  ASSERT_TRUE(font->IsLoaded());
  // Makes the expected answer by drawing AText into a copy of the stored picture. It uses EXPECT
  // because a fatal assertion cannot be used in a function that returns a value.
  auto expected = [&](int AFocal, int ARun, const char* AText) {
    TBytes jpeg = Stored(AFocal, ARun);
    std::string error;
    EXPECT_TRUE(DrawOverlayOnJPEG(jpeg, AText, *font, error)) << error;
    return jpeg;
  };
  // Run 3 is 0.5 h + 2 x 20 min after fertilization, run 6 2.17 h.
  const TAnswer byRun =
      Send("/GET/IMAGE", {{"embryoID", Embryo()}, {"imageRun", "3"}, {"imageOverlay", "true"}});
  ASSERT_EQ(byRun.Status, 200) << byRun.Reason;
  EXPECT_EQ(byRun.ContentType, "image/jpeg");
  // 0.5 h plus 40 minutes is 1.1667 h, drawn with one decimal as "1.2 h". The next line makes sure
  // that the drawing changed the bytes at all.
  EXPECT_TRUE(Bytes(byRun.Body) == expected(0, 3, "1.2 h"));
  EXPECT_FALSE(Bytes(byRun.Body) == Stored(0, 3));

  const TAnswer last = Send(
      "/GET/LASTIMAGE", {{"embryoID", Embryo()}, {"focalPlane", "-1"}, {"imageOverlay", "true"}});
  ASSERT_EQ(last.Status, 200) << last.Reason;
  // 0.5 h plus 100 minutes is 2.1667 h, hence "2.2 h"; focal step -1 is the plane at -15.
  EXPECT_TRUE(Bytes(last.Body) == expected(-15, 6, "2.2 h"));

  // A new picture of the same size whose lower right corner carries the text.
  TTestPicture before, after;
  ASSERT_TRUE(DecodeTestJPEG(Stored(0, 3), before));
  ASSERT_TRUE(DecodeTestJPEG(Bytes(byRun.Body), after));
  ASSERT_EQ(after.Width, before.Width);
  ASSERT_EQ(after.Height, before.Height);
  // Encoding a JPEG again changes many pixels a little. The limit of 60 leaves these out, so the
  // box encloses the drawn text.
  const TDiffBox text = StrongDifference(before, after, 60);
  ASSERT_FALSE(text.Empty());
  // For the 320 x 240 picture the text should end near column 309 and row 229, within 2 pixels.
  EXPECT_NEAR(text.Right, before.Width - 11, 2);
  EXPECT_NEAR(text.Bottom, before.Height - 11, 2);
  // Away from the text only the small changes of encoding again are allowed, at most 16; more
  // would mean that the overlay touched other parts of the picture.
  EXPECT_LE(MaxDifferenceOutside(before, after, text, 8), 16);
}

namespace {

// One file of a ZIP archive: its full name with the folder, its compression method and its
// unpacked bytes.
struct TEntry {
  std::string Name;
  int Method;
  TBytes Content;
};

// Unpacks an archive held in memory, in the order of its directory. If it cannot be opened, the
// running test is marked as failed and an empty list comes back, so callers need no error handling
// of their own.
std::vector<TEntry> ReadArchive(const std::string& ABytes) {
  std::vector<TEntry> entries;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from ABytes directly, which must therefore
  // outlive the archive; it does, since the archive is closed before the return.
  zip_source_t* source = zip_source_buffer_create(ABytes.data(), ABytes.size(), 0, &error);
  // ZIP_CHECKCONS adds consistency checks, so an archive with contradictory headers is refused and
  // not read leniently.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // A successful open hands the source to the archive, and zip_close releases both. After a
    // failed open it still belongs to this function.
    zip_source_free(source);
    ADD_FAILURE() << zip_error_strerror(&error);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // The size is that of the unpacked data, so the content buffer fits exactly. The name points
    // into the archive and is copied here, before zip_close makes it invalid.
    TEntry entry{st.name, st.comp_method, TBytes(st.size)};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    // An empty entry has nothing to read, and the data pointer of an empty vector may be null.
    if (st.size) zip_fread(file, entry.Content.data(), st.size);
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  zip_error_fini(&error);
  return entries;
}

}  // namespace

TEST_F(TImageRequestTest, AllImagesArchive) {
  Start();
  const std::string slide = Slide(0).SlideID;
  struct TCase {
    TParamList Extra;
    std::vector<int> Focals;
  };
  // A value that is no integer selects all planes here, whereas "/GET/IMAGE" falls back to the
  // central one. "0" is a real choice and gives that plane alone.
  const std::vector<TCase> cases = {
      {{}, {-15, 0, 15}},
      {{{"focalPlane", "none"}}, {-15, 0, 15}},
      {{{"focalPlane", "0"}}, {0}},
      {{{"focalPlane", "1"}}, {15}},
      {{{"focalPlane", "-1"}}, {-15}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Extra.empty() ? "all" : c.Extra[0].Value);
    TParamList params{{"embryoID", Embryo()}};
    params.insert(params.end(), c.Extra.begin(), c.Extra.end());
    const TAnswer answer = Send("/GET/ALLIMAGES", params);
    ASSERT_EQ(answer.Status, 200) << answer.Reason;
    EXPECT_EQ(answer.ContentType, "images/zip");
    const std::vector<TEntry> entries = ReadArchive(answer.Body);
    std::set<std::string> names;
    for (const TEntry& e : entries) {
      names.insert(e.Name);
      EXPECT_EQ(e.Method, ZIP_CM_DEFLATE) << e.Name;
    }
    std::set<std::string> expectedNames;
    // One name for each plane and run, such as "F-15/<slide>_WELL1_RUN1.jpeg": 18 names for all
    // planes, 6 for a single one.
    for (int focal : c.Focals)
      for (int run = 1; run <= 6; ++run)
        expectedNames.insert(std::string("F") + std::to_string(focal) + "/" + slide + "_WELL1_RUN" +
                             std::to_string(run) + ".jpeg");
    EXPECT_EQ(names, expectedNames);
    for (const TEntry& e : entries) {
      // The bytes are compared for one picture of each case, run 2 of the first expected plane;
      // names and compression method are checked for all entries.
      if (e.Name == "F" + std::to_string(c.Focals[0]) + "/" + slide + "_WELL1_RUN2.jpeg") {
        EXPECT_TRUE(e.Content == Stored(c.Focals[0], 2));
      }
    }
  }

  // With the overlay every entry carries its own hours.
  const auto font = TOverlayFont::Load(TOverlayFont::DefaultSearchList());
  const TAnswer overlaid = Send(
      "/GET/ALLIMAGES", {{"embryoID", Embryo()}, {"focalPlane", "0"}, {"imageOverlay", "true"}});
  ASSERT_EQ(overlaid.Status, 200) << overlaid.Reason;
  // Each run adds 20 minutes to 0.5 h: 0.833 is drawn as "0.8 h", 1.167 as "1.2 h" and 1.833 as
  // "1.8 h".
  const std::map<int, const char*> texts = {{1, "0.5 h"}, {2, "0.8 h"}, {3, "1.2 h"},
                                            {4, "1.5 h"}, {5, "1.8 h"}, {6, "2.2 h"}};
  const std::vector<TEntry> entries = ReadArchive(overlaid.Body);
  ASSERT_EQ(entries.size(), 6u);
  for (const TEntry& e : entries) {
    // Takes the run from the entry name: four characters past the last "_RUN", where std::stoi
    // stops at ".jpeg". "..._RUN3.jpeg" gives 3.
    const int run = std::stoi(e.Name.substr(e.Name.rfind("_RUN") + 4));
    TBytes jpeg = Stored(0, run);
    std::string error;
    ASSERT_TRUE(DrawOverlayOnJPEG(jpeg, texts.at(run), *font, error));
    EXPECT_TRUE(e.Content == jpeg) << e.Name;
  }
}

TEST_F(TImageRequestTest, ImageTimeAndImageRuns) {
  {
    // The block ends the connection before Start opens the database set.
    TFile slide = SlideFile();
    const double fert = Slide(0).FertilizationTime;
    // The new runs go to well 2, so the run list of well 1, compared at the end, keeps its six
    // runs. Hours are divided by 24 because the stored times are in days.
    slide.AddRun(2, 0, 1, 900, fert + 123.456 / 24);
    slide.AddRun(2, 0, 1, 901, fert + 5.0 / 24);
    // A run that exists above the central plane only is no run of the central plane's list.
    slide.AddRun(1, 15, 1, 999, fert + 50.0 / 24);
  }
  Start();
  const std::string well2 = Slide(0).Embryos[1].EmbryoID;
  struct TCase {
    TParamList Params;
    std::string Body;
  };
  // 0.8333 h is answered as "0.83 h", but 123.456 h as "123.50 h", so the second decimal carries
  // no information at that size. The last case asks for exactly 5 h with a window of 0 minutes; it
  // must be found although the time was stored as a fraction of a day.
  const std::vector<TCase> cases = {
      {{{"embryoID", Embryo()}, {"imageRun", "2"}}, R"({"ImageTime":"0.83 h"})"},
      {{{"embryoID", Embryo()}, {"imageTime", HoursOfRun(3)}}, R"({"ImageTime":"1.17 h"})"},
      {{{"embryoID", well2}, {"imageRun", "900"}}, R"({"ImageTime":"123.50 h"})"},
      {{{"embryoID", well2}, {"imageRun", "901"}}, R"({"ImageTime":"5.00 h"})"},
      {{{"embryoID", well2}, {"imageTime", "5"}, {"maxDiff", "0"}}, R"({"ImageTime":"5.00 h"})"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    const TAnswer answer = Send("/GET/IMAGETIME", c.Params);
    ASSERT_EQ(answer.Status, 200) << answer.Reason;
    EXPECT_EQ(answer.ContentType, "application/json");
    EXPECT_EQ(answer.Body, c.Body);
  }

  const TAnswer runs = Send("/GET/IMAGERUNS", {{"embryoID", Embryo()}});
  ASSERT_EQ(runs.Status, 200) << runs.Reason;
  // The list gives numbers rounded to one decimal, where "/GET/IMAGETIME" gives text with two. Run
  // 999, stored at plane 15 alone, must be absent.
  EXPECT_EQ(runs.Body,
            R"({"ImageRuns":[{"Run":1,"Time":0.5},{"Run":2,"Time":0.8},{"Run":3,"Time":1.2},)"
            R"({"Run":4,"Time":1.5},{"Run":5,"Time":1.8},{"Run":6,"Time":2.2}]})");
}

// A row without picture bytes and a row whose bytes are no JPEG.
TEST_F(TImageRequestTest, EmptyAndDamagedPictures) {
  {
    TFile slide = SlideFile();
    // x'' is a blob of length 0, not NULL: the row still exists and counts as a found picture.
    slide.Exec("UPDATE Images SET Image=x'' WHERE Well=1 AND Focal=0 AND Run=4");
    slide.Exec("UPDATE Images SET Image=x'0102030405' WHERE Well=1 AND Focal=0 AND Run=5");
  }
  Start();
  const std::string id = Embryo();
  // The empty picture gives the same answer both ways, so the overlay must pass it by without
  // trying to decode it.
  for (const char* overlay : {"false", "true"}) {
    SCOPED_TRACE(overlay);
    const TAnswer empty =
        Send("/GET/IMAGE", {{"embryoID", id}, {"imageRun", "4"}, {"imageOverlay", overlay}});
    EXPECT_EQ(empty.Status, 200);
    EXPECT_EQ(empty.ContentType, "image/jpeg");
    EXPECT_TRUE(empty.Body.empty());
  }
  const TAnswer damaged = Send("/GET/IMAGE", {{"embryoID", id}, {"imageRun", "5"}});
  EXPECT_EQ(damaged.Status, 200);
  // The five bytes contain no zero, so building the string from a literal keeps them all.
  EXPECT_EQ(damaged.Body, std::string("\x01\x02\x03\x04\x05"));

  // The decoder's refusal is the handler's exception: 500 with its message, nothing sent.
  const TAnswer drawn =
      Send("/GET/IMAGE", {{"embryoID", id}, {"imageRun", "5"}, {"imageOverlay", "true"}});
  EXPECT_EQ(drawn.Status, 500);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // next check requires some text after the prefix.
  EXPECT_EQ(drawn.Reason.rfind("Exception: ", 0), 0u) << drawn.Reason;
  EXPECT_GT(drawn.Reason.size(), std::string("Exception: ").size());
  EXPECT_TRUE(drawn.Body.empty());
  // One picture that cannot be decoded fails the whole archive; no shortened one is sent.
  const TAnswer all = Send("/GET/ALLIMAGES", {{"embryoID", id}, {"imageOverlay", "true"}});
  EXPECT_EQ(all.Status, 500);
  EXPECT_EQ(all.Reason.rfind("Exception: ", 0), 0u) << all.Reason;

  // In the archive the empty row is an empty entry, the damaged one its stored bytes.
  const TAnswer zipped = Send("/GET/ALLIMAGES", {{"embryoID", id}, {"focalPlane", "0"}});
  ASSERT_EQ(zipped.Status, 200) << zipped.Reason;
  std::map<std::string, TBytes> content;
  for (const TEntry& e : ReadArchive(zipped.Body)) content[e.Name] = e.Content;
  const std::string prefix = "F0/" + Slide(0).SlideID + "_WELL1_RUN";
  // The name is checked before the map is indexed, because operator[] would add a missing entry
  // with empty content and the next check would pass wrongly.
  ASSERT_EQ(content.count(prefix + "4.jpeg"), 1u);
  EXPECT_TRUE(content[prefix + "4.jpeg"].empty());
  EXPECT_TRUE(content[prefix + "5.jpeg"] == TBytes({1, 2, 3, 4, 5}));
}

// Without the font the server still starts and answers; the general log says what is missing.
// Both font lines carry the life-cycle code 300, so they are info lines.
TEST_F(TImageRequestTest, MissingFontIsLogged) {
  Start();
  // The name lies in the test's own folder, where no such font exists. The result is still an
  // object, one that reports itself as not loaded.
  const auto font = LoadOverlayFont({(FFolder / "no-such-font.ttf").string()});
  EXPECT_FALSE(font->IsLoaded());
  // The package list installs this font.
  const auto found = LoadOverlayFont({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  EXPECT_TRUE(found->IsLoaded());
  std::ifstream log(FFolder / "logs" / "general.log");
  std::string line, missing, loaded;
  while (std::getline(log, line)) {
    // Later matches replace earlier ones, so lines written during Start do not disturb the result:
    // the last line of each kind is compared. A text that never appears leaves its variable empty,
    // and the checks after the loop fail.
    if (line.find("INFO    : 300 : No overlay font found") != std::string::npos) missing = line;
    if (line.find("INFO    : 300 : Image overlay font: ") != std::string::npos) loaded = line;
    EXPECT_EQ(line.find("WARNING : 300"), std::string::npos) << line;
    EXPECT_EQ(line.find("DEBUG   : 300"), std::string::npos) << line;
  }
  EXPECT_NE(missing.find("no-such-font.ttf"), std::string::npos) << missing;
  EXPECT_NE(loaded.find("DejaVuSans.ttf"), std::string::npos) << loaded;
}

}  // namespace ovix
