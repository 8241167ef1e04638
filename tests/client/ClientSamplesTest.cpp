// The demo client's buttons against an installation generated with the client samples: the real
// server over TLS answers each fixed sample request with 200 (201 for the posts), and about the
// very records the request names.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "ClientSamples.h"
#include "E2EFixture.h"
#include "RequestCounters.h"

namespace ovix {

namespace {

using nlohmann::json;

class TClientSamplesTest : public e2e::TE2ETest {
 protected:
  void StartWithSamples() {
    e2e::TServerOptions options;
    options.Sample.ClientSamples = true;
    // Past well 3 (no evaluation, no score) and well 4 (no fate), which the client's embryo data
    // request must take in its stride.
    options.Sample.WellsPerSlide = 5;
    options.Sample.FocalPlanes = 3;
    // Every button in one go: far more requests in a second than a person would click.
    options.RequestsPerSecond = 100000;
    StartServer(options);
  }

  e2e::TAnswer Send(e2e::TClient& client, const std::string& token,
                    const clienttest::TButtonRequest& request) {
    return client.Send(request.Method, request.Target, {{"API-token", token}}, request.Body,
                       request.Method == "POST" ? "application/json" : "");
  }
};

json ParseJSON(const std::string& body) { return json::parse(body, nullptr, false); }

TEST_F(TClientSamplesTest, EveryButtonOfTheDemoClientIsAnsweredAboutItsSample) {
  StartWithSamples();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();

  const std::string& P = clienttest::SamplePatient;
  const std::string E1 = "D2012.03.04_S0005_I006-1";
  const std::string& E2 = clienttest::SampleEmbryo;
  // What the answers must say about the records the buttons name (JSON pointer -> value).
  const std::map<std::string, std::map<std::string, json>> expected = {
      {"btnGetPatient", {{"/PatientIDx", P}, {"/PatientID", "7395-5186"}}},
      {"btnGetTreatments", {{"/TreatmentList", json::array({"Timelapse"})}}},
      {"btnGetEmbryoIDs", {{"/EmbryoIDList", json::array({E1, E2})}}},
      {"btnGetFertilizationTime", {{"/FertilizationTime", "2012.03.04 09:20:00"}}},
      {"btnGetEmbryoDetails", {{"/InstrumentNumber", 6}, {"/WellNumber", 2}}},
      {"btnGetEmbryoFate", {{"/EmbryoFate", "Transfer"}}},
      // The posted outcome moved well 2 to a date of its own; well 1 keeps the sample date, so
      // the transfer on it is still found, with well 1 alone.
      {"btnGetTransfers", {{"/TransferList", json::array({"2017.01.09", "2017.01.23"})}}},
      {"btnGetTransferInfo", {{"/EmbryoIdList", json::array({E1})}}},
      {"btnGetOxaScore", {{"/Scores/0/EmbryoID", "D2012.03.04_S0131_I006-2"}}},
      {"btnLookupBarcode", {{"/PatientIDx", P}, {"/TreatmentName", "Timelapse"}}},
      {"btnGetImageTime", {{"/ImageTime", "11.17 h"}}},
  };

  for (const clienttest::TButtonRequest& request : clienttest::SampleRequests()) {
    SCOPED_TRACE(request.Button);
    const e2e::TAnswer answer = Send(client, token, request);
    ASSERT_TRUE(answer.Error.empty()) << answer.Error;
    EXPECT_EQ(answer.Status, request.Method == "POST" ? 201 : 200) << answer.Reason;
    if (request.Method == "POST") continue;
    const std::string type = answer.Header("Content-Type");
    if (type.starts_with("image/jpeg")) {
      EXPECT_TRUE(answer.Body.starts_with("\xFF\xD8\xFF"));
    } else if (type.starts_with("images/zip")) {
      EXPECT_TRUE(answer.Body.starts_with("PK\x03\x04"));
    } else {
      const json value = ParseJSON(answer.Body);
      ASSERT_FALSE(value.is_discarded()) << answer.Body;
      const auto found = expected.find(request.Button);
      if (found == expected.end()) continue;
      for (const auto& [pointer, want] : found->second)
        EXPECT_EQ(value.value(json::json_pointer(pointer), json()), want)
            << pointer << " in " << answer.Body;
    }
  }
}

// The client's time counters step on by 1.1 hours a click; its sample slide has a picture within
// the 10 minutes it allows for every value they reach before the late picture at 150.25 hours.
TEST_F(TClientSamplesTest, ImageTimeButtonFindsAPictureAtEveryClickUpToTheLatePicture) {
  StartWithSamples();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();

  TRequestCounters counters;
  int clicks = 0;
  for (float hours = counters.NextImageTime(); hours <= 150.25f;
       hours = counters.NextImageTime(), ++clicks) {
    const std::string text = FormatGeneral15(hours);
    SCOPED_TRACE(text);
    const e2e::TAnswer answer = client.Send("GET",
                                            "/GET/IMAGETIME?embryoID=" + clienttest::SampleEmbryo +
                                                "&imageTime=" + text + "&maxDiff=10",
                                            {{"API-token", token}});
    ASSERT_EQ(answer.Status, 200) << answer.Reason << answer.Error;
  }
  EXPECT_GT(clicks, 120);
}

}  // namespace

}  // namespace ovix
