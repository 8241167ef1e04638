/*
 * Keeps request counts in memory, renders them as one text and answers scrapes of it over a small
 * HTTP listener. RecordRequest folds a path into a bounded label and updates that route's series
 * under FLock; Render takes the same lock for those series, then adds the atomic connection
 * counters, the sample source's values and the process figures. TMetricsServer forwards to TImpl,
 * whose single thread accepts connections and calls Render for a GET of /metrics. The server holds
 * the metrics by reference, so the TMetrics object must outlive it.
 */
#include "Metrics.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "ApiVocabulary.h"
#include "Platform.h"
#include "Text.h"

namespace ovix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr char kHealthRoute[] = "/HEALTH";

// to_chars without a precision writes the shortest text that reads back as the same double, with a
// point whatever the locale: 0.005 gives "0.005" and 10 gives "10". That text is at most 24
// characters, so 32 bytes suffice and the error code needs no test.
std::string Number(double AValue) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, AValue);
  return std::string(buffer, result.ptr);
}

// Counters keep their own overload because a double would round whole numbers above 2^53.
std::string Number(std::uint64_t AValue) { return std::to_string(AValue); }

void Header(std::string& AOut, const std::string& AName, const std::string& AHelp,
            const std::string& AType) {
  AOut += "# HELP " + AName + " " + AHelp + "\n# TYPE " + AName + " " + AType + "\n";
}

}  // namespace

// Returns the table's spelling, not the client's, so paths differing only in case share one entry,
// and no client text reaches the label that Render writes between quotes without escaping.
std::string TMetrics::RouteLabel(std::string_view APath) {
  for (std::string_view route : RouteList)
    if (SameText(route, APath)) return std::string(route);
  if (SameText(kHealthRoute, APath)) return kHealthRoute;
  return "other";
}

void TMetrics::RecordRequest(std::string_view APath, int AStatus, double ASeconds,
                             std::uint64_t ABytes) {
  const std::string route = RouteLabel(APath);
  std::lock_guard lock(FLock);
  // The first request of a route creates its zeroed series here; a route nobody asked for has no
  // lines in the scrape.
  TRouteSeries& series = FRoutes[route];
  ++series.Statuses[AStatus];
  // Buckets are cumulative, as the format wants: 0.03 s raises the eight from 0.05 to 10, while 12
  // s raises none and shows only in Count, which Render prints as +Inf.
  for (std::size_t i = 0; i < DurationBuckets.size(); ++i)
    if (ASeconds <= DurationBuckets[i]) ++series.Buckets[i];
  ++series.Count;
  series.Sum += ASeconds;
  FBytesSent += ABytes;
}

std::string TMetrics::Render() const {
  std::string out;
  {
    std::lock_guard lock(FLock);
    Header(out, "ovix_requests_total", "Requests answered, by route and status.", "counter");
    // The routes are walked once per metric, not once in all, because the lines of one metric must
    // stay together under its header.
    for (const auto& [route, series] : FRoutes)
      for (const auto& [status, count] : series.Statuses)
        out += "ovix_requests_total{route=\"" + route + "\",status=\"" + std::to_string(status) +
               "\"} " + Number(count) + "\n";
    Header(out, "ovix_request_duration_seconds", "Time to answer a request, by route.",
           "histogram");
    for (const auto& [route, series] : FRoutes) {
      const std::string label = "route=\"" + route + "\"";
      for (std::size_t i = 0; i < DurationBuckets.size(); ++i)
        out += "ovix_request_duration_seconds_bucket{" + label + ",le=\"" +
               Number(DurationBuckets[i]) + "\"} " + Number(series.Buckets[i]) + "\n";
      out += "ovix_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
             Number(series.Count) + "\n";
      out += "ovix_request_duration_seconds_sum{" + label + "} " + Number(series.Sum) + "\n";
      out += "ovix_request_duration_seconds_count{" + label + "} " + Number(series.Count) + "\n";
    }
    Header(out, "ovix_response_body_bytes_total", "Body bytes of the answers sent.", "counter");
    out += "ovix_response_body_bytes_total " + Number(FBytesSent) + "\n";
  }
  // From here on FLock is released. A sample source may therefore record a request or take locks
  // of its own without deadlocking, but these figures can be slightly newer than the route series
  // above.
  Header(out, "ovix_connections_opened_total", "Client connections accepted.", "counter");
  out += "ovix_connections_opened_total " + Number(FConnectionsOpened.load()) + "\n";
  Header(out, "ovix_connections_refused_total",
         "Client connections closed at once because every slot was taken.", "counter");
  out += "ovix_connections_refused_total " + Number(FConnectionsRefused.load()) + "\n";
  // Calling an empty std::function would throw, so without a source this part is left out.
  if (FSampleSource)
    for (const TSample& sample : FSampleSource()) {
      Header(out, sample.Name, sample.Help, sample.Type);
      out += sample.Name + " " + Number(sample.Value) + "\n";
    }
  // The series every exporter has, under the names monitors look for.
  Header(out, "ovix_build_info", "The server's version; always 1.", "gauge");
  out += "ovix_build_info{version=\"" OVIX_VERSION "\"} 1\n";
  const TProcessStats process = ReadProcessStats();
  const long maxFiles = OpenFileLimit();
  const TSample processSamples[] = {
      {"process_cpu_seconds_total", "User and system CPU time spent in seconds.", "counter",
       process.CPUSeconds},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
       process.ResidentBytes},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
       process.VirtualBytes},
      {"process_open_fds", "Number of open file descriptors.", "gauge", process.OpenFiles},
      {"process_max_fds", "Maximum number of open file descriptors.", "gauge",
       static_cast<double>(maxFiles)},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       "gauge", process.StartTime},
  };
  for (const TSample& sample : processSamples) {
    // A negative value gets neither header nor line; 0 is still written.
    if (sample.Value < 0) continue;
    Header(out, sample.Name, sample.Help, sample.Type);
    out += sample.Name + " " + Number(sample.Value) + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The listener: one io_context on one thread; every connection has five seconds for its request
// and its answer, so a client that connects and sends nothing cannot hold the scrape port.

class TMetricsServer::TImpl {
 public:
  explicit TImpl(const TMetrics& AMetrics) : FMetrics(AMetrics), FAcceptor(FIO), FRetry(FIO) {}

  void Start(const std::string& AAddress, unsigned short APort) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(AAddress, ec);
    // make_address takes only a literal IP address and resolves no names, so "localhost" ends
    // here.
    if (ec) throw std::runtime_error("Invalid metrics address: " + AAddress);
    const tcp::endpoint endpoint(address, APort);
    FAcceptor.open(endpoint.protocol(), ec);
    // Each step runs only while ec is clear, so the exception below carries the first failure.
    if (!ec && ListenersReuseAddress())
      FAcceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) FAcceptor.bind(endpoint, ec);
    if (!ec) FAcceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      throw std::runtime_error("Metrics port " + std::to_string(APort) + " on " + AAddress +
                               " cannot be bound: " + ec.message());
    FPort = FAcceptor.local_endpoint().port();
    // The first accept must be pending before the thread starts: run() returns at once when the
    // io_context has no work.
    Accept();
    FThread = std::thread([this] { FIO.run(); });
  }

  void Stop() {
    // Makes a second Stop, or one without a Start, do nothing; the destructor relies on this.
    if (!FThread.joinable()) return;
    asio::post(FIO, [this] {
      beast::error_code ec;
      FAcceptor.close(ec);
    });
    // run() returns once the handler in progress ends, without waiting for open sessions, so the
    // join is not held up for their five seconds.
    FIO.stop();
    FThread.join();
    FPort = 0;
  }

  unsigned short Port() const { return FPort; }

 private:
  // One connection, kept alive only by the shared_ptr its pending handler captured: when a handler
  // ends without starting another operation, the session is destroyed and its socket closed. It
  // must be owned by a shared_ptr before Run, or shared_from_this throws.
  struct TSession : std::enable_shared_from_this<TSession> {
    TSession(tcp::socket ASocket, const TMetrics& AMetrics)
        : Stream(std::move(ASocket)), Metrics(AMetrics) {}
    beast::tcp_stream Stream;
    beast::flat_buffer Buffer;
    http::request<http::string_body> Request;
    http::response<http::string_body> Response;
    const TMetrics& Metrics;

    void Run() {
      // Set once for the whole exchange; Answer does not renew it, so a slow request leaves less
      // time for the write.
      Stream.expires_after(std::chrono::seconds(5));
      http::async_read(Stream, Buffer, Request,
                       [self = shared_from_this()](beast::error_code AError, std::size_t) {
                         // After a timeout, a disconnect or a malformed request nothing is sent;
                         // dropping self closes the connection.
                         if (!AError) self->Answer();
                       });
    }
    void Answer() {
      Response.version(11);
      Response.keep_alive(false);
      // The method is tested before the target, so a POST to an unknown path gets 405, not 404.
      // The target must match exactly: "/metrics?x=1" is a 404.
      if (Request.method() != http::verb::get) {
        Response.result(http::status::method_not_allowed);
        Response.set(http::field::allow, "GET");
      } else if (Request.target() != "/metrics") {
        Response.result(http::status::not_found);
      } else {
        Response.result(http::status::ok);
        Response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        Response.body() = Metrics.Render();
      }
      // Sets Content-Length from the body, so it has to follow the last change to it.
      Response.prepare_payload();
      // The write refers to Response until it completes, which is why the response is a member and
      // not a local.
      http::async_write(Stream, Response,
                        [self = shared_from_this()](beast::error_code, std::size_t) {
                          beast::error_code ignored;
                          self->Stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        });
    }
  };

  // Keeps one accept pending at a time; each completion starts the next, directly or through the
  // retry timer, until the acceptor is closed.
  void Accept() {
    FAcceptor.async_accept([this](beast::error_code AError, tcp::socket ASocket) {
      if (AError == asio::error::operation_aborted || !FAcceptor.is_open()) return;
      if (!AError) {
        // Run starts the read, whose handler takes shared ownership before this temporary pointer
        // goes away.
        std::make_shared<TSession>(std::move(ASocket), FMetrics)->Run();
        Accept();
        return;
      }
      // Out of descriptors, most likely: try again shortly instead of spinning.
      FRetry.expires_after(std::chrono::milliseconds(100));
      FRetry.async_wait([this](beast::error_code AWaitError) {
        if (!AWaitError) Accept();
      });
    });
  }

  const TMetrics& FMetrics;
  // Declared before the acceptor and the timer because both are built on it and must be destroyed
  // before it.
  asio::io_context FIO;
  tcp::acceptor FAcceptor;
  asio::steady_timer FRetry;
  std::thread FThread;
  unsigned short FPort = 0;
};

TMetricsServer::TMetricsServer(const TMetrics& AMetrics)
    : FImpl(std::make_unique<TImpl>(AMetrics)) {}
// The thread must be joined before FImpl goes, since destroying a joinable std::thread terminates
// the process.
TMetricsServer::~TMetricsServer() { Stop(); }
void TMetricsServer::Start(const std::string& AAddress, unsigned short APort) {
  FImpl->Start(AAddress, APort);
}
void TMetricsServer::Stop() { FImpl->Stop(); }
unsigned short TMetricsServer::LocalPort() const { return FImpl->Port(); }

}  // namespace ovix
