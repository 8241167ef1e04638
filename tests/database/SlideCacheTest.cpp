// Finding, caching and idle closing of the per-slide image files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DatabaseTesting.h"
#include "DateTime.h"

namespace ovix {

using namespace dbtest;

namespace {

// The instrument part has four digits here and three in kOther. I0042 must lead to folder 042 and
// I123 to folder 123.
const std::string kSlide = "D2021.03.15_S00417_I0042_P";
const std::string kOther = "D2019.11.02_S0123_I123";

class SlideCacheTest : public TInstallationTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(FAlt1.Path());
    // The lambda reads FNow at each call, so AdvanceMinutes alone moves the database's time and
    // the idle tests need no waiting.
    FDatabase.SetClock([this] { return FNow; });
    ASSERT_EQ(Open(1000, {FAlt1.Path(), FAlt2.Path()}), dbOK);
  }
  // One image in well 1 so that the image queries have something to find.
  void MakeSlide(const std::string& AFolder, const std::string& ASlideID, int ARun = 1) {
    const std::string file = SlideFilePath(AFolder, ASlideID);
    MakeSlideDB(file);
    ExecSQL(file, "INSERT INTO Images VALUES (1, 0, " + std::to_string(ARun) + ", 44197.5, x'FF')");
  }
  // Tells which file answered, by the run number MakeSlide put into it; -1 stands for a failed
  // query. The call is a normal lookup, so it also fills the cache and renews the slide's idle
  // time.
  int RunOf(const std::string& ASlideID) {
    TImageRunList runs;
    if (FDatabase.GetImageRuns(ASlideID, 1, runs) != dbOK) return -1;
    return runs.front().Run;
  }
  // TDateTime counts days, so 30 minutes add 30 / 1440 = 0.0208 to FNow.
  void AdvanceMinutes(double AMinutes) { FNow += AMinutes / 1440.0; }

  TTempDir FAlt1, FAlt2;
  TDateTime FNow = 46000.25;
};

TEST_F(SlideCacheTest, LayoutUsesYearAndThreeDigitInstrumentFolder) {
  MakeSlide(FDir.Path(), kSlide);
  EXPECT_EQ(FDatabase.FindSlideFile(kSlide), FDir.Path().string() + "/2021/042/" + kSlide + ".pdb");
  MakeSlide(FDir.Path(), kOther);
  EXPECT_EQ(FDatabase.FindSlideFile(kOther), FDir.Path().string() + "/2019/123/" + kOther + ".pdb");
}

TEST_F(SlideCacheTest, SearchOrderIsDataFolderThenAlternativesInOrder) {
  // Each case adds a folder that is searched earlier, and its file must win over the later ones:
  // run 3, then 2, then 1.
  struct {
    const char* Label;
    bool InData, InAlt1, InAlt2;
    int ExpectedRun;  // the run number tells the folders' files apart
  } cases[] = {
      {"only second alternative", false, false, true, 3},
      {"both alternatives", false, true, true, 2},
      {"everywhere", true, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // Folders and database are new for each case, since a connection cached by the case before
    // would answer without any search.
    TTempDir data, alt1, alt2;
    MakeInstallation(data.Path());
    if (c.InData) MakeSlide(data.Path(), kSlide, 1);
    if (c.InAlt1) MakeSlide(alt1.Path(), kSlide, 2);
    if (c.InAlt2) MakeSlide(alt2.Path(), kSlide, 3);
    TOvixDatabase database;
    // The second alternative ends in a slash, so the search has to accept folders written either
    // way.
    ASSERT_EQ(database.Initialize(data.Path(), {alt1.Path(), alt2.Path().string() + "/"}, 1000),
              dbOK);
    TImageRunList runs;
    ASSERT_EQ(database.GetImageRuns(kSlide, 1, runs), dbOK);
    EXPECT_EQ(runs.front().Run, c.ExpectedRun);
  }
}

TEST_F(SlideCacheTest, SecondLookupUsesTheCachedConnection) {
  MakeSlide(FAlt2.Path(), kSlide, 7);
  ASSERT_EQ(RunOf(kSlide), 7);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 1u);
  // Gone from the disk, still served from the open connection without a new search.
  std::filesystem::remove_all(FAlt2.Path().string() + "/2021");
  TLogCapture::Clear();
  EXPECT_EQ(RunOf(kSlide), 7);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 1u);
  EXPECT_TRUE(TLogCapture::Lines().empty());
}

TEST_F(SlideCacheTest, MissingSlideFileGivesNoDataForEveryImageQuery) {
  TImageData image;
  TImageList images;
  TImageRunList runs;
  TIntList planes;
  // Braced initializers run in order, and each of the six calls logs one warning. A query added
  // here raises the count expected below.
  const TDBResult results[] = {
      FDatabase.GetImageByTime(kSlide, 1, 44197.5, 30, 0, image),
      FDatabase.GetImageByRun(kSlide, 1, 1, 0, image),
      FDatabase.GetImageRuns(kSlide, 1, runs),
      FDatabase.GetLastImage(kSlide, 1, 0, image),
      FDatabase.GetImages(kSlide, 1, TOvixDatabase::AllFocalPlanes, images),
      FDatabase.GetFocalPlanes(kSlide, 1, planes),
  };
  for (TDBResult result : results) EXPECT_EQ(result, dbNoData);
  // Each request searched again, since nothing was cached.
  EXPECT_EQ(TLogCapture::Count("WARNING : 203 : No slide DB file found for slide ID: " + kSlide),
            6);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 0u);
  EXPECT_EQ(TLogCapture::Count("ERROR"), 0);
}

TEST_F(SlideCacheTest, IDsDifferingInCaseAreDifferentEntries) {
  MakeSlide(FDir.Path(), kSlide);
  std::string lower = kSlide;
  lower[0] = 'd';
  // This lookup has to come first: it fills the cache, and a cache that ignored case would then
  // hand the same connection to the lower-case ID.
  EXPECT_NE(FDatabase.GetSlideDB(kSlide), nullptr);
  EXPECT_EQ(FDatabase.GetSlideDB(lower), nullptr);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 1u);
}

TEST_F(SlideCacheTest, IDsThatAreNoSlideIDNeverBecomePaths) {
  // A file the traversal would reach if the text were used as a path.
  ExecSQL(FDir.File("x.pdb"), "CREATE TABLE Images (Well, Focal, Run, Time, Image);");
  for (const std::string id : {"../x", "/x", "x", ""}) {
    EXPECT_EQ(FDatabase.FindSlideFile(id), "") << id;
    EXPECT_EQ(FDatabase.GetSlideDB(id), nullptr) << id;
  }
}

TEST_F(SlideCacheTest, FileThatCannotBeOpenedIsNotCachedAndRetried) {
  const std::string file = SlideFilePath(FDir.Path(), kSlide);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the lookup. SQLite reads the file only on first use, which is why the failure shows up
  // when WAL mode is set.
  std::ofstream(file) << "not a database, and long enough to have a header of sorts";
  EXPECT_EQ(FDatabase.GetSlideDB(kSlide), nullptr);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 0u);
  EXPECT_TRUE(TLogCapture::Contains("Could not set WAL mode for " + file));
  std::filesystem::remove(file);
  MakeSlide(FDir.Path(), kSlide, 5);
  EXPECT_EQ(RunOf(kSlide), 5);
}

TEST_F(SlideCacheTest, IdleClosingIsStrictlyLongerThanTheIdleTime) {
  MakeSlide(FDir.Path(), kSlide);
  MakeSlide(FDir.Path(), kOther);
  // Each lookup stamps its slide: kSlide at minute 0, kOther at minute 10. At minute 30 kSlide is
  // idle for exactly the limit and stays; at 30.5 it goes, while kOther has reached only 20.5.
  ASSERT_NE(FDatabase.GetSlideDB(kSlide), nullptr);
  AdvanceMinutes(10);
  ASSERT_NE(FDatabase.GetSlideDB(kOther), nullptr);
  AdvanceMinutes(20);  // kSlide idle 30, kOther 20
  FDatabase.CloseIdleSlideDatabases(30);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 2u);
  AdvanceMinutes(0.5);  // kSlide idle 30.5
  FDatabase.CloseIdleSlideDatabases(30);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 1u);
  // The survivor is kOther; a lookup renews its time, so it stays past its original 30 minutes.
  ASSERT_EQ(RunOf(kOther), 1);
  AdvanceMinutes(25);
  FDatabase.CloseIdleSlideDatabases(30);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 1u);
  // 25 + 6 = 31 minutes since the renewing lookup, so now kOther is over the limit too.
  AdvanceMinutes(6);
  FDatabase.CloseIdleSlideDatabases(30);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 0u);
  // A closed slide is found and opened again on its next request.
  EXPECT_EQ(RunOf(kSlide), 1);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 1u);
}

TEST_F(SlideCacheTest, FileStillReadIsClosedAtALaterTick) {
  MakeSlide(FDir.Path(), kSlide);
  std::shared_ptr<TDatabaseFile> inUse = FDatabase.GetSlideDB(kSlide);  // as a query holds it
  ASSERT_NE(inUse, nullptr);
  AdvanceMinutes(31);
  FDatabase.CloseIdleSlideDatabases(30);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 1u);
  // This lookup also renews the idle time, so the file needs another 31 minutes after the reset
  // before it can be closed.
  EXPECT_EQ(FDatabase.GetSlideDB(kSlide), inUse);  // still the same open file
  inUse.reset();
  AdvanceMinutes(31);
  FDatabase.CloseIdleSlideDatabases(30);
  EXPECT_EQ(FDatabase.CachedSlideCount(), 0u);
}

}  // namespace

}  // namespace ovix
