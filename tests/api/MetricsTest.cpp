// The scrape text of the metrics and the plain-HTTP port that serves it.

#include "Metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#define TEST_NULL_DEVICE "NUL"
#else
#define TEST_NULL_DEVICE "/dev/null"
#endif

namespace ovix {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Fetch fills these fields by position in its return statement, so their order here must match the
// order there.
struct THTTPAnswer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

// Makes one blocking request on a connection of its own and returns the parts of the answer that
// the tests compare. The calls used are the ones without an error code, so a refused connection or
// a broken answer throws and fails the test, instead of coming back as Status 0.
THTTPAnswer Fetch(unsigned short APort, http::verb AMethod, const std::string& ATarget) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(5));
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), APort));
  // Beast writes HTTP/1.1 as 11. That version requires a Host field, which the next line sets.
  http::request<http::empty_body> request(AMethod, ATarget, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {static_cast<int>(response.result_int()), std::string(response[http::field::content_type]),
          response.body()};
}

}  // namespace

// Letter case does not matter, but the whole path has to match: one more letter after a known
// route already gives "other". Paths made up by a client thus share a single label instead of
// adding a new series each.
TEST(Metrics, RouteLabelsAreTheApiRoutesOrOther) {
  const struct {
    const char* Path;
    const char* Label;
  } cases[] = {
      {"/GET/PATIENTS", "/GET/PATIENTS"},
      {"/get/patients", "/GET/PATIENTS"},
      {"/LOGIN", "/LOGIN"},
      {"/health", "/HEALTH"},
      {"/GET/PATIENTSX", "other"},
      {"/../etc/passwd", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(TMetrics::RouteLabel(c.Path), c.Label) << c.Path;
}

TEST(Metrics, CountsRequestsByRouteAndStatusWithTheirDurations) {
  TMetrics metrics;
  metrics.RecordRequest("/GET/PATIENTS", 200, 0.003, 100);
  metrics.RecordRequest("/get/patients", 200, 0.2, 50);
  metrics.RecordRequest("/GET/PATIENTS", 401, 0.001, 0);
  metrics.RecordRequest("/random/path/1", 404, 0.001, 0);
  metrics.RecordRequest("/random/path/2", 404, 0.001, 0);
  metrics.RecordConnectionOpened();
  metrics.RecordRefusedConnection();
  metrics.SetSampleSource([] {
    return std::vector<TMetrics::TSample>{
        {"ovix_tokens_active", "Tokens that have not expired.", "gauge", 3}};
  });
  const std::string text = metrics.Render();
  // The line end belongs to what is looked for, so that a count of 2 is not found in 20. The last
  // entry spans two lines and so also requires the TYPE line to stand directly before its sample.
  for (const char* line : {
           "ovix_requests_total{route=\"/GET/PATIENTS\",status=\"200\"} 2\n",
           "ovix_requests_total{route=\"/GET/PATIENTS\",status=\"401\"} 1\n",
           "ovix_requests_total{route=\"other\",status=\"404\"} 2\n",
           "ovix_request_duration_seconds_bucket{route=\"/GET/PATIENTS\",le=\"0.005\"} 2\n",
           "ovix_request_duration_seconds_bucket{route=\"/GET/PATIENTS\",le=\"0.25\"} 3\n",
           "ovix_request_duration_seconds_bucket{route=\"/GET/PATIENTS\",le=\"+Inf\"} 3\n",
           "ovix_request_duration_seconds_count{route=\"/GET/PATIENTS\"} 3\n",
           "ovix_response_body_bytes_total 150\n",
           "ovix_connections_opened_total 1\n",
           "ovix_connections_refused_total 1\n",
           "# TYPE ovix_tokens_active gauge\novix_tokens_active 3\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

namespace {

// The value of a series without labels in a scrape text; -1 when it is missing or its HELP and
// TYPE lines do not stand right before it.
double SeriesValue(const std::string& AText, const std::string& AName, const char* AType) {
  const std::string head = "# TYPE " + AName + " " + AType + "\n" + AName + " ";
  const std::size_t at = AText.find(head);
  if (at == std::string::npos || AText.rfind("# HELP " + AName + " ", at) == std::string::npos)
    return -1;
  return std::stod(AText.substr(at + head.size()));
}

}  // namespace

TEST(Metrics, BuildInfoAndProcessSeriesAreThereUnderTheirUsualNames) {
  const auto now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  TMetrics metrics;
  const std::string before = metrics.Render();
  EXPECT_NE(before.find("# TYPE ovix_build_info gauge\novix_build_info{version=\"" OVIX_VERSION
                        "\"} 1\n"),
            std::string::npos)
      << before;
  EXPECT_GE(SeriesValue(before, "process_cpu_seconds_total", "counter"), 0) << before;
  EXPECT_GT(SeriesValue(before, "process_resident_memory_bytes", "gauge"), 1 << 20) << before;
  // Windows may not tell the private bytes (Wine does not); then the series is left out.
  const double virtualBytes = SeriesValue(before, "process_virtual_memory_bytes", "gauge");
#ifdef _WIN32
  if (virtualBytes >= 0) {
    EXPECT_GT(virtualBytes, 1 << 20) << before;
  }
#else
  EXPECT_GT(virtualBytes, 1 << 20) << before;
#endif
  const double started = SeriesValue(before, "process_start_time_seconds", "gauge");
  EXPECT_LE(started, now + 1) << before;
  EXPECT_GT(started, now - 24 * 3600) << before;
  // The count follows the files this process opens. Windows may not count its handles (Wine
  // does not); then the series is left out.
  const double open = SeriesValue(before, "process_open_fds", "gauge");
#ifdef _WIN32
  if (open < 0) return;
#endif
  EXPECT_GT(open, 2) << before;
  std::vector<std::FILE*> files;
  for (int i = 0; i < 20; ++i) files.push_back(std::fopen(TEST_NULL_DEVICE, "r"));
  const double openAfter = SeriesValue(metrics.Render(), "process_open_fds", "gauge");
  for (std::FILE* file : files)
    if (file) std::fclose(file);
  EXPECT_GE(openAfter, open + 20);
#ifndef _WIN32
  EXPECT_GE(SeriesValue(before, "process_max_fds", "gauge"), open) << before;
#endif
}

TEST(MetricsServer, ServesTheScrapeTextOnlyAtGetMetrics) {
  TMetrics metrics;
  metrics.RecordRequest("/GET/SYSTEMINFO", 200, 0.01, 10);
  TMetricsServer server(metrics);
  // Port 0 lets the system pick a free port, and LocalPort then tells which one it was.
  server.Start("127.0.0.1", 0);
  ASSERT_NE(server.LocalPort(), 0);

  const THTTPAnswer scrape = Fetch(server.LocalPort(), http::verb::get, "/metrics");
  EXPECT_EQ(scrape.Status, 200);
  EXPECT_EQ(scrape.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scrape.Body.find("ovix_requests_total{route=\"/GET/SYSTEMINFO\",status=\"200\"} 1"),
            std::string::npos);
  // An unknown path gives 404, whereas the right path with another method gives 405.
  EXPECT_EQ(Fetch(server.LocalPort(), http::verb::get, "/other").Status, 404);
  EXPECT_EQ(Fetch(server.LocalPort(), http::verb::post, "/metrics").Status, 405);

  server.Stop();
  EXPECT_EQ(server.LocalPort(), 0);
}

// The first address cannot be parsed, while the second is well-formed and only fails on binding.
// Both must reach the caller as the same kind of exception.
TEST(MetricsServer, AnAddressThatCannotBeBoundThrows) {
  TMetrics metrics;
  TMetricsServer server(metrics);
  EXPECT_THROW(server.Start("not an address", 0), std::runtime_error);
  EXPECT_THROW(server.Start("192.0.2.1", 0), std::runtime_error);  // not an address of this host
}

}  // namespace ovix
