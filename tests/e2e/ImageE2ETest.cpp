// The image routes over real TLS against a generated installation: what a client receives on
// the wire (status lines, content types, bytes), with the project's client and with curl and
// unzip, which the project did not write.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "E2EFixture.h"
#include "ImageOverlay.h"
#include "SampleInstallation.h"
#include "TestProgram.h"

namespace ovix {

namespace {

using e2e::TAnswer;

std::string StoredPicture(const std::string& ASlideFile, int AWell, int AFocal, int ARun) {
  sqlite3* db = nullptr;
  std::string bytes;
  if (sqlite3_open_v2(ASlideFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT Image FROM Images WHERE Well=? AND Focal=? AND Run=?", -1, &st,
                       nullptr);
    sqlite3_bind_int(st, 1, AWell);
    sqlite3_bind_int(st, 2, AFocal);
    sqlite3_bind_int(st, 3, ARun);
    if (sqlite3_step(st) == SQLITE_ROW)
      bytes.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                   static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return bytes;
}

class TImageE2ETest : public e2e::TE2ETest {
 protected:
  void StartImageServer() {
    e2e::TServerOptions options;
    options.RequestsPerSecond = 1000;
    options.Sample.Patients = 1;
    options.Sample.WellsPerSlide = 1;
    options.Sample.Runs = 3;
    options.Sample.FocalPlanes = 3;
    options.Sample.PictureWidth = 320;
    options.Sample.PictureHeight = 240;
    StartServer(options);
    FToken = Login();
    ASSERT_FALSE(FToken.empty());
  }
  const ovix::sample::TSampleSlide& Slide() const {
    return Installation().Patients[0].Treatments[0].Slides[0];
  }
  std::string Embryo() const { return Slide().Embryos[0].EmbryoID; }
  std::string Stored(int AFocal, int ARun) const {
    return StoredPicture(Slide().FileName, 1, AFocal, ARun);
  }
  std::string Url(const std::string& APathAndQuery) const {
    return "https://127.0.0.1:" + std::to_string(Port()) + APathAndQuery;
  }
  TAnswer Image(const TParamList& AParams) { return Get("/GET/IMAGE", AParams, FToken); }

  std::string FToken;
};

TEST_F(TImageE2ETest, PicturesAsStoredOrWithTheOverlay) {
  StartImageServer();
  // Without the overlay, on one keep-alive connection: the stored bytes, unchanged.
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  for (int run = 1; run <= 3; ++run) {
    const TAnswer answer =
        client.Send("GET",
                    "/GET/IMAGE?" + e2e::EncodeQuery({{"embryoID", Embryo()},
                                                      {"imageRun", std::to_string(run)},
                                                      {"imageOverlay", run == 2 ? "True" : "1"}}),
                    {{"API-token", FToken}});
    ASSERT_EQ(answer.Status, 200) << answer.Reason;
    EXPECT_EQ(answer.Header("Content-Type").rfind("image/jpeg", 0), 0u)
        << answer.Header("Content-Type");
    EXPECT_EQ(answer.Body, Stored(0, run));
  }

  // With "imageOverlay"=true: a new JPEG of the same size, the text in its lower right corner.
  const TAnswer drawn =
      Image({{"embryoID", Embryo()}, {"imageRun", "2"}, {"imageOverlay", "true"}});
  ASSERT_EQ(drawn.Status, 200) << drawn.Reason;
  const std::string stored = Stored(0, 2);
  EXPECT_NE(drawn.Body, stored);
  std::vector<std::uint8_t> expected(stored.begin(), stored.end());
  std::string error;
  ASSERT_TRUE(DrawOverlayOnJPEG(expected, "0.8 h",
                                *TOverlayFont::Load(TOverlayFont::DefaultSearchList()), error));
  EXPECT_TRUE(std::vector<std::uint8_t>(drawn.Body.begin(), drawn.Body.end()) == expected);

  // By time through curl: the picture of run 3 (0.5 h + 40 min), headers as a client sees them.
  if (!HasPosixShell()) return;
  const auto curl =
      e2e::RunCurl({"-i", "-H", "API-token: " + FToken,
                    Url("/GET/IMAGE?embryoID=" + Embryo() + "&imageTime=1.2&focalPlane=1")});
  ASSERT_EQ(curl.ExitCode, 0);
  EXPECT_NE(curl.Output.find("HTTP/1.1 200"), std::string::npos) << curl.Output.substr(0, 200);
  EXPECT_NE(curl.Output.find("Content-Type: image/jpeg"), std::string::npos);
  const std::string picture = Stored(15, 3);
  ASSERT_GE(curl.Output.size(), picture.size());
  EXPECT_EQ(curl.Output.substr(curl.Output.size() - picture.size()), picture);
}

// Refusals arrive as the reason phrase of the status line with an empty body.
TEST_F(TImageE2ETest, RefusalsOnTheWire) {
  StartImageServer();
  struct TCase {
    std::string Route;
    TParamList Params;
    int Status;
    std::string Reason;
  };
  const std::string id = Embryo();
  const std::vector<TCase> cases = {
      {"/GET/IMAGE",
       {{"embryoID", id}, {"maxDiff", "5"}},
       400,
       "Missing parameter: ImageTime or ImageRun"},
      {"/GET/IMAGE", {{"embryoID", id}, {"imageTime", "45,5"}}, 400, "Invalid ImageTime: 45,5"},
      {"/GET/IMAGE",
       {{"embryoID", id}, {"imageRun", "1"}, {"focalPlane", "2147483647"}},
       204,
       "No image found at focal plane 2147483647 for EmbryoID: " + id},
      {"/GET/LASTIMAGE",
       {},
       400,
       "Missing parameter: Expected ('EmbryoID', ['FocalPlane'], ['ImageOverlay])"},
      {"/GET/IMAGERUNS", {}, 400, "Missing parameter: Expected ('EmbryoID')"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Route + " " + e2e::EncodeQuery(c.Params));
    const TAnswer answer = Get(c.Route, c.Params, FToken);
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Reason, c.Reason);
    EXPECT_TRUE(answer.Body.empty());
  }
}

// The archive, saved by curl and read by the standard unzip: one folder per focal value, Deflate.
TEST_F(TImageE2ETest, AllImagesArchiveReadByUnzip) {
  OVIX_SKIP_WITHOUT_POSIX_SHELL();
  StartImageServer();
  struct TCase {
    std::string Query;
    std::vector<int> Focals;
  };
  for (const TCase& c : {TCase{"", {-15, 0, 15}}, TCase{"&focalPlane=0", {0}}}) {
    SCOPED_TRACE(c.Query);
    const std::string file =
        (Folder() / ("Images" + std::to_string(c.Focals.size()) + ".zip")).string();
    const auto curl = e2e::RunCurl({"-o", file, "-w", "%{http_code} %{content_type}", "-H",
                                    "API-token: " + FToken,
                                    Url("/GET/ALLIMAGES?embryoID=" + Embryo() + c.Query)});
    ASSERT_EQ(curl.ExitCode, 0);
    EXPECT_EQ(curl.Output, "200 images/zip");

    int code = 0;
    const std::string test = RunCommand("unzip -tq '" + file + "' 2>&1", code);
    EXPECT_EQ(code, 0) << test;
    const std::string listing = RunCommand("unzip -v '" + file + "'", code);
    ASSERT_EQ(code, 0) << listing;
    std::set<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(".jpeg");
      if (at == std::string::npos) continue;
      EXPECT_NE(line.find("Defl"), std::string::npos) << line;
      names.insert(line.substr(line.rfind(' ') + 1));
    }
    std::set<std::string> expected;
    for (int focal : c.Focals)
      for (int run = 1; run <= 3; ++run)
        expected.insert(std::string("F") + std::to_string(focal) + "/" + Slide().SlideID +
                        "_WELL1_RUN" + std::to_string(run) + ".jpeg");
    EXPECT_EQ(names, expected);
    const std::string entry =
        "F" + std::to_string(c.Focals[0]) + "/" + Slide().SlideID + "_WELL1_RUN3.jpeg";
    EXPECT_EQ(RunCommand("unzip -p '" + file + "' '" + entry + "'", code), Stored(c.Focals[0], 3));
  }
}

TEST_F(TImageE2ETest, ImageTimeAndRunsAsJSON) {
  StartImageServer();
  const TAnswer time = Get("/GET/IMAGETIME", {{"embryoID", Embryo()}, {"imageRun", "3"}}, FToken);
  ASSERT_EQ(time.Status, 200) << time.Reason;
  EXPECT_EQ(time.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(time.Body, R"({"ImageTime":"1.17 h"})");
  const TAnswer runs = Get("/GET/IMAGERUNS", {{"embryoID", Embryo()}}, FToken);
  ASSERT_EQ(runs.Status, 200) << runs.Reason;
  EXPECT_EQ(runs.Body,
            R"({"ImageRuns":[{"Run":1,"Time":0.5},{"Run":2,"Time":0.8},{"Run":3,"Time":1.2}]})");
}

}  // namespace

}  // namespace ovix
