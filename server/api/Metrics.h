#pragma once

// TMetrics: the counters a monitor scrapes, in the Prometheus text format (version 0.0.4), and
// TMetricsServer, the plain-HTTP listener that serves them as "GET /metrics" on a port of its
// own, bound to the loopback address unless the configuration names another.
//
// Only routes of the API are labels: any other path is counted as "other", so a client that
// sends random paths cannot grow the set of series. Gauges (connections open, tokens active)
// and counters kept elsewhere (database busy retries, log write failures) are not stored here:
// the owner of the metrics hands a source that reads them at scrape time.
//
// Thread-safety: RecordRequest and RecordRefusedConnection are called on connection threads,
// Render on the metrics thread; one mutex guards the per-route series.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovix {

class TMetrics {
 public:
  // Upper bounds of the request duration histogram, in seconds; +Inf follows.
  static constexpr std::array<double, 11> DurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                             0.5,   1,    2.5,   5,    10};

  // Values read at scrape time: name, help text, type ("gauge" or "counter"), value.
  struct TSample {
    std::string Name;
    std::string Help;
    std::string Type;
    double Value = 0;
  };
  using TSampleSource = std::function<std::vector<TSample>()>;

  // The route label of a request path: the route as the API names it when the path is one of
  // them (case ignored), "/HEALTH" for the health route, else "other".
  static std::string RouteLabel(std::string_view APath);

  void RecordRequest(std::string_view APath, int AStatus, double ASeconds, std::uint64_t ABytes);
  void RecordConnectionOpened() { ++FConnectionsOpened; }
  void RecordRefusedConnection() { ++FConnectionsRefused; }
  void SetSampleSource(TSampleSource ASource) { FSampleSource = std::move(ASource); }

  // The whole scrape answer.
  std::string Render() const;

 private:
  struct TRouteSeries {
    std::map<int, std::uint64_t> Statuses;  // status -> requests
    std::array<std::uint64_t, DurationBuckets.size()> Buckets{};
    std::uint64_t Count = 0;
    double Sum = 0;
  };
  mutable std::mutex FLock;
  std::map<std::string, TRouteSeries> FRoutes;
  std::uint64_t FBytesSent = 0;
  std::atomic<std::uint64_t> FConnectionsOpened{0};
  std::atomic<std::uint64_t> FConnectionsRefused{0};
  TSampleSource FSampleSource;
};

// Serves "GET /metrics" over plain HTTP/1.1 on one thread; any other path is 404, any other
// method 405. Start throws std::runtime_error when the address cannot be bound.
class TMetricsServer {
 public:
  explicit TMetricsServer(const TMetrics& AMetrics);
  ~TMetricsServer();  // stops
  TMetricsServer(const TMetricsServer&) = delete;
  TMetricsServer& operator=(const TMetricsServer&) = delete;

  void Start(const std::string& AAddress, unsigned short APort);
  void Stop();
  // The bound port (the picked one when started with port 0); 0 while stopped.
  unsigned short LocalPort() const;

 private:
  class TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace ovix
