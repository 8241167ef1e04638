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

const std::string kEllipsis = "\xE2\x80\xA6";

class TInputBoundsE2ETest : public e2e::TE2ETest {
 protected:
  // Bodies of a mebibyte of input and more must reach the handlers.
  void StartWithLargeBodies(const std::string& AExtraConnectionSettings = "") {
    e2e::TServerOptions options;
    options.ExtraConnectionSettings = AExtraConnectionSettings;
    options.RequestsPerSecond = 1000;
    options.BeforeStart = [](TAPIManager& AManager) {
      AManager.Listener().Limits.MaxBodyBytes = 4 * 1024 * 1024;
    };
    StartServer(options);
  }

  std::uintmax_t LogSize() const {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(Folder() / "general.log", ec);
    return ec ? 0 : size;
  }

  // A slide of the generated installation with embryos, and a well of it that holds none.
  void SlideWithAFreeWell(std::string& AEmbryoID, std::string& AFreeWellID) const {
    for (const auto& patient : Installation().Patients)
      for (const auto& treatment : patient.Treatments)
        for (const auto& slide : treatment.Slides) {
          if (slide.Embryos.empty()) continue;
          for (int well = 1; well <= 16; ++well) {
            bool used = false;
            for (const auto& embryo : slide.Embryos) used = used || embryo.WellNumber == well;
            if (used) continue;
            AEmbryoID = slide.Embryos.front().EmbryoID;
            AFreeWellID = slide.SlideID + "-" + std::to_string(well);
            return;
          }
        }
    FAIL() << "no slide with embryos and a free well";
  }
};

TEST_F(TInputBoundsE2ETest, MebibyteUserNameGivesABoundedLogLineAndReasonPhrase) {
  // Twenty tries from one address: the login throttle would stop them at ten.
  StartWithLargeBodies("LoginFailuresAllowed=0\n");
  const std::string name(1024 * 1024, 'u');
  const std::string shown = "Unknown user: " + std::string(256, 'u') + kEllipsis;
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
    EXPECT_LE(line.size(), TLog::MaxLineBytes);
    if (line.find("ERROR   : 130") != std::string::npos) {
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
  EXPECT_NE(listed.Body.find("\"" + treatment + "\""), std::string::npos);

  // Input echoed in status texts, and a long path in the request line of the debug log.
  struct TCase {
    const char* Name;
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

}  // namespace

}  // namespace ovix
