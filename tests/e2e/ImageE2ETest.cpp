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

#include "ApiManager.h"
#include "Database.h"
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

// What another program does to the slide file while the server has it open.
void ChangeSlideFile(const std::string& ASlideFile, const std::string& ASQL) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(ASlideFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, ASQL.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The names of an archive in stored order, as the standard unzip lists them; empty when unzip
// cannot read it.
std::vector<std::string> ArchiveNames(const std::string& AFile) {
  int code = 0;
  const std::string listing = RunCommand("unzip -Z1 '" + AFile + "' 2>/dev/null", code);
  std::vector<std::string> names;
  if (code != 0) return names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.push_back(line);
  return names;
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
  std::string AllImagesTarget(const TParamList& AExtra = {}) const {
    TParamList params{{"embryoID", Embryo()}};
    params.insert(params.end(), AExtra.begin(), AExtra.end());
    return "/GET/ALLIMAGES?" + e2e::EncodeQuery(params);
  }
  std::string EntryName(int AFocal, int ARun) const {
    return "F" + std::to_string(AFocal) + "/" + Slide().SlideID + "_WELL1_RUN" +
           std::to_string(ARun) + ".jpeg";
  }
  std::string SaveBody(const TAnswer& AAnswer, const std::string& AName) const {
    const std::string file = (Folder() / AName).string();
    std::ofstream(file, std::ios::binary) << AAnswer.Body;
    return file;
  }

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

// The archive leaves in chunks while it is written, without a length, and is read from the slide
// file as it is at the moment of the request: a picture the incubator adds is in the next one.
TEST_F(TImageE2ETest, ArchiveIsChunkedAndHoldsAPictureAddedAMomentAgo) {
  StartImageServer();
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  const TAnswer before = client.Send("GET", AllImagesTarget(), {{"API-token", FToken}});
  ASSERT_EQ(before.Status, 200) << before.Reason << before.Error;
  EXPECT_EQ(before.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(before.Header("Content-Length"), "");
  EXPECT_EQ(before.Header("Content-Type"), "images/zip");
  EXPECT_EQ(before.Header("Connection"), "keep-alive");
  EXPECT_EQ(ArchiveNames(SaveBody(before, "before.zip")).size(), 9u);

  const double time = Slide().ImageTime(3) + 20.0 / 24 / 60;
  ChangeSlideFile(Slide().FileName,
                  "INSERT INTO Images (Well, Focal, Run, Time, Image) VALUES (1, 0, 4, " +
                      std::to_string(time) + ", x'FFD8FF0A0B0C')");
  const TAnswer after = client.Send("GET", AllImagesTarget(), {{"API-token", FToken}});
  ASSERT_EQ(after.Status, 200) << after.Reason << after.Error;
  const std::string file = SaveBody(after, "after.zip");
  const std::vector<std::string> names = ArchiveNames(file);
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names[6], EntryName(0, 4)) << "the new run is last of its plane";
  int code = 0;
  EXPECT_EQ(RunCommand("unzip -p '" + file + "' '" + EntryName(0, 4) + "'", code),
            std::string("\xFF\xD8\xFF\x0A\x0B\x0C"));
}

// A picture that cannot be drawn on ends the archive. As its first picture, before anything was
// sent, that is the 500 answer it always was, and HEAD, which reads no picture, still answers the
// headers. Later in the archive the client is left with a transfer that does not end, never with
// a shorter archive that looks whole, and the log says which request failed.
TEST_F(TImageE2ETest, ArchiveFailingAfterItsFirstByteIsACutOffTransfer) {
  StartImageServer();
  const TParamList overlay{{"imageOverlay", "true"}};
  const std::string first = Stored(-15, 1);
  std::string firstHex;
  for (unsigned char c : first) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    firstHex += kHex[c >> 4];
    firstHex += kHex[c & 15];
  }
  ChangeSlideFile(Slide().FileName,
                  "UPDATE Images SET Image=x'0102030405' WHERE Well=1 AND Focal=-15 AND Run=1");
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  const TAnswer refused = client.Send("GET", AllImagesTarget(overlay), {{"API-token", FToken}});
  EXPECT_EQ(refused.Status, 500) << refused.Error;
  EXPECT_EQ(refused.Reason.rfind("Exception: ", 0), 0u) << refused.Reason;
  EXPECT_EQ(refused.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(refused.Body.empty());
  const TAnswer head = client.Send("HEAD", AllImagesTarget(overlay), {{"API-token", FToken}});
  EXPECT_EQ(head.Status, 200) << head.Reason << head.Error;
  EXPECT_EQ(head.Header("Content-Type"), "images/zip");
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.Header("Content-Length"), "");
  EXPECT_EQ(client.Send("GET", AllImagesTarget(), {{"API-token", FToken}}).Status, 200)
      << "the connection did not go on";

  // The eighth of nine entries, the second of the last plane.
  ChangeSlideFile(Slide().FileName,
                  "UPDATE Images SET Image=x'0102030405' WHERE Well=1 AND Focal=15 AND Run=2;"
                  "UPDATE Images SET Image=x'" +
                      firstHex + "' WHERE Well=1 AND Focal=-15 AND Run=1");
  const std::string file = (Folder() / "cut.zip").string();
  const auto curl = e2e::RunCurl({"-o", file, "-w", "%{http_code}", "-H", "API-token: " + FToken,
                                  Url(AllImagesTarget({{"imageOverlay", "true"}}))});
  EXPECT_NE(curl.ExitCode, 0) << "curl took the transfer for a whole one";
  EXPECT_EQ(curl.Output, "200");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_GT(std::filesystem::file_size(file), 0u) << "nothing was sent before the failure";
  int code = 0;
  const std::string test = RunCommand("unzip -tq '" + file + "' 2>&1", code);
  EXPECT_NE(code, 0) << test;
  EXPECT_TRUE(ArchiveNames(file).empty());

  e2e::TClient other(Port());
  ASSERT_TRUE(other.Open()) << other.Error();
  const TAnswer cut = other.Send("GET", AllImagesTarget(overlay), {{"API-token", FToken}});
  EXPECT_EQ(cut.Status, 0) << "a cut-off archive arrived as an answer";
  EXPECT_FALSE(cut.Error.empty());

  const std::vector<std::string> log = LogLines();
  EXPECT_EQ(e2e::CountContaining(log, "ERROR   : 120 : Request failed (500) : /GET/ALLIMAGES"), 3);
  EXPECT_EQ(e2e::CountContaining(log, "Archive cut off after 7 of 9 entries"), 2);
  // The server goes on serving.
  EXPECT_EQ(Get("/GET/ALLIMAGES", {{"embryoID", Embryo()}}, FToken).Status, 200);
}

// The restore replaces the database set between two pieces of an archive: no piece reads the
// set while it is replaced, and the archive ends there, since its rest would come from other
// files. A request after the restore gets its whole archive.
TEST_F(TImageE2ETest, RestoreWhileAnArchiveIsSentEndsTheArchive) {
  StartImageServer();
  THTTPRequestInfo request;
  request.Method = "GET";
  request.Document = "/GET/ALLIMAGES";
  request.Params = {{"embryoID", Embryo()}};
  request.Headers = {{"API-token", FToken}};
  THTTPResponseInfo response;
  Manager().Listener().OnRequest(request, response);
  ASSERT_EQ(response.ResponseNo, 200) << response.ResponseText;
  ASSERT_TRUE(response.BodyProducer);
  std::string piece;
  THTTPResponseInfo failure = response;
  ASSERT_EQ(response.BodyProducer(piece, failure), TBodyStep::More);
  EXPECT_FALSE(piece.empty());
  {
    const TDatabaseGate::TClosed closed(Manager().DatabaseGate());
    TOvixDatabase::FreeInstance();
  }
  ASSERT_TRUE(Manager().InitializeDatabaseAccess(true));
  piece.clear();
  failure = response;
  EXPECT_EQ(response.BodyProducer(piece, failure), TBodyStep::Failed);
  EXPECT_TRUE(piece.empty());
  EXPECT_EQ(failure.ResponseNo, 503);
  EXPECT_EQ(failure.ResponseText, "No Ovix Database is available");
  EXPECT_EQ(
      e2e::CountContaining(LogLines(), "ERROR   : 120 : Request failed (503) : /GET/ALLIMAGES"), 1);

  const TAnswer after = Get("/GET/ALLIMAGES", {{"embryoID", Embryo()}}, FToken);
  ASSERT_EQ(after.Status, 200) << after.Reason;
  EXPECT_EQ(ArchiveNames(SaveBody(after, "restored.zip")).size(), 9u);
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
