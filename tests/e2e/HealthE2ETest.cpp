// "/HEALTH" as a load balancer or monitor uses it: no token, no audit entry, no rate count,
// and only whether the server can serve.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "E2EFixture.h"

namespace ovix {

namespace {

using e2e::TAnswer;

class THealthE2ETest : public e2e::TE2ETest {};

TEST_F(THealthE2ETest, IdleUntilTheFilesAppearThenReady) {
  e2e::TServerOptions options;
  options.EmptyDataFolder = true;
  StartServer(options);
  const TAnswer idle = Get("/HEALTH");
  EXPECT_EQ(idle.Status, 503);
  EXPECT_EQ(idle.Reason, "Service Unavailable");
  EXPECT_EQ(idle.Body, R"({"Status":"Idle"})");
  EXPECT_EQ(idle.Header("Content-Type"), "application/json; charset=utf-8");

  // Entry by entry into the folder that is there (MinGW's library refuses to copy a folder onto
  // an existing one).
  for (const auto& entry : std::filesystem::directory_iterator(Folder() / "staging"))
    std::filesystem::copy(entry.path(), DataFolder() / entry.path().filename(),
                          std::filesystem::copy_options::recursive);
  ASSERT_EQ(Timers().Fire(300000), 1);
  const TAnswer ready = Get("/HEALTH");
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Reason, "OK");
  EXPECT_EQ(ready.Body, R"({"Status":"Ready"})");
}

TEST_F(THealthE2ETest, NeedsNoTokenWritesNoAuditAndCountsAgainstNoLimit) {
  e2e::TServerOptions options;
  options.RequestsPerSecond = 1;
  StartServer(options);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const size_t auditBefore = AuditLines().size();
  const auto eventLines = [&] {
    size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Folder() / "audit" / "events")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) ++lines;
    }
    return lines;
  };
  const size_t eventsBefore = eventLines();
  ASSERT_GT(eventsBefore, 0u) << "the login left its event";

  // Whatever the path's case, with or without a token, past any rate limit.
  for (const char* path : {"/HEALTH", "/health", "/Health"}) {
    EXPECT_EQ(Get(path).Body, R"({"Status":"Ready"})") << path;
    EXPECT_EQ(Get(path, {}, token).Status, 200) << path;
    EXPECT_EQ(Get(path, {}, "not a token").Status, 200) << path;
  }
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Open()) << client.Error();
  const TAnswer head = client.Send("HEAD", "/HEALTH");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "18");
  EXPECT_EQ(AuditLines().size(), auditBefore) << "no audit entry";
  EXPECT_EQ(eventLines(), eventsBefore) << "no audit event";
  // The token's one request of this second is still there.
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 429);
  EXPECT_EQ(Get("/HEALTH", {}, token).Status, 200);
  EXPECT_EQ(e2e::CountContaining(LogLines(), "ERROR   : 140"), 1) << "only the one refusal";

  // A path with more behind it is another route, refused as every unknown one.
  EXPECT_EQ(Get("/HEALTH/", {}, "").Status, 401);
}

}  // namespace

}  // namespace ovix
