// The writes of the POST routes and the audit trail through the whole server: a write is on file
// with its event or not at all, a trail that cannot be written shows in "/HEALTH", and what a
// client sends reaches the logs without its terminal escapes and without its token.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "AuditEvents.h"
#include "E2EFixture.h"
#include "HandmadeInstallation.h"
#include "LogTesting.h"
#include "TestFiles.h"

namespace ovix {

namespace {

namespace fs = std::filesystem;
using TJSON = nlohmann::json;
using e2e::TAnswer;

std::string PatientBody(const std::string& AIdx) {
  return R"({"PatientIDx":")" + AIdx + R"(","PatientID":"ID-)" + AIdx +
         R"(","FirstName":"Eva","LastName":"Fors","DateOfBirth":"1985.06.15"})";
}

// A file system of its own, this small, mounted at the folder for as long as the object lives,
// so that a test can fill it. Mounted() is false, and Why() says why, where that cannot be done.
class TSmallDisk {
 public:
  TSmallDisk(const fs::path& AFolder, std::size_t ABytes) : FFolder(AFolder) {
    fs::create_directories(AFolder);
#ifdef __linux__
    const std::string options = "size=" + std::to_string(ABytes) + ",mode=0700";
    if (mount("tmpfs", AFolder.c_str(), "tmpfs", 0, options.c_str()) == 0)
      FMounted = true;
    else
      FWhy = std::string("no tmpfs can be mounted here (") + std::strerror(errno) +
             "); a full disk under the audit folder is not tried";
#else
    (void)ABytes;
    FWhy = "a small file system is mounted on Linux only; a full disk is not tried";
#endif
  }
  ~TSmallDisk() {
#ifdef __linux__
    // Detached: a server that a failed assertion left running may still hold its files.
    if (FMounted) umount2(FFolder.c_str(), MNT_DETACH);
#endif
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  bool Mounted() const { return FMounted; }
  const std::string& Why() const { return FWhy; }

  // Takes every free block with one file; the files already there keep the unused ends of their
  // last blocks.
  void Fill() {
#ifdef __linux__
    const int file = open((FFolder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0) << std::strerror(errno);
    const std::string block(64 * 1024, 'f');
    while (write(file, block.data(), block.size()) > 0) {
    }
    close(file);
    std::error_code ec;
    EXPECT_EQ(fs::space(FFolder, ec).available, 0u);
#endif
  }
  void Free() { fs::remove(FFolder / "filler"); }

 private:
  fs::path FFolder;
  bool FMounted = false;
  std::string FWhy;
};

class TAuditCommitE2ETest : public e2e::TE2ETest {
 protected:
  fs::path EventFolder() const { return Folder() / "audit" / "events"; }
  std::vector<TJSON> Events() const {
    std::vector<TJSON> events;
    if (!fs::is_directory(EventFolder())) return events;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(EventFolder()))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::istringstream in(ReadFile(file));
      for (std::string line; std::getline(in, line);) events.push_back(TJSON::parse(line));
    }
    return events;
  }
  // The PatientIDx of every "/POST/PATIENT" event with this status, in the order of the trail.
  std::vector<std::string> PostedPatients(int AStatus) const {
    std::vector<std::string> patients;
    for (const TJSON& event : Events())
      if (event["route"] == "/POST/PATIENT" && event["status"] == AStatus)
        patients.push_back(event["records"]["PatientIDx"][0].get<std::string>());
    return patients;
  }
  // The patients of the file whose key begins so, in the order they were added.
  std::vector<std::string> StoredPatients(const std::string& APrefix) {
    handmade::TSQLFile patients(DataFolder() / "PatientsDB.fdb");
    return patients.Rows("SELECT IDx FROM IDTable WHERE IDx LIKE '" + APrefix +
                         "%' ORDER BY rowid");
  }
  bool ChainHolds(std::string& AOutput) const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(EventFolder()))
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::ostringstream out;
    const bool intact = VerifyAuditEvents(files, out);
    AOutput = out.str();
    return intact;
  }
};

// Each write route leaves one event, with the answer the client got and what it wrote: the one
// written before the commit is not written again once the answer leaves.
TEST_F(TAuditCommitE2ETest, EachWriteLeavesOneEventNamingWhatItWrote) {
  StartServer();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const sample::TSamplePatient& patient = Installation().Patients.at(0);
  const sample::TSampleEmbryo& embryo = patient.Treatments.at(0).Slides.at(0).Embryos.at(0);
  struct TCase {
    std::string Path;
    std::string Body;
    std::string Reason;
    std::string Kind;  // of the record the event must name
    std::string Record;
  };
  const TCase cases[] = {
      {"/POST/PATIENT", PatientBody("NEW1"), "Patient added", "PatientIDx", "NEW1"},
      {"/POST/TREATMENT",
       R"({"PatientIDx":")" + patient.PatientIDx +
           R"(","TreatmentIDx":"TX1","TreatmentName":"Audited","StartDate":"2021.03.01"})",
       "Treatment added", "TreatmentName", "Audited"},
      {"/POST/TREATMENT",
       R"({"PatientIDx":")" + patient.PatientIDx +
           R"(","TreatmentIDx":"TX1","TreatmentName":"Renamed","StartDate":"2021.03.01"})",
       "Treatment updated", "TreatmentName", "Renamed"},
      {"/POST/OUTCOME",
       R"({"EmbryoID":")" + embryo.EmbryoID +
           R"(","HCGTest":"Positive","GestationalSacs":1,"FetalHeartBeat":1,)"
           R"("LiveBornBabies":1,"Abortion":"No","TransferDate":"2021.03.25"})",
       "Outcome added", "EmbryoID", embryo.EmbryoID},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Reason);
    const std::size_t before = Events().size();
    const TAnswer answer = Post(c.Path, c.Body, token);
    EXPECT_EQ(answer.Status, 201);
    EXPECT_EQ(answer.Reason, c.Reason);
    const std::vector<TJSON> events = Events();
    ASSERT_EQ(events.size(), before + 1) << "one event per write";
    const TJSON& event = events.back();
    EXPECT_EQ(event["route"], c.Path);
    EXPECT_EQ(event["status"], 201);
    EXPECT_EQ(event["reason"], c.Reason);
    EXPECT_EQ(event["user"], UserName());
    EXPECT_EQ(event["bytes"], 0);
    EXPECT_EQ(event["records"][c.Kind][0], c.Record);
  }
  std::string output;
  EXPECT_TRUE(ChainHolds(output)) << output;
}

// Root writes into read-only folders, so the events folder is made unwritable by a plain file in
// its place. The first write after that finds it out at its commit step: with an audit required
// it is rolled back, so the client's retry once the trail is back is a first post (201), not a
// 409; without, the write goes on as before, reported on standard error.
TEST_F(TAuditCommitE2ETest, AWriteWhoseEventCannotBeWrittenIsRolledBackWhenAnAuditIsRequired) {
  const fs::path away = Folder() / "events.away";
  const auto breakEvents = [&] {
    fs::rename(EventFolder(), away);
    std::ofstream(EventFolder()) << "not a folder";
  };
  const auto mendEvents = [&] {
    fs::remove(EventFolder());
    fs::rename(away, EventFolder());
  };
  e2e::TServerOptions required;
  required.AuditRequired = true;
  required.RequestsPerSecond = 1000;
  StartServer(required);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(Get("/HEALTH").Body, R"({"Status":"Ready"})");

  breakEvents();
  testing::internal::CaptureStderr();
  const TAnswer refused = Post("/POST/PATIENT", PatientBody("LOST1"), token);
  const TAnswer health = Get("/HEALTH");
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Reason, "Audit trail not writable");
  EXPECT_TRUE(StoredPatients("LOST").empty()) << "nothing committed without its event";
  EXPECT_EQ(health.Status, 503);
  EXPECT_EQ(health.Reason, "Service Unavailable");
  EXPECT_EQ(health.Body, R"({"Status":"AuditUnavailable"})");
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(reported.find("write failed, audit events"), std::string::npos) << reported;
  EXPECT_EQ(
      e2e::CountContaining(LogLines(), "ERROR   : 120 : Request failed (503) : /POST/PATIENT"), 1);

  mendEvents();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Get("/HEALTH").Body, R"({"Status":"Ready"})");
  const TAnswer retried = Post("/POST/PATIENT", PatientBody("LOST1"), token);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(retried.Status, 201);
  EXPECT_EQ(retried.Reason, "Patient added");
  EXPECT_EQ(StoredPatients("LOST"), std::vector<std::string>{"LOST1"});
  EXPECT_EQ(PostedPatients(201), std::vector<std::string>{"LOST1"});
  StopServer();

  // Without AuditRequired the write is committed as before, and "/HEALTH" looks at the database
  // only.
  StartServer();
  const std::string again = Login();
  breakEvents();
  testing::internal::CaptureStderr();
  const TAnswer added = Post("/POST/PATIENT", PatientBody("LOST2"), again);
  const TAnswer ready = Get("/HEALTH");
  testing::internal::GetCapturedStderr();
  mendEvents();
  EXPECT_EQ(added.Status, 201);
  EXPECT_EQ(StoredPatients("LOST"), std::vector<std::string>{"LOST2"}) << "on a fresh installation";
  EXPECT_EQ(ready.Body, R"({"Status":"Ready"})");
}

// The issue's case: the audit folder on a disk that fills up. The posts go on until the first one
// whose audit does not fit; every write on file has its event, none of the refused ones is on
// file, "/HEALTH" says the trail cannot be written, and once the space is back the refused post
// goes in as a first post.
TEST_F(TAuditCommitE2ETest, AFullAuditDiskCommitsNoWriteWithoutItsEventAndRecovers) {
  TSmallDisk disk(Folder() / "audit", 1024 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  e2e::TServerOptions required;
  required.AuditRequired = true;
  required.RequestsPerSecond = 1000;
  StartServer(required);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(Get("/HEALTH").Body, R"({"Status":"Ready"})");

  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  testing::internal::CaptureStderr();
  std::vector<std::string> added, refused;
  // Each post writes a line of about 80 and an event of about 400 bytes into what the last
  // blocks of the two day files have left: a few fit, and then one does not.
  for (int i = 0; i < 100 && refused.empty(); ++i) {
    const std::string idx = "FULL" + std::to_string(i);
    const TAnswer answer = Post("/POST/PATIENT", PatientBody(idx), token);
    if (answer.Status == 201) {
      added.push_back(idx);
      continue;
    }
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(answer.Reason, "Audit trail not writable");
    refused.push_back(idx);
  }
  ASSERT_FALSE(refused.empty()) << "the full disk took every post";
  RecordProperty("PostsOnFileBeforeTheFirstRefusal", static_cast<int>(added.size()));
  // Refused at the entry from now on, as long as the disk is full.
  const TAnswer atEntry = Post("/POST/PATIENT", PatientBody("FULLX"), token);
  const TAnswer health = Get("/HEALTH");
  const TAnswer healthAgain = Get("/HEALTH");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(atEntry.Status, 503);
  EXPECT_EQ(health.Status, 503);
  EXPECT_EQ(health.Body, R"({"Status":"AuditUnavailable"})");
  EXPECT_EQ(healthAgain.Body, R"({"Status":"AuditUnavailable"})");
  EXPECT_EQ(StoredPatients("FULL"), added) << "what is on file is what was answered 201";
  EXPECT_EQ(PostedPatients(201), added) << "and every one of them has its event";

  disk.Free();
  testing::internal::CaptureStderr();
  const TAnswer recovered = Get("/HEALTH");
  const TAnswer retried = Post("/POST/PATIENT", PatientBody(refused.front()), token);
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(recovered.Status, 200);
  EXPECT_EQ(recovered.Body, R"({"Status":"Ready"})");
  EXPECT_EQ(retried.Status, 201) << "the refused post was not committed";
  EXPECT_NE(reported.find("write works again"), std::string::npos) << reported;
  added.push_back(refused.front());
  EXPECT_EQ(StoredPatients("FULL"), added);
  EXPECT_EQ(PostedPatients(201), added);
  std::string output;
  EXPECT_TRUE(ChainHolds(output)) << output;
  StopServer();
}

// A login name with a terminal's escapes in it, and a token pasted wherever a client might paste
// it, at log level Verbose: the general log holds the escapes as text and the token nowhere.
TEST_F(TAuditCommitE2ETest, TheLogsHoldNoRawControlCharacterAndNoPastedToken) {
  e2e::TServerOptions verbose;
  verbose.LogLevel = 4;
  StartServer(verbose);
  const std::string name = std::string("a\x1b[31mred\x07\x08") + "b";
  EXPECT_EQ(Login(name, "wrong"), "");
  const std::string token = Login();
  ASSERT_EQ(token.size(), 32u);

  // Each on a connection of its own: the 404 closes its connection.
  const auto send = [&](const std::string& AMethod, const std::string& ATarget,
                        const THeaderList& AHeaders, const std::string& ABody = {}) {
    e2e::TClient client(Port());
    if (!client.Open()) return 0;
    return client.Send(AMethod, ATarget, AHeaders, ABody, ABody.empty() ? "" : "application/json")
        .Status;
  };
  const THeaderList withToken = {{"API-token", token}};
  EXPECT_EQ(send("GET", "/GET/PATIENT?PatientID=" + token, withToken), 204);
  EXPECT_EQ(send("GET", "/GET/" + token, withToken), 404);
  EXPECT_EQ(send("GET", "/GET/PATIENTS?API-token=" + token, {}), 401);
  EXPECT_EQ(send("GET", "/GET/PATIENTS", {{"API-token", token}, {"X-Note", token}}), 200);
  EXPECT_EQ(send("POST", "/POST/PATIENT", withToken,
                 R"({"PatientIDx":")" + token + R"(","PatientID":"x"})"),
            400);

  const std::string log = LogText();
  EXPECT_NE(log.find("ERROR   : 130 : Unknown user: a\\x1b[31mred\\x07\\x08b"), std::string::npos);
  for (const char raw : {'\x1b', '\x07', '\x08'})
    EXPECT_EQ(log.find(raw), std::string::npos) << "raw " << static_cast<int>(raw);
  EXPECT_EQ(log.find(token), std::string::npos);
  // Masked, not left out: the entries are there.
  EXPECT_NE(log.find("/GET/PATIENT?PatientID=*****"), std::string::npos);
  EXPECT_NE(log.find("/GET/PATIENTS?API-token=*****"), std::string::npos);
  EXPECT_NE(log.find("Request failed (404) : /GET/*****"), std::string::npos);
  EXPECT_NE(log.find("X-Note: *****"), std::string::npos);

  // The event of the refused login names the user as sent, escaped as JSON does.
  const std::vector<TJSON> events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["user"], name);
  for (const auto& entry : fs::directory_iterator(EventFolder()))
    EXPECT_EQ(ReadFile(entry.path()).find('\x1b'), std::string::npos) << entry.path();
}

}  // namespace

}  // namespace ovix
