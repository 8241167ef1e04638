// The writes of the POST routes and their audit around the commit: the request's audit lines
// and event are on file before the row is, a write whose audit is required and lost is rolled
// back, and a commit that fails after its event leaves a second one.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AuditLog.h"
#include "Clock.h"
#include "DateTime.h"
#include "ImageOverlay.h"
#include "RequestContext.h"
#include "RequestFixture.h"
#include "TempFolder.h"

namespace ovix {

namespace {

using requesttest::CountContaining;
using requesttest::TRequestTest;

// The API manager's part, as a test sees it: the answers the request recorded, in order.
class TRecorder : public IWriteRecorder {
 public:
  bool Required = false;
  bool Writable = true;
  std::function<void()> WhileRecording;  // looks at the files while the write waits for it
  std::vector<std::pair<int, std::string>> Recorded;

  bool RecordAnswer(const THTTPResponseInfo& AAnswer) override {
    if (WhileRecording) WhileRecording();
    if (Writable) Recorded.emplace_back(AAnswer.ResponseNo, AAnswer.ResponseText);
    return Writable;
  }
  bool AuditRequired() const override { return Required; }
};

std::string PatientBody(const std::string& idx, const std::string& id) {
  return R"({"PatientIDx":")" + idx + R"(","PatientID":")" + id +
         R"(","FirstName":"Eva","LastName":"Fors","DateOfBirth":"1985.06.15"})";
}

std::string TreatmentBody(const std::string& idx, const std::string& name) {
  return R"({"PatientIDx":"P1","TreatmentIDx":")" + idx + R"(","TreatmentName":")" + name +
         R"(","StartDate":"2021.03.01"})";
}

class TAuditedWriteTest : public TRequestTest {
 protected:
  THTTPResponseInfo Post(const std::string& path, const std::string& body) {
    THTTPRequestInfo request;
    request.Method = "POST";
    request.Document = path;
    request.HasBody = true;
    request.Body = body;
    request.ContentType = "application/json";
    THTTPResponseInfo response;
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    FManager->ProcessRequest(request, response, &FRecorder);
    return response;
  }
  std::string Count(const std::string& ASQL) {
    const std::vector<std::string> rows = Patients().Rows(ASQL);
    return rows.empty() ? "" : rows.front();
  }

  TRecorder FRecorder;
};

// Each write route, with the SQL that finds its row: while the event is written the row is not
// in the file yet (another connection reads the file as the incubator software would), and
// afterwards it is, with exactly the one event of its answer.
TEST_F(TAuditedWriteTest, TheEventIsOnFileBeforeTheRowIsCommitted) {
  AddPatient("P1", "ID1", "Anna Berg");
  Start();
  struct TCase {
    std::string Path;
    std::string Body;
    std::string Text;
    std::string CountSQL;
  };
  const TCase cases[] = {
      {"/POST/PATIENT", PatientBody("P5", "ID5"), "Patient added",
       "SELECT count(*) FROM IDTable WHERE IDx='P5'"},
      {"/POST/TREATMENT", TreatmentBody("T1", "Cycle A"), "Treatment added",
       "SELECT count(*) FROM TreatmentID WHERE TreatmentName='Cycle A'"},
      {"/POST/TREATMENT", TreatmentBody("T1", "Cycle B"), "Treatment updated",
       "SELECT count(*) FROM TreatmentID WHERE TreatmentName='Cycle B'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    FRecorder.Recorded.clear();
    std::string seenWhileRecording;
    std::size_t auditLinesWhileRecording = 0;
    FRecorder.WhileRecording = [&] {
      seenWhileRecording = Count(c.CountSQL);
      auditLinesWhileRecording = AuditLines().size();
    };
    const THTTPResponseInfo answer = Post(c.Path, c.Body);
    EXPECT_EQ(answer.ResponseNo, 201);
    EXPECT_EQ(answer.ResponseText, c.Text);
    EXPECT_EQ(seenWhileRecording, "0") << "the event came before the commit";
    EXPECT_EQ(Count(c.CountSQL), "1");
    EXPECT_EQ(auditLinesWhileRecording, AuditLines().size()) << "the line came before the event";
    EXPECT_EQ(FRecorder.Recorded, (std::vector<std::pair<int, std::string>>{{201, c.Text}}));
  }
  // A request that writes nothing records nothing before the end of the request.
  FRecorder.Recorded.clear();
  EXPECT_EQ(Post("/POST/PATIENT", PatientBody("P5", "ID5")).ResponseNo, 409);
  EXPECT_TRUE(FRecorder.Recorded.empty());
}

// An event that cannot be written: with an audit required, nothing is committed and the answer
// says why (the client's retry is then a first post, not a 409); without, the write goes on.
TEST_F(TAuditedWriteTest, AWriteWhoseEventIsLostIsRolledBackOnlyWhenAnAuditIsRequired) {
  AddPatient("P1", "ID1", "Anna Berg");
  Start();
  FRecorder.Writable = false;
  FRecorder.Required = true;
  struct TCase {
    std::string Path;
    std::string Body;
    std::string CountSQL;
  };
  const TCase cases[] = {
      {"/POST/PATIENT", PatientBody("P5", "ID5"), "SELECT count(*) FROM IDTable WHERE IDx='P5'"},
      {"/POST/TREATMENT", TreatmentBody("T1", "Cycle A"),
       "SELECT count(*) FROM Treatments WHERE Treatment='Cycle A'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const THTTPResponseInfo refused = Post(c.Path, c.Body);
    EXPECT_EQ(refused.ResponseNo, 503);
    EXPECT_EQ(refused.ResponseText, "Audit trail not writable");
    EXPECT_TRUE(refused.ContentBody.empty());
    EXPECT_EQ(Count(c.CountSQL), "0");
    EXPECT_EQ(CountContaining(LogLines(), "ERROR   : 120 : Request failed (503) : " + c.Path), 1);
  }
  FRecorder.Writable = true;
  EXPECT_EQ(Post("/POST/PATIENT", PatientBody("P5", "ID5")).ResponseNo, 201);
  EXPECT_EQ(Post("/POST/TREATMENT", TreatmentBody("T1", "Cycle A")).ResponseNo, 201);

  FRecorder.Writable = false;
  FRecorder.Required = false;
  EXPECT_EQ(Post("/POST/PATIENT", PatientBody("P6", "ID6")).ResponseNo, 201);
  EXPECT_EQ(Count("SELECT count(*) FROM IDTable WHERE IDx='P6'"), "1");
}

// The request's audit line lost (a folder where today's file should be): with an audit required
// the write is rolled back before any event calls it done.
TEST_F(TAuditedWriteTest, AWriteWhoseAuditLineIsLostIsRolledBackWhenAnAuditIsRequired) {
  Start();
  FRecorder.Required = true;
  const std::filesystem::path day =
      FFolder / "audit" / (FormatDateISO(DateOf(NowLocal())) + ".log");
  std::filesystem::create_directories(day);
  const THTTPResponseInfo refused = Post("/POST/PATIENT", PatientBody("P5", "ID5"));
  EXPECT_EQ(refused.ResponseNo, 503);
  EXPECT_EQ(refused.ResponseText, "Audit trail not writable");
  EXPECT_TRUE(FRecorder.Recorded.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM IDTable WHERE IDx='P5'"), "0");

  std::filesystem::remove(day);
  EXPECT_EQ(Post("/POST/PATIENT", PatientBody("P5", "ID5")).ResponseNo, 201);
  EXPECT_EQ(CountContaining(AuditLines(), "AUDIT   : 601 : Posting patient"), 1);
}

// The commit step itself, with the database's answer given by the test: a commit that fails
// after the event was written leaves the event of the answer given instead; a write that failed
// before its commit step leaves none (the request's own event at its end says it).
TEST(AuditedWrite, ACommitThatFailsAfterItsEventLeavesASecondEvent) {
  const std::filesystem::path folder = MakeUniqueTempFolder("auditedwrite");
  {
    TAuditLog log((folder / "audit").string(), 7);
    TAuditLines lines(log);
    std::mutex writeLock;
    const auto font = TOverlayFont::Load({});
    TOvixDatabase database;
    TRecorder recorder;
    const TRequestContext context(database, lines, writeLock, *font, 3, true, &recorder);
    struct TCase {
      TDBResult Result;
      int Status;
      std::string Text;
    };
    const TCase cases[] = {
        {dbBusy, 503, "Database is busy. Please wait a moment and try again"},
        {dbError, 500, "Error while posting patient"},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Text);
      recorder.Recorded.clear();
      THTTPResponseInfo response;
      TAuditedWrite write(context, response, 201, "Patient added");
      ASSERT_TRUE(write.BeforeCommit()());
      EXPECT_EQ(write.Finish(c.Result, "Error while posting patient"), c.Result);
      EXPECT_EQ(response.ResponseNo, c.Status);
      EXPECT_EQ(response.ResponseText, c.Text);
      EXPECT_EQ(recorder.Recorded, (std::vector<std::pair<int, std::string>>{{201, "Patient added"},
                                                                             {c.Status, c.Text}}));
    }
    recorder.Recorded.clear();
    THTTPResponseInfo response;
    TAuditedWrite write(context, response, 201, "Patient added");
    EXPECT_EQ(write.Finish(dbError, "Error while posting patient"), dbError);
    EXPECT_EQ(response.ResponseNo, 500);
    EXPECT_TRUE(recorder.Recorded.empty());
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

}  // namespace ovix
