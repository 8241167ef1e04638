// What a client's input can do to the log files and the status line: long input is shown cut, the
// stored data is not, and an outcome needs an embryo the installation has.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "ApiManager.h"
#include "E2EFixture.h"
#include "LogWriter.h"

namespace ovix {

namespace {

using e2e::CountContaining;
using e2e::TAnswer;

// The UTF-8 bytes of U+2026. One character on screen but three bytes, so a cut ASCII text of 256
// characters takes 259 bytes in the log and the reason phrase.
const std::string kEllipsis = "\xE2\x80\xA6";

class TInputBoundsE2ETest : public e2e::TE2ETest {
 protected:
  // Bodies of a mebibyte of input and more must reach the handlers.
  void StartWithLargeBodies(const std::string& AExtraConnectionSettings = "") {
    // The rate is set to 1000 so that a test's quick run of requests is not measured against a
    // lower one. Extra settings are passed through as lines of text, so the caller ends each with
    // a newline.
    e2e::TServerOptions options;
    options.ExtraConnectionSettings = AExtraConnectionSettings;
    options.RequestsPerSecond = 1000;
    // Four mebibytes leave room for a value of one mebibyte plus the form or JSON text around it.
    // A body limit below that would end the request before the code that cuts the text could run.
    options.BeforeStart = [](TAPIManager& AManager) {
      AManager.Listener().Limits.MaxBodyBytes = 4 * 1024 * 1024;
    };
    StartServer(options);
  }

  std::uintmax_t LogSize() const {
    std::error_code ec;
    // The overload with an error code does not throw, so a log that does not exist yet counts as 0
    // bytes.
    const std::uintmax_t size = std::filesystem::file_size(Folder() / "general.log", ec);
    return ec ? 0 : size;
  }

  // A slide of the generated installation with embryos, and a well of it that holds none.
  void SlideWithAFreeWell(std::string& AEmbryoID, std::string& AFreeWellID) const {
    // Takes the first match in installation order. A slide with all 16 wells in use is passed
    // over. The embryo returned is the slide's first one and sits in another well than the free
    // one.
    for (const auto& patient : Installation().Patients)
      for (const auto& treatment : patient.Treatments)
        for (const auto& slide : treatment.Slides) {
          // Without an embryo the slide could not supply AEmbryoID.
          if (slide.Embryos.empty()) continue;
          for (int well = 1; well <= 16; ++well) {
            bool used = false;
            for (const auto& embryo : slide.Embryos) used = used || embryo.WellNumber == well;
            if (used) continue;
            AEmbryoID = slide.Embryos.front().EmbryoID;
            // An embryo ID is the slide ID, a dash and the well number: wells 1 and 2 used on
            // slide "S" gives "S-3".
            AFreeWellID = slide.SlideID + "-" + std::to_string(well);
            return;
          }
        }
    // FAIL() returns without a value, which is why this method is void and hands its results back
    // through parameters. It ends this method but not the calling test, which must check that the
    // strings are filled.
    FAIL() << "no slide with embryos and a free well";
  }
};

TEST_F(TInputBoundsE2ETest, MebibyteUserNameGivesABoundedLogLineAndReasonPhrase) {
  // Twenty tries from one address: the login throttle would stop them at ten.
  StartWithLargeBodies("LoginFailuresAllowed=0\n");
  const std::string name(1024 * 1024, 'u');
  // 14 bytes of text, 256 of the name and 3 of the ellipsis: 273 bytes in all. The limit counts
  // the name alone, not the words before it.
  const std::string shown = "Unknown user: " + std::string(256, 'u') + kEllipsis;
  // Measured after the start, so that the lines the server writes while starting are not charged
  // to the logins. The bound below then allows 1 KiB for each refusal.
  const std::uintmax_t before = LogSize();
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  for (int i = 0; i < 20; ++i) {
    const TAnswer answer = client.Send("POST", "/LOGIN", {}, "username=" + name + "&password=x",
                                       "application/x-www-form-urlencoded");
    ASSERT_EQ(answer.Status, 401) << answer.Error;
    EXPECT_EQ(answer.Reason, shown);
  }
  // Twenty refusals cost twenty short lines, not twenty mebibytes.
  EXPECT_LT(LogSize() - before, 20u * 1024u);
  const auto lines = LogLines();
  EXPECT_EQ(CountContaining(lines, "ERROR   : 130 : " + shown), 20);
  for (const std::string& line : lines) {
    // Checked for every line of the log, not just the refusals.
    EXPECT_LE(line.size(), TLog::MaxLineBytes);
    if (line.find("ERROR   : 130") != std::string::npos) {
      // Nothing may follow the ellipsis, so no rest of the name can slip in behind the cut.
      EXPECT_TRUE(line.ends_with(shown));
    }
  }
  // The audit events name the user a login tried, cut the same way.
  int events = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Folder() / "audit" / "events")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      EXPECT_LT(line.size(), 2048u);
      if (line.find("\"user\":\"" + std::string(256, 'u') + kEllipsis + "\"") != std::string::npos)
        ++events;
    }
  }
  // One event for each refused login: cutting the name must neither drop nor merge events.
  EXPECT_EQ(events, 20);
}

TEST_F(TInputBoundsE2ETest, LongInputIsShownCutButStoredWhole) {
  StartWithLargeBodies();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const std::string patientIDx = Installation().Patients.at(0).PatientIDx;

  // A treatment name of a mebibyte: the audit line shows 256 characters, the database holds it
  // all.
  const std::string treatment(1024 * 1024, 't');
  const TAnswer posted = Post("/POST/TREATMENT",
                              nlohmann::json{{"PatientIDx", patientIDx},
                                             {"TreatmentIDx", "BIG-1"},
                                             {"TreatmentName", treatment},
                                             {"StartDate", "2024.01.05"}}
                                  .dump(),
                              token);
  ASSERT_EQ(posted.Status, 201) << posted.Reason;
  const auto audit = AuditLines();
  EXPECT_EQ(CountContaining(audit, "602 : Posting treatment: " + std::string(256, 't') + kEllipsis),
            1);
  for (const std::string& line : audit) EXPECT_LT(line.size(), 1024u);
  const TAnswer listed = Get("/GET/TREATMENT", {{"patientIDx", patientIDx}}, token);
  ASSERT_EQ(listed.Status, 200);
  // With the quotes on both sides just the whole value can match; a stored name cut anywhere, or
  // with an ellipsis added, would not be found.
  EXPECT_NE(listed.Body.find("\"" + treatment + "\""), std::string::npos);

  // Input echoed in status texts, and a long path in the request line of the debug log.
  struct TCase {
    const char* Name;
    // For the route case the "/GET/" in front counts towards the limit: 5 + 251 = 256 characters
    // before the ellipsis. In the other cases the limit applies to the echoed value alone.
    std::string Path;
    TParamList Params;
    int Status;
    std::string Reason;
  } const cases[] = {
      {"patient ID in a 204 text",
       "/GET/PATIENT",
       {{"patientID", std::string(5000, 'p')}},
       204,
       "No information found for PatientID: " + std::string(256, 'p') + kEllipsis},
      {"embryo ID in a 400 text",
       "/GET/EMBRYOFATE",
       {{"embryoID", std::string(5000, 'e')}},
       400,
       "EmbryoID is invalid: " + std::string(256, 'e') + kEllipsis},
      {"date in a 400 text",
       "/GET/TRANSFERINFO",
       {{"transferDate", std::string(5000, '9')}, {"patientIDx", patientIDx}},
       400,
       std::string(256, '9') + kEllipsis + " is not a valid date"},
      {"route in a 404 text",
       "/GET/" + std::string(5000, 'R'),
       {},
       404,
       "Function not available: /GET/" + std::string(251, 'R') + kEllipsis},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TAnswer answer = Get(c.Path, c.Params, token);
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Reason, c.Reason);
  }
  const auto lines = LogLines();
  // The quoted part after the ellipsis must survive, so the path is cut by itself and not the line
  // as a whole.
  EXPECT_EQ(CountContaining(lines, "DEBUG   : 400 : /GET/" + std::string(251, 'R') + kEllipsis +
                                       " ('e2e-test')"),
            1);
  // The failed requests' detail lines show the parameters cut as well.
  EXPECT_EQ(CountContaining(lines, "transferDate=" + std::string(256, '9') + kEllipsis), 1);
  for (const std::string& line : lines) EXPECT_LE(line.size(), TLog::MaxLineBytes);
}

TEST_F(TInputBoundsE2ETest, OutcomeOnlyForAnEmbryoTheInstallationHas) {
  StartServer();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  // The fractional and negative counts are meant to pass: the same body is answered 201 for a real
  // embryo at the end, so the ID is the sole difference between refusal and success.
  const auto body = [](const std::string& AEmbryoID) {
    return R"({"EmbryoID":")" + AEmbryoID +
           R"(","HCGTest":"Positive","GestationalSacs":1.5,"FetalHeartBeat":-1,)"
           R"("LiveBornBabies":0.5,"Abortion":"No","TransferDate":"2021.03.25"})";
  };
  std::string embryoID, freeWell;
  SlideWithAFreeWell(embryoID, freeWell);
  ASSERT_FALSE(embryoID.empty());
  // A slide of a form the installation could have, but does not.
  const std::string unknownSlide = "D2001.01.01_S9999_I999-1";
  // Two ways to miss: a slide that does not exist, and an existing slide whose well is empty. The
  // second would pass if just the slide were looked up.
  for (const std::string& id : {unknownSlide, freeWell}) {
    SCOPED_TRACE(id);
    const TAnswer answer = Post("/POST/OUTCOME", body(id), token);
    EXPECT_EQ(answer.Status, 400);
    EXPECT_EQ(answer.Reason, "EmbryoID is invalid: " + id);
  }
  const TAnswer stored = Post("/POST/OUTCOME", body(embryoID), token);
  EXPECT_EQ(stored.Status, 201) << stored.Reason;
  EXPECT_EQ(stored.Reason, "Outcome added");
}

// A body that names a member twice could be read either way; it is refused at any level, and
// nothing of it is stored. The same bodies without the repeat are stored.
TEST_F(TInputBoundsE2ETest, RepeatedMembersAreRefusedAndNothingIsStored) {
  e2e::TServerOptions options;
  options.RequestsPerSecond = 1000;
  StartServer(options);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const auto& patient = Installation().Patients.at(0);
  const std::string embryoID = patient.Treatments.at(0).Slides.at(0).Embryos.at(0).EmbryoID;
  // Asks afresh on each call, so one call before and one after the refused posts can be compared
  // answer by answer.
  const auto lists = [&] {
    return std::vector<TAnswer>{Get("/GET/PATIENT", {{"patientID", "DUP-CLINIC"}}, token),
                                Get("/GET/TREATMENT", {{"patientIDx", patient.PatientIDx}}, token),
                                Get("/GET/TRANSFERS", {{"patientIDx", patient.PatientIDx}}, token)};
  };
  const std::vector<TAnswer> before = lists();
  // The patient must be absent at first, or the 200 at the end would prove nothing.
  ASSERT_EQ(before[0].Status, 204);

  struct TCase {
    const char* Path;
    std::string Repeated;
    std::string Single;
  };
  // The member lists carry no braces, so that each case can add its own members, once or twice,
  // around the same valid rest.
  const std::string patientMembers =
      R"("PatientID":"DUP-CLINIC","FirstName":"A","LastName":"B","DateOfBirth":"1980.1.1")";
  const std::string treatmentMembers = R"("PatientIDx":")" + patient.PatientIDx +
                                       R"(","TreatmentIDx":"DUP-T","StartDate":"2024.01.05")";
  const std::string outcomeMembers =
      R"("EmbryoID":")" + embryoID +
      R"(","HCGTest":"Positive","FetalHeartBeat":1,"LiveBornBabies":1,"Abortion":"No",)"
      R"("TransferDate":"2021.03.25")";
  const TCase cases[] = {
      {"/POST/PATIENT", R"({"PatientIDx":"DUP-1",)" + patientMembers + R"(,"PatientIDx":"DUP-2"})",
       R"({"PatientIDx":"DUP-1",)" + patientMembers + "}"},
      {"/POST/TREATMENT",
       "{" + treatmentMembers + R"(,"TreatmentName":"First","TreatmentName":"Second"})",
       "{" + treatmentMembers + R"(,"TreatmentName":"First"})"},
      {"/POST/OUTCOME", "{" + outcomeMembers + R"(,"GestationalSacs":1,"GestationalSacs":2})",
       "{" + outcomeMembers + R"(,"GestationalSacs":1})"},
      {"/POST/OUTCOME",
       "{" + outcomeMembers + R"(,"GestationalSacs":1,"Note":{"By":"a","By":"b"}})",
       "{" + outcomeMembers + R"(,"GestationalSacs":1,"Note":{"By":"a"}})"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Repeated);
    // The repeats differ in place: first and last member, neighbours, and inside the nested "Note"
    // object. A check of the top level alone would miss the last one.
    const TAnswer answer = Post(c.Path, c.Repeated, token);
    EXPECT_EQ(answer.Status, 400);
    EXPECT_EQ(answer.Reason, "JSON content is invalid");
  }
  const std::vector<TAnswer> after = lists();
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].Status, before[i].Status) << i;
    EXPECT_EQ(after[i].Body, before[i].Body) << i;
  }

  // A login that names a user or a password twice gets no token, whichever occurrence would
  // have been right.
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  // The right value comes first in some queries and last in others, so neither a parser that keeps
  // the first occurrence nor one that keeps the last gets through all four.
  for (const std::string& query :
       {"username=" + UserName() + "&username=nobody",
        "username=" + UserName() + "&password=" + Password() + "&password=wrong",
        "username=" + UserName() + "&password=wrong&password=" + Password(),
        "username=nobody&password=" + Password() + "&username=" + UserName()}) {
    SCOPED_TRACE(query);
    const TAnswer answer = client.Send("GET", "/LOGIN?" + query);
    EXPECT_TRUE(answer.Status == 400 || answer.Status == 401) << answer.Status;
    EXPECT_EQ(answer.Body.find("Token"), std::string::npos);
  }
  // Here the repeated name has the same value both times: the repeat itself is refused, even where
  // both readings agree.
  const TAnswer form =
      client.Send("POST", "/LOGIN", {},
                  "username=" + UserName() + "&password=" + Password() + "&username=" + UserName(),
                  "application/x-www-form-urlencoded");
  EXPECT_EQ(form.Status, 400);
  EXPECT_EQ(form.Body, "");

  // Must come after the comparison above, because these posts do change the lists. They show that
  // the repeat was the reason for each refusal.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Single);
    EXPECT_EQ(Post(c.Path, c.Single, token).Status, 201);
  }
  EXPECT_EQ(Get("/GET/PATIENT", {{"patientID", "DUP-CLINIC"}}, token).Status, 200);
}

// What the answer's integer reads back is what was posted, or the post is refused: before, 1e308
// and 2147483648 came back as 2147483647 and 9223372036854775807 as -1.
TEST_F(TInputBoundsE2ETest, OutcomeCountsOutsideTheExactRangeAreRefused) {
  StartServer();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const auto& patient = Installation().Patients.at(0);
  const std::string embryoID = patient.Treatments.at(0).Slides.at(0).Embryos.at(0).EmbryoID;
  // The counts are passed as text and pasted in unquoted, so the server gets exactly these digits;
  // a C++ number could already have been rounded or overflowed in the test.
  const auto body = [&](const std::string& ASacs, const std::string& AHeartBeat) {
    return R"({"EmbryoID":")" + embryoID + R"(","HCGTest":"Positive","GestationalSacs":)" + ASacs +
           R"(,"FetalHeartBeat":)" + AHeartBeat +
           R"(,"LiveBornBabies":1,"Abortion":"No","TransferDate":"2021.03.25"})";
  };
  const auto transferInfo = [&] {
    return Get("/GET/TRANSFERINFO",
               {{"transferDate", "2021.03.25"}, {"patientIDx", patient.PatientIDx}}, token);
  };
  // 16777216 is 2^24 and the largest count accepted here; 16777217 is refused below. A 32-bit
  // float would round that one to 16777216, so it would not read back as posted.
  ASSERT_EQ(Post("/POST/OUTCOME", body("16777216", "3"), token).Status, 201);
  const TAnswer stored = transferInfo();
  ASSERT_EQ(stored.Status, 200) << stored.Reason;
  // Parsing without exceptions yields a discarded value for bad JSON. A missing member reads as 0,
  // which matches neither expected count.
  const auto counts = nlohmann::json::parse(stored.Body, nullptr, false);
  EXPECT_EQ(counts.value("GestationalSacs", 0), 16777216);
  EXPECT_EQ(counts.value("FetalHeartBeat", 0), 3);

  // Each row has one bad count beside a valid 1, so the reason must name the right member.
  // -16777217 tests the lower side. 1e308 is echoed as 1e+308, printed from the parsed number and
  // not copied from the input.
  const struct {
    std::string Sacs, HeartBeat, Reason;
  } refused[] = {
      {"1e308", "1", "'GestationalSacs' value is invalid: 1e+308"},
      {"2147483648", "1", "'GestationalSacs' value is invalid: 2147483648"},
      {"16777217", "1", "'GestationalSacs' value is invalid: 16777217"},
      {"1", "9223372036854775807", "'FetalHeartBeat' value is invalid: 9223372036854775807"},
      {"1", "-16777217", "'FetalHeartBeat' value is invalid: -16777217"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Reason);
    const TAnswer answer = Post("/POST/OUTCOME", body(c.Sacs, c.HeartBeat), token);
    EXPECT_EQ(answer.Status, 400);
    EXPECT_EQ(answer.Reason, c.Reason);
  }
  const TAnswer after = transferInfo();
  EXPECT_EQ(after.Status, 200);
  // The body is compared whole with the one from before, so a refused post that changed even one
  // field would show.
  EXPECT_EQ(after.Body, stored.Body);
}

}  // namespace

}  // namespace ovix
