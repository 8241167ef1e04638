// Load client of the benchmarks: keep-alive TLS 1.2 connections (cipher AES128-GCM-SHA256 only,
// as the server and the reference nginx are set up) to one port on 127.0.0.1.
//
//   bench_load_client load --port P --headers FILE --requests FILE --connections N --seconds S
//                          [--warmup S] [--grace S] [--threads T] [--check-every K]
//     N connections send their requests one after the other for S seconds (answers that end in
//     the first --warmup seconds are not counted), then wait at most --grace seconds for the
//     answers still on their way; what has not come by then is given up and reported, not
//     counted. Last line: requests per second, milliseconds per request, the number of
//     requests given up, the 99th percentile of the counted requests' times in milliseconds,
//     and every request answered, the warm-up's included (what the server's CPU time was spent
//     on).
//
//   bench_load_client handshakes --port P --headers FILE --requests FILE --connections N
//                                --seconds S [--resume 0|1] [--threads T]
//     N clients each open a new connection (TCP and TLS handshake) for every request, send it,
//     read the answer and close. With --resume 1 each client offers the session of its last
//     connection, as a returning client does. Last line: connections per second, milliseconds
//     per connection (handshake and request), the share of handshakes that resumed a session,
//     and every connection made, the warm-up's included.
//
//   bench_load_client idle --port P --connections N --seconds S
//     Opens N connections (TLS handshake done), prints "open" once all are, holds them S
//     seconds without a request and closes them: what an idle connection costs the server.
//
//   bench_load_client probe --port P --headers FILE --probe FILE --background FILE
//                           [--repeats R] [--alone N]
//                           [--background-port Q --background-headers FILE]
//     The wait of one small request (the probe) on its own, then sent while a large request
//     (the background) is being answered on another connection: a quarter of the background's
//     own time after it, at most half a second. Alone, it is sent both back to back and after as
//     long an idle time as it has before each probe during the background: a request that comes
//     to an idle machine is slower than one that comes to a busy one, whatever the server does.
//     Last line: the probe's median wait alone back to back, its median wait during the
//     background, the background's own time, and the probe's median wait alone after the idle
//     time, in milliseconds. With --background-port the background goes to another server
//     there, with its own headers: the machine is as busy as before, but nothing of the probe's
//     server is shared.
//
// HEADERS is a file of header lines sent with every request, which keeps the API token out of
// the process list. REQUESTS, PROBE and BACKGROUND are files of lines "TARGET<TAB>BODY_FILE":
// the body file holds the answer recorded for that target. Connections go through the lines in
// turn, each from a line of its own. Every answer must be a 200 of the recorded length, and one
// in --check-every (and the probe's every one) must be the recorded body byte for byte: a
// server that is fast but wrong fails the run instead of winning it (wrk, for one, looks at
// the status only). Exit status 1 then.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using TClock = std::chrono::steady_clock;
using TStream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxBodyBytes = 1ull << 30;

double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }
double Milliseconds(TClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
TClock::duration FromSeconds(double s) {
  return std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(s));
}

// ---------------------------------------------------------------------------------------------
// Settings and request files

struct TSettings {
  std::string Mode;
  std::map<std::string, std::string> Options;

  std::string Text(const std::string& name) const {
    const auto it = Options.find(name);
    if (it == Options.end()) throw std::runtime_error("missing --" + name);
    return it->second;
  }
  double Number(const std::string& name, std::optional<double> fallback = std::nullopt) const {
    if (!Options.count(name) && fallback) return *fallback;
    const std::string text = Text(name);
    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < 0)
      throw std::runtime_error("--" + name + " wants a number, not " + text);
    return value;
  }
};

TSettings ParseArguments(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: bench_load_client load|probe --option value ...");
  TSettings s;
  s.Mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad argument " + name);
    s.Options[name.substr(2)] = argv[i + 1];
  }
  return s;
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// One request with the answer it must get; the request is written out once, whole.
struct TExchange {
  std::string Target;
  std::string Wire;
  std::shared_ptr<const std::string> Body;
};

std::vector<TExchange> ReadExchanges(const std::string& listFile, const std::string& headerFile) {
  std::string headers;
  std::istringstream headerLines(ReadFile(headerFile));
  for (std::string line; std::getline(headerLines, line);)
    if (!line.empty()) headers += line + "\r\n";
  std::vector<TExchange> exchanges;
  std::map<std::string, std::shared_ptr<const std::string>> bodies;
  std::istringstream lines(ReadFile(listFile));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) throw std::runtime_error(listFile + ": no tab in " + line);
    TExchange e;
    e.Target = line.substr(0, tab);
    const std::string bodyFile = line.substr(tab + 1);
    auto& body = bodies[bodyFile];
    if (!body) body = std::make_shared<const std::string>(ReadFile(bodyFile));
    e.Body = body;
    e.Wire = "GET " + e.Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    exchanges.push_back(std::move(e));
  }
  if (exchanges.empty()) throw std::runtime_error(listFile + " lists no request");
  return exchanges;
}

// The one set-up both sides of a comparison accept: TLS 1.2 and AES128-GCM-SHA256. The
// certificate is the benchmark's own self-signed one, so it is not checked.
ssl::context MakeContext() {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(context.native_handle(), "AES128-GCM-SHA256") != 1)
    throw std::runtime_error("the TLS library refuses the cipher AES128-GCM-SHA256");
  context.set_verify_mode(ssl::verify_none);
  return context;
}

// ---------------------------------------------------------------------------------------------
// One keep-alive connection

class TConnection {
 public:
  TConnection(asio::io_context& io, ssl::context& context) : FStream(io, context) {}

  // Every step must be over by the deadline; past it the step fails with beast::error::timeout.
  asio::awaitable<beast::error_code> Open(unsigned short port, TClock::time_point deadline) {
    beast::get_lowest_layer(FStream).expires_at(deadline);
    auto [ec] = co_await beast::get_lowest_layer(FStream).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kNoThrow);
    // A resumed handshake ends with the client's Finished, and the request follows as a second
    // write: without this, Nagle holds it until the server's delayed acknowledgement.
    if (!ec) beast::get_lowest_layer(FStream).socket().set_option(tcp::no_delay(true), ec);
    if (!ec) std::tie(ec) = co_await FStream.async_handshake(ssl::stream_base::client, kNoThrow);
    co_return ec;
  }

  SSL* NativeHandle() { return FStream.native_handle(); }

  // Ends the connection without waiting for the peer's TLS close, as browsers and curl do; the
  // session is marked as closed in order, so that it stays resumable.
  void Close() {
    SSL_set_shutdown(FStream.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    beast::error_code ignored;
    beast::get_lowest_layer(FStream).socket().close(ignored);
  }

  // Sends one request and reads its answer. Problem stays empty when the answer is right.
  asio::awaitable<beast::error_code> Exchange(const TExchange& e, bool wholeBody,
                                              TClock::time_point deadline, std::string& problem) {
    beast::get_lowest_layer(FStream).expires_at(deadline);
    auto [ec, n] = co_await asio::async_write(FStream, asio::buffer(e.Wire), kNoThrow);
    if (ec) co_return ec;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    std::tie(ec, n) = co_await http::async_read(FStream, FBuffer, parser, kNoThrow);
    if (ec) co_return ec;
    const auto& answer = parser.get();
    if (answer.result_int() != 200)
      problem = e.Target + " answered " + std::to_string(answer.result_int()) + " " +
                std::string(answer.reason());
    else if (answer.body().size() != e.Body->size())
      problem = e.Target + " answered " + std::to_string(answer.body().size()) +
                " bytes instead of the " + std::to_string(e.Body->size()) + " recorded";
    else if (wholeBody && answer.body() != *e.Body)
      problem = e.Target + " answered other bytes than those recorded";
    else if (!answer.keep_alive())
      problem = e.Target + " closed the connection";
    co_return ec;
  }

 private:
  TStream FStream;
  beast::flat_buffer FBuffer;
};

std::string Describe(const beast::error_code& ec) {
  return ec == beast::error::timeout ? std::string("timed out") : ec.message();
}

// ---------------------------------------------------------------------------------------------
// Load: requests per second

struct TLoadPlan {
  unsigned short Port = 0;
  const std::vector<TExchange>* Exchanges = nullptr;
  TClock::time_point Start;    // every connection is open by then and sends its first request
  TClock::time_point Counted;  // answers from then on are counted
  TClock::time_point Stop;     // no request is sent after it
  TClock::time_point GiveUp;   // answers still on their way are given up
  int CheckEvery = 16;
};

struct TTally {
  long Answers = 0;
  long AllAnswers = 0;  // the warm-up's included
  long GivenUp = 0;
  long Resumed = 0;  // handshakes only
  double LatencySeconds = 0;
  std::vector<float> LatenciesMs;
  TClock::time_point LastAnswer{};
  std::string Problem;

  void Count(TClock::time_point ABegin, TClock::time_point AEnd, const TLoadPlan& APlan) {
    ++AllAnswers;
    if (AEnd < APlan.Counted) return;
    ++Answers;
    LatencySeconds += Seconds(AEnd - ABegin);
    LatenciesMs.push_back(static_cast<float>(Milliseconds(AEnd - ABegin)));
    LastAnswer = std::max(LastAnswer, AEnd);
  }
};

// The tallies of every client added up; the problem of the first that had one.
TTally Total(const std::vector<TTally>& ATallies) {
  TTally all;
  for (const TTally& t : ATallies) {
    all.Answers += t.Answers;
    all.AllAnswers += t.AllAnswers;
    all.GivenUp += t.GivenUp;
    all.Resumed += t.Resumed;
    all.LatencySeconds += t.LatencySeconds;
    all.LatenciesMs.insert(all.LatenciesMs.end(), t.LatenciesMs.begin(), t.LatenciesMs.end());
    all.LastAnswer = std::max(all.LastAnswer, t.LastAnswer);
    if (all.Problem.empty()) all.Problem = t.Problem;
  }
  return all;
}

// Runs each loop on a thread of its own until all are done.
void RunAll(std::vector<std::unique_ptr<asio::io_context>>& AIos) {
  std::vector<std::thread> workers;
  for (auto& io : AIos) workers.emplace_back([&io] { io->run(); });
  for (auto& w : workers) w.join();
}

// Says the tally's problem, if it has one.
bool Failed(const TTally& ATally) {
  if (ATally.Problem.empty()) return false;
  std::fprintf(stderr, "bench_load_client: %s\n", ATally.Problem.c_str());
  return true;
}

double Percentile(std::vector<float> AValues, double AShare) {
  if (AValues.empty()) return 0;
  const auto at = AValues.begin() + static_cast<std::ptrdiff_t>(AShare * (AValues.size() - 1));
  std::nth_element(AValues.begin(), at, AValues.end());
  return *at;
}

asio::awaitable<void> Drive(TConnection& connection, const TLoadPlan& plan, size_t firstLine,
                            TTally& tally) {
  if (auto ec = co_await connection.Open(plan.Port, plan.Start); ec) {
    tally.Problem = "connecting: " + Describe(ec);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, plan.Start);
  co_await timer.async_wait(kNoThrow);
  const auto& exchanges = *plan.Exchanges;
  for (size_t line = firstLine, sent = 0; TClock::now() < plan.Stop; ++line, ++sent) {
    const TExchange& e = exchanges[line % exchanges.size()];
    const auto begin = TClock::now();
    std::string problem;
    const auto ec =
        co_await connection.Exchange(e, sent % plan.CheckEvery == 0, plan.GiveUp, problem);
    const auto end = TClock::now();
    if (ec == beast::error::timeout && end >= plan.GiveUp) {
      ++tally.GivenUp;
      co_return;
    }
    if (ec) problem = e.Target + ": " + Describe(ec);
    if (!problem.empty()) {
      tally.Problem = problem;
      co_return;
    }
    tally.Count(begin, end, plan);
  }
}

int RunLoad(const TSettings& s) {
  const std::vector<TExchange> exchanges = ReadExchanges(s.Text("requests"), s.Text("headers"));
  const int connections = static_cast<int>(s.Number("connections"));
  const int threads =
      std::clamp(static_cast<int>(s.Number("threads", 4)), 1, std::max(1, connections));
  ssl::context context = MakeContext();

  TLoadPlan plan;
  plan.Port = static_cast<unsigned short>(s.Number("port"));
  plan.Exchanges = &exchanges;
  plan.CheckEvery = std::max(1, static_cast<int>(s.Number("check-every", 16)));
  // Handshakes are not what is measured: they all end before the first request leaves.
  plan.Start = TClock::now() + FromSeconds(0.5 + 0.02 * connections);
  plan.Counted = plan.Start + FromSeconds(s.Number("warmup", 0.3));
  plan.Stop = plan.Counted + FromSeconds(s.Number("seconds"));
  plan.GiveUp = plan.Stop + FromSeconds(s.Number("grace", 30));

  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < threads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<TConnection>> links;
  std::vector<TTally> tallies(connections);
  for (int c = 0; c < connections; ++c) {
    asio::io_context& io = *ios[c % threads];
    links.push_back(std::make_unique<TConnection>(io, context));
    // Spread over the lines so that connections do not ask for the same thing at once.
    const size_t firstLine = static_cast<size_t>(c) * 37 % exchanges.size();
    asio::co_spawn(io, Drive(*links[c], plan, firstLine, tallies[c]), asio::detached);
  }
  RunAll(ios);
  const TTally all = Total(tallies);
  if (Failed(all)) return 1;
  // A request slower than the window still counts: the window then ends at its answer.
  const double elapsed = Seconds(std::max(plan.Stop, all.LastAnswer) - plan.Counted);
  const double perSecond = all.Answers / elapsed;
  const double perRequestMs = all.Answers ? 1000 * all.LatencySeconds / all.Answers : 0;
  std::printf(
      "%ld answers in %.2f s on %d connection(s), %ld given up after the grace time: "
      "%.1f requests/s, %.3f ms per request, 99th percentile %.3f ms\n",
      all.Answers, elapsed, connections, all.GivenUp, perSecond, perRequestMs,
      Percentile(all.LatenciesMs, 0.99));
  std::printf("%.3f %.4f %ld %.4f %ld\n", perSecond, perRequestMs, all.GivenUp,
              Percentile(all.LatenciesMs, 0.99), all.AllAnswers);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Handshakes: a new connection per request

asio::awaitable<void> DriveNewConnections(asio::io_context& io, ssl::context& context,
                                          const TLoadPlan& plan, size_t firstLine, bool resume,
                                          TTally& tally) {
  asio::steady_timer timer(io, plan.Start);
  co_await timer.async_wait(kNoThrow);
  const auto& exchanges = *plan.Exchanges;
  SSL_SESSION* session = nullptr;
  for (size_t line = firstLine; TClock::now() < plan.Stop && tally.Problem.empty(); ++line) {
    const TExchange& e = exchanges[line % exchanges.size()];
    const auto begin = TClock::now();
    TConnection connection(io, context);
    if (resume && session) SSL_set_session(connection.NativeHandle(), session);
    std::string problem;
    auto ec = co_await connection.Open(plan.Port, plan.GiveUp);
    if (!ec) {
      if (SSL_session_reused(connection.NativeHandle())) ++tally.Resumed;
      ec = co_await connection.Exchange(e, false, plan.GiveUp, problem);
    }
    if (ec) problem = e.Target + ": " + Describe(ec);
    if (!problem.empty() && !problem.ends_with("closed the connection")) {
      tally.Problem = problem;
      break;
    }
    if (resume) {
      if (session) SSL_SESSION_free(session);
      session = SSL_get1_session(connection.NativeHandle());
    }
    connection.Close();
    tally.Count(begin, TClock::now(), plan);
  }
  if (session) SSL_SESSION_free(session);
}

int RunHandshakes(const TSettings& s) {
  const std::vector<TExchange> exchanges = ReadExchanges(s.Text("requests"), s.Text("headers"));
  const int clients = std::max(1, static_cast<int>(s.Number("connections")));
  const int threads = std::clamp(static_cast<int>(s.Number("threads", 4)), 1, clients);
  const bool resume = s.Number("resume", 0) != 0;
  ssl::context context = MakeContext();
  // The client keeps its sessions itself, one per client: none of OpenSSL's client cache.
  SSL_CTX_set_session_cache_mode(context.native_handle(), SSL_SESS_CACHE_OFF);

  TLoadPlan plan;
  plan.Port = static_cast<unsigned short>(s.Number("port"));
  plan.Exchanges = &exchanges;
  plan.Start = TClock::now() + FromSeconds(0.2);
  plan.Counted = plan.Start + FromSeconds(s.Number("warmup", 0.3));
  plan.Stop = plan.Counted + FromSeconds(s.Number("seconds"));
  plan.GiveUp = plan.Stop + FromSeconds(s.Number("grace", 30));

  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < threads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<TTally> tallies(clients);
  for (int c = 0; c < clients; ++c) {
    asio::io_context& io = *ios[c % threads];
    asio::co_spawn(
        io,
        DriveNewConnections(io, context, plan, static_cast<size_t>(c) * 37 % exchanges.size(),
                            resume, tallies[c]),
        asio::detached);
  }
  RunAll(ios);
  const TTally all = Total(tallies);
  if (Failed(all)) return 1;
  const double elapsed = Seconds(std::max(plan.Stop, all.LastAnswer) - plan.Counted);
  const double perSecond = all.Answers / elapsed;
  const double perConnectionMs = all.Answers ? 1000 * all.LatencySeconds / all.Answers : 0;
  const double resumed = all.AllAnswers ? static_cast<double>(all.Resumed) / all.AllAnswers : 0;
  std::printf(
      "%ld connections in %.2f s from %d client(s)%s: %.1f connections/s, %.3f ms each, %.0f %% "
      "resumed\n",
      all.Answers, elapsed, clients, resume ? " offering their last session" : "", perSecond,
      perConnectionMs, 100 * resumed);
  std::printf("%.3f %.4f %.4f %ld\n", perSecond, perConnectionMs, resumed, all.AllAnswers);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Idle: connections that are open and send nothing

int RunIdle(const TSettings& s) {
  const int count = std::max(1, static_cast<int>(s.Number("connections")));
  const auto port = static_cast<unsigned short>(s.Number("port"));
  const auto hold = FromSeconds(s.Number("seconds"));
  ssl::context context = MakeContext();
  asio::io_context io(1);
  std::vector<std::unique_ptr<TConnection>> links;
  std::string problem;
  int opened = 0;
  const auto deadline = TClock::now() + std::chrono::seconds(60);
  for (int c = 0; c < count; ++c) {
    links.push_back(std::make_unique<TConnection>(io, context));
    asio::co_spawn(
        io,
        [&, link = links.back().get()]() -> asio::awaitable<void> {
          if (auto ec = co_await link->Open(port, deadline); ec) {
            if (problem.empty()) problem = "connecting: " + Describe(ec);
            co_return;
          }
          if (++opened == count) {
            std::printf("open\n");
            std::fflush(stdout);
          }
          asio::steady_timer timer(io, hold);
          co_await timer.async_wait(kNoThrow);
          link->Close();
        },
        asio::detached);
  }
  io.run();
  if (!problem.empty()) {
    std::fprintf(stderr, "bench_load_client: %s\n", problem.c_str());
    return 1;
  }
  std::printf("%d connections held\n", opened);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Probe: the wait of a small request while a large one is answered

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct TProbeResult {
  std::vector<double> AloneMs, DuringMs, BackgroundMs, AloneIdleMs;
  std::string Problem;
};

asio::awaitable<void> Probe(asio::io_context& io, unsigned short port,
                            unsigned short backgroundPort, const TExchange& probe,
                            const TExchange& background, int repeats, int alone,
                            ssl::context& context, TProbeResult& result) {
  // No single exchange may take longer than this; the run stops by itself.
  const auto giveUp = [] { return TClock::now() + std::chrono::seconds(120); };
  TConnection small(io, context), large(io, context);
  for (TConnection* c : {&small, &large})
    if (auto ec = co_await c->Open(c == &small ? port : backgroundPort, giveUp()); ec) {
      result.Problem = "connecting: " + Describe(ec);
      co_return;
    }

  // Milliseconds of one exchange, or a negative value with the problem noted.
  auto timed = [&](TConnection& c, const TExchange& e) -> asio::awaitable<double> {
    std::string problem;
    const auto begin = TClock::now();
    const auto ec = co_await c.Exchange(e, true, giveUp(), problem);
    const double ms = Milliseconds(TClock::now() - begin);
    if (ec) problem = e.Target + ": " + Describe(ec);
    if (!problem.empty()) {
      if (result.Problem.empty()) result.Problem = problem;
      co_return -1;
    }
    co_return ms;
  };

  const double backgroundAlone = co_await timed(large, background);
  for (int i = 0; i < alone && result.Problem.empty(); ++i)
    result.AloneMs.push_back(co_await timed(small, probe));
  const auto delay = FromSeconds(std::min(0.5, backgroundAlone / 4000));
  for (int i = 0; i < alone && result.Problem.empty(); ++i) {
    asio::steady_timer idle(io, FromSeconds(backgroundAlone / 1000) + delay);
    co_await idle.async_wait(kNoThrow);
    result.AloneIdleMs.push_back(co_await timed(small, probe));
  }
  for (int i = 0; i < repeats && result.Problem.empty(); ++i) {
    auto probeLater = [&]() -> asio::awaitable<double> {
      asio::steady_timer timer(io, delay);
      co_await timer.async_wait(kNoThrow);
      co_return co_await timed(small, probe);
    };
    const auto [backgroundMs, probeMs] = co_await (timed(large, background) && probeLater());
    result.BackgroundMs.push_back(backgroundMs);
    result.DuringMs.push_back(probeMs);
  }
  if (result.Problem.empty() && backgroundAlone >= 0)
    result.BackgroundMs.push_back(backgroundAlone);
}

int RunProbe(const TSettings& s) {
  const std::vector<TExchange> probe = ReadExchanges(s.Text("probe"), s.Text("headers"));
  const std::vector<TExchange> background = ReadExchanges(
      s.Text("background"),
      s.Options.count("background-headers") ? s.Text("background-headers") : s.Text("headers"));
  const int repeats = std::max(1, static_cast<int>(s.Number("repeats", 3)));
  const int alone = std::max(1, static_cast<int>(s.Number("alone", 20)));
  ssl::context context = MakeContext();
  const auto port = static_cast<unsigned short>(s.Number("port"));
  const auto backgroundPort = static_cast<unsigned short>(s.Number("background-port", port));
  asio::io_context io(1);
  TProbeResult result;
  asio::co_spawn(io,
                 Probe(io, port, backgroundPort, probe.front(), background.front(), repeats, alone,
                       context, result),
                 asio::detached);
  io.run();
  if (!result.Problem.empty()) {
    std::fprintf(stderr, "bench_load_client: %s\n", result.Problem.c_str());
    return 1;
  }
  const double aloneMs = Median(result.AloneMs), duringMs = Median(result.DuringMs);
  const double backgroundMs = Median(result.BackgroundMs);
  const double aloneIdleMs = Median(result.AloneIdleMs);
  std::printf(
      "%s alone: median %.2f ms over %d back to back, %.2f ms after as long an idle time; while "
      "%s is answered (%.0f ms): median %.2f ms, longest %.2f ms over %d\n",
      probe.front().Target.c_str(), aloneMs, alone, aloneIdleMs, background.front().Target.c_str(),
      backgroundMs, duringMs, *std::max_element(result.DuringMs.begin(), result.DuringMs.end()),
      repeats);
  std::printf("%.3f %.3f %.3f %.3f\n", aloneMs, duringMs, backgroundMs, aloneIdleMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const TSettings s = ParseArguments(argc, argv);
    if (s.Mode == "load") return RunLoad(s);
    if (s.Mode == "probe") return RunProbe(s);
    if (s.Mode == "handshakes") return RunHandshakes(s);
    if (s.Mode == "idle") return RunIdle(s);
    throw std::runtime_error("unknown mode " + s.Mode + " (load, probe, handshakes or idle)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_load_client: %s\n", e.what());
    return 2;
  }
}
