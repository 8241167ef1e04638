// The metrics port of the running server: off unless configured, and when on, the counts of
// what clients did, scraped the way Prometheus scrapes.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "ApiManager.h"
#include "E2EFixture.h"

namespace ovix {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

using e2e::TAnswer;

// A port that was free a moment ago.
unsigned short FreePort() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string Scrape(unsigned short APort) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(5));
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), APort));
  http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return response.result_int() == 200 ? response.body() : std::string();
}

// The value of one series in a scrape, -1 when it is not there.
double Value(const std::string& AScrape, const std::string& ASeries) {
  const std::string start = "\n" + ASeries + " ";
  const size_t at = ("\n" + AScrape).find(start);
  if (at == std::string::npos) return -1;
  return std::stod(AScrape.substr(at + start.size() - 1));
}

class TMetricsE2ETest : public e2e::TE2ETest {
 protected:
  void StartWithMetrics(e2e::TServerOptions AOptions = {}) {
    FMetricsPort = FreePort();
    AOptions.ExtraIni += "[Connection]\nMetricsPort=" + std::to_string(FMetricsPort) + "\n";
    StartServer(AOptions);
  }

  // An answer is counted just after its last byte left, so a scrape right after the client read
  // it may come a moment early: scrape until the series shows the value.
  double WaitFor(const std::string& ASeries, double AExpected) {
    double value = -1;
    for (int i = 0; i < 200; ++i) {
      value = Value(Scrape(FMetricsPort), ASeries);
      if (value == AExpected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return value;
  }

  unsigned short FMetricsPort = 0;
};

TEST_F(TMetricsE2ETest, OffUnlessAPortIsSet) {
  StartServer();
  EXPECT_EQ(Manager().MetricsPort(), 0);
}

TEST_F(TMetricsE2ETest, ScrapeCountsWhatClientsDid) {
  StartWithMetrics();
  ASSERT_EQ(Manager().MetricsPort(), FMetricsPort);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());

  std::uint64_t bodyBytes = std::string(R"({"Token":""})").size() + token.size();  // the login
  int connections = 1;
  const auto count = [&](const TAnswer& AAnswer) {
    bodyBytes += AAnswer.Body.size();
    ++connections;
    return AAnswer.Status;
  };
  EXPECT_EQ(count(Get("/GET/PATIENTS", {}, token)), 200);
  EXPECT_EQ(count(Get("/get/patients", {}, token)), 200);
  EXPECT_EQ(count(Get("/GET/PATIENTS")), 401);
  EXPECT_EQ(count(Get("/GET/SYSTEMINFO", {}, token)), 200);
  EXPECT_EQ(count(Get("/NO/SUCH/ROUTE", {}, token)), 404);
  EXPECT_EQ(count(Get("/HEALTH")), 200);
  // A streamed answer counts the bytes of its chunks.
  const std::string embryo =
      Installation().Patients.at(0).Treatments.at(0).Slides.at(0).Embryos.at(0).EmbryoID;
  EXPECT_EQ(count(Get("/GET/ALLIMAGES", {{"embryoID", embryo}}, token)), 200);
  {
    e2e::TClient client(Port());
    ASSERT_TRUE(client.Open());
    ++connections;
    EXPECT_EQ(client.Send("PUT", "/GET/PATIENTS").Status, 405);
  }

  EXPECT_EQ(WaitFor("ovix_connections_opened_total", connections), connections);
  EXPECT_EQ(WaitFor("ovix_requests_total{route=\"/HEALTH\",status=\"200\"}", 1), 1);
  EXPECT_EQ(WaitFor("ovix_requests_total{route=\"/GET/PATIENTS\",status=\"405\"}", 1), 1);
  EXPECT_EQ(WaitFor("ovix_connections_open", 0), 0);
  const std::string scrape = Scrape(FMetricsPort);
  const struct {
    const char* Series;
    double Value;
  } expected[] = {
      {"ovix_requests_total{route=\"/LOGIN\",status=\"200\"}", 1},
      {"ovix_requests_total{route=\"/GET/PATIENTS\",status=\"200\"}", 2},
      {"ovix_requests_total{route=\"/GET/PATIENTS\",status=\"401\"}", 1},
      {"ovix_requests_total{route=\"/GET/SYSTEMINFO\",status=\"200\"}", 1},
      {"ovix_requests_total{route=\"/GET/ALLIMAGES\",status=\"200\"}", 1},
      {"ovix_requests_total{route=\"other\",status=\"404\"}", 1},
      {"ovix_request_duration_seconds_count{route=\"/GET/PATIENTS\"}", 4},
      {"ovix_request_duration_seconds_bucket{route=\"/GET/PATIENTS\",le=\"+Inf\"}", 4},
      {"ovix_response_body_bytes_total", static_cast<double>(bodyBytes)},
      {"ovix_connections_refused_total", 0},
      {"ovix_tokens_active", 1},
      {"ovix_database_busy_retries_total", 0},
  };
  for (const auto& e : expected) EXPECT_EQ(Value(scrape, e.Series), e.Value) << e.Series;
  // Counted for the whole process, so other tests of it may have lost lines before.
  EXPECT_GE(Value(scrape, "ovix_audit_write_failures_total"), 0);
}

TEST_F(TMetricsE2ETest, RefusedConnectionsAndBusyRetriesAreCounted) {
  e2e::TServerOptions options;
  options.MaxConnections = 1;
  options.RetryAttempts = 2;
  options.BusyTimeout_ms = 50;
  StartWithMetrics(options);
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(WaitFor("ovix_connections_open", 0), 0) << "the login's connection has ended";
  {
    e2e::TClient held(Port());
    ASSERT_TRUE(held.Open());
    ASSERT_EQ(WaitFor("ovix_connections_open", 1), 1);
    e2e::TClient refused(Port());
    EXPECT_FALSE(refused.Open() && refused.Send("GET", "/HEALTH").Status != 0);
    EXPECT_EQ(WaitFor("ovix_connections_refused_total", 1), 1);
  }
  EXPECT_EQ(WaitFor("ovix_connections_open", 0), 0);

  // Another program holds the write lock of the patients file, so every attempt of a post finds
  // it busy: one warning 201 per attempt, each counted.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((DataFolder() / "PatientsDB.fdb").string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const TAnswer busy = Post(
      "/POST/PATIENT",
      R"({"PatientIDx":"B1","PatientID":"B-1","FirstName":"A","LastName":"B","DateOfBirth":"2000.01.01"})",
      token);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(busy.Status, 503) << busy.Reason;
  const int warnings = e2e::CountContaining(LogLines(), "WARNING : 201 : ");
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(WaitFor("ovix_database_busy_retries_total", warnings), warnings);
}

TEST_F(TMetricsE2ETest, LostAuditLinesAreCounted) {
  StartWithMetrics();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const double before = Value(Scrape(FMetricsPort), "ovix_audit_write_failures_total");
  ASSERT_GE(before, 0);
  // A file where the audit folder was: neither the day's line nor the event can be written.
  std::filesystem::remove_all(Folder() / "audit");
  std::ofstream(Folder() / "audit") << "in the way\n";
  EXPECT_EQ(Get("/GET/PATIENTS", {}, token).Status, 200);
  EXPECT_GE(Value(Scrape(FMetricsPort), "ovix_audit_write_failures_total"), before + 2);
}

TEST_F(TMetricsE2ETest, AMetricsPortThatCannotBeBoundStopsTheStart) {
  StartWithMetrics();
  Manager().Stop();
  EXPECT_EQ(Manager().MetricsPort(), 0) << "Stop ends the metrics too";
  // Another program takes the port while the API is stopped.
  boost::asio::io_context io;
  tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), FMetricsPort});
  EXPECT_THROW(Manager().Start(), std::runtime_error);
  EXPECT_FALSE(Manager().Listener().Active()) << "nothing listens after a failed start";
  EXPECT_EQ(Manager().MetricsPort(), 0);
  taken.close();
  EXPECT_TRUE(Manager().Start());
  EXPECT_EQ(Manager().MetricsPort(), FMetricsPort);
}

}  // namespace

}  // namespace ovix
