/*
 * Drives simulated terminals against one or more gateways over a fixed set of kept-alive HTTP
 * connections, and gathers counts, errors and latencies. Run starts either one driver that issues
 * requests at a set rate, or a coroutine for each terminal with an optional second one for its
 * reports. All of them go through Send, which borrows a connection, builds the request, lets
 * Exchange carry it and judge the reply, and hands the connection back. A reporter coroutine wakes
 * every second and ends the run. Coroutines may run on several threads, so the shared counters are
 * atomic.
 */
#include "simulator.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace tav::agentsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Makes co_await return the error code in a tuple instead of throwing, so timeouts and closed
// connections are handled as ordinary values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Used by one Send at a time, since a coroutine gets it only by receiving it from a pool. It
// starts closed; Exchange connects it on first use.
struct Conn {
  explicit Conn(asio::any_io_executor ex) : stream(std::move(ex)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  bool open = false;

  void Close() {
    error_code ignored;
    // Errors are ignored because the socket may never have connected or the peer may already be
    // gone.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    // Bytes left from the old connection would otherwise be read as the start of the next reply.
    buf.consume(buf.size());
    open = false;
  }
};

using ConnPool = asio::experimental::concurrent_channel<void(error_code, Conn*)>;

struct Target {
  std::string host;
  std::string port;
  tcp::resolver::results_type endpoints;
  // The free connections, as a queue: receiving borrows one and waits while there is none. The
  // pointers do not own; Impl::conns does.
  std::unique_ptr<ConnPool> pool;
};

// The error kind of a failed exchange, empty on success, and the cycle the reply gives.
struct Outcome {
  std::string error;
  // Stays -1 for failures and for reports, which never give a cycle.
  int64_t flush = -1;
  int status = 0;
  std::string body = {};  // kept only for an observer
};

std::string IoErrorKind(const error_code& ec, const char* what) {
  // A timeout is named as such whatever the step; other errors take the name of the step that
  // failed.
  if (ec == beast::error::timeout) return "timeout";
  return what;
}

// "http://host:port/..." or "host:port" → host, port.
std::pair<std::string, std::string> SplitTarget(std::string t) {
  if (auto p = t.find("://"); p != std::string::npos) t = t.substr(p + 3);
  if (auto p = t.find('/'); p != std::string::npos) t = t.substr(0, p);
  auto colon = t.rfind(':');
  if (colon == std::string::npos) return {t, "80"};
  return {t.substr(0, colon), t.substr(colon + 1)};
}

// Negative durations count as 0; converted straight to unsigned they would become huge values.
uint64_t Micros(Clock::duration d) {
  return static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

// Wall-clock time, for values put into requests and for counts by second. Durations use the steady
// Clock, which does not jump when the system time is set.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Run fills start, end and the churn instants before any thread runs the io_context; after that
// they are only read, so they need no lock.
struct Simulator::Impl {
  Options o;
  // Declared before the sockets and pools that use it, so it is destroyed after them.
  asio::io_context ioc;
  std::vector<Target> targets;
  // Held by pointer so that the addresses in the pools stay valid while this vector grows.
  std::vector<std::unique_ptr<Conn>> conns;
  // The next sequence number of each terminal, shared by its heartbeats and its reports.
  std::unique_ptr<std::atomic<uint64_t>[]> seqs;

  LatencyRecorder latency;           // from the instant the heartbeat was due
  LatencyRecorder exchange_latency;  // from writing the request to reading the reply
  LatencyRecorder interval_latency;  // the first, read per interval
  ArrivalCounter arrivals;
  ErrorCounter errors;
  // sent and ok leave out fleet mode's reports, while failed includes them. inflight also counts
  // requests still waiting for a connection.
  std::atomic<uint64_t> sent{0}, ok{0}, failed{0}, not_sent{0}, inflight{0};
  std::array<std::atomic<uint64_t>, 8> report_sent{}, report_ok{};
  std::atomic<bool> sending{true};
  std::atomic<bool> connect_reported{false};  // the first failed connect is shown, the rest counted
  std::atomic<int64_t> max_flush{0};
  std::vector<Clock::time_point> changes;  // churn: leaving at even places, joining at odd ones
  Clock::time_point start, end;
  int64_t start_unix = 0;
  std::vector<int64_t> change_unix;

  explicit Impl(Options opts) : o(std::move(opts)), seqs(new std::atomic<uint64_t>[o.terminals]) {
    for (uint64_t i = 0; i < o.terminals; ++i) seqs[i] = 0;
    if (o.targets.empty()) o.targets.push_back("127.0.0.1:8888");
    // Integer division with a minimum of one: concurrency 10 over 3 targets gives 3 connections
    // each, 9 in all, while 2 over 4 targets gives 4 in all.
    const int per_target = std::max<int>(1, o.concurrency / static_cast<int>(o.targets.size()));
    tcp::resolver resolver(ioc);
    for (const auto& t : o.targets) {
      auto [host, port] = SplitTarget(t);
      Target target;
      target.host = host;
      target.port = port;
      // Resolved once and blocking; a name that does not resolve throws out of the constructor.
      target.endpoints = resolver.resolve(host, port);
      // The capacity equals the number of connections, so a connection handed back always finds
      // room.
      target.pool = std::make_unique<ConnPool>(ioc, static_cast<size_t>(per_target));
      for (int i = 0; i < per_target; ++i) {
        conns.push_back(std::make_unique<Conn>(ioc.get_executor()));
        target.pool->try_send(error_code{}, conns.back().get());
      }
      targets.push_back(std::move(target));
    }
  }

  // Whether a heartbeat reply was taken, and the cycle it gives.
  static Outcome JudgeHeartbeat(const http::response<http::string_body>& res) {
    if (res.result_int() != 200) return Outcome{fmt::format("http_{}", res.result_int())};
    error_code jec;
    // Malformed JSON sets the error code instead of throwing and ends as "bad_reply" below.
    boost::json::value v = boost::json::parse(res.body(), jec);
    const boost::json::value* flush = nullptr;
    if (!jec && v.is_object()) {
      if (const auto* configs = v.as_object().if_contains("configs"); configs && configs->is_object()) {
        flush = configs->as_object().if_contains("flushInterval");
      }
    }
    // Only an integer is accepted: 30 passes, while 30.0 or "30" is a bad reply.
    if (!flush || !flush->is_int64()) return Outcome{"bad_reply"};
    return Outcome{"", flush->as_int64()};
  }

  // Whether a report was taken: status 200 and the route's own OK.
  static Outcome JudgeReport(const http::response<http::string_body>& res, const std::string& ok_body) {
    if (res.result_int() != 200) return Outcome{fmt::format("http_{}", res.result_int())};
    if (res.body() != ok_body) return Outcome{"bad_reply"};
    return Outcome{};
  }

  // One request and its reply on the connection; reconnects once when a kept-alive connection turns
  // out to have been closed by the server. judge turns a reply into the outcome.
  template <class Judge>
  asio::awaitable<Outcome> Exchange(Conn& c, Target& t, http::request<http::string_body>& req, Judge judge) {
    const auto timeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
    // There are at most two attempts: Close clears open, so in the second round reused is false
    // and every path returns.
    for (int attempt = 0;; ++attempt) {
      // Must be read before the connect below, which sets open.
      const bool reused = c.open;
      if (!c.open) {
        // The stream keeps one deadline at a time: connecting gets its own, and the write and read
        // share a fresh one set after it.
        c.stream.expires_after(timeout);
        auto [ec, ep] = co_await c.stream.async_connect(t.endpoints, kTuple);
        if (ec) {
          c.Close();
          // exchange returns the previous value, so exactly one coroutine prints even if many
          // connects fail at once.
          if (!connect_reported.exchange(true)) {
            std::fprintf(stderr, "agentsim: connecting to %s:%s failed: %s\n", t.host.c_str(), t.port.c_str(),
                         ec.message().c_str());
          }
          co_return Outcome{IoErrorKind(ec, "connect")};
        }
        // Without this, small writes could be held back to be merged, which would add to the
        // measured latency. A failure throws and is caught in Send.
        c.stream.socket().set_option(tcp::no_delay(true));
        c.open = true;
      }
      c.stream.expires_after(timeout);
      auto [wec, wn] = co_await http::async_write(c.stream, req, kTuple);
      if (!wec) {
        http::response<http::string_body> res;
        auto [rec, rn] = co_await http::async_read(c.stream, c.buf, res, kTuple);
        if (!rec) {
          if (!res.keep_alive()) c.Close();
          Outcome out = judge(res);
          out.status = static_cast<int>(res.result_int());
          if (o.on_reply) out.body = res.body();
          co_return out;
        }
        c.Close();
        // A server may close an idle connection just as the request goes out, and the read then
        // ends without a byte. Only that case is tried again; a timeout is reported, since a retry
        // would hide a slow gateway.
        const bool stale = reused && attempt == 0 && rn == 0 && rec != beast::error::timeout;
        if (!stale) co_return Outcome{IoErrorKind(rec, "read")};
      } else {
        c.Close();
        if (!(reused && attempt == 0 && wec != beast::error::timeout))
          co_return Outcome{IoErrorKind(wec, "write")};
      }
    }
  }

  // A heartbeat, or the report of event when there is one, that was due at the instant due. Heartbeats
  // and rate mode's reports count in the run's totals, latency and arrivals; fleet mode's reports in
  // their own counts by kind. The latency counts from due, not from the write: a heartbeat that waited
  // for a connection, or for a gateway too busy to read it, waited for its reply all the same.
  asio::awaitable<Outcome> Send(uint64_t terminal, Clock::time_point due,
                                std::optional<ReportEvent> event = std::nullopt) {
    const bool primary = !event || o.report;
    // Counted by hand rather than by a guard: a heartbeat still waiting when the run stops is destroyed
    // with the io_context, after the counters.
    ++inflight;
    // A terminal keeps to one gateway for the whole run: with two targets, terminal 5 uses index
    // 1.
    Target& t = targets[terminal % targets.size()];
    // Waits until a connection is free. It fails when Reporter closes the pools at the end, and
    // such a request counts neither as sent nor as an error.
    auto [pec, conn] = co_await t.pool->async_receive(kTuple);
    if (pec || !conn) {
      --inflight;
      co_return Outcome{"no_connection"};
    }
    Outcome out;
    auto t0 = Clock::now();
    try {
      // One generator per thread needs no lock. It is used only before the co_await below, after
      // which the coroutine may continue on another thread.
      thread_local std::mt19937_64 rng(std::random_device{}());
      // Taken once per request, so a retry inside Exchange carries the same number.
      const uint64_t seq = seqs[terminal]++;
      const std::string devsn = Devsn(o.packet, terminal);
      http::request<http::string_body> req;
      std::string ok_body;
      if (event) {
        ReportRequest r = BuildReport(*event, o.packet, o.report_opts, terminal, seq, UnixNow(), rng);
        req = http::request<http::string_body>{http::string_to_verb(r.method), r.target, 11};
        if (!r.content_type.empty()) req.set(http::field::content_type, r.content_type);
        req.body() = std::move(r.body);
        ok_body = std::move(r.ok_body);
      } else {
        req = http::request<http::string_body>{http::verb::post,
                                               (o.v2 ? "/v2/monit/server/" : "/monit/server/") + devsn, 11};
        req.set(http::field::content_type, "application/x-www-form-urlencoded");
        req.body() = FormBody(BuildPacket(o.packet, terminal, seq, rng));
      }
      req.set(http::field::host, t.host + ":" + t.port);
      req.set(http::field::user_agent, "agentsim");
      if (o.v2) req.set(http::field::authorization, o.auth_token);
      req.keep_alive(true);
      // Sets the content length from the body, so it must come after the body is assigned.
      req.prepare_payload();

      t0 = Clock::now();
      if (primary) {
        arrivals.Add(UnixNow());
        ++sent;
      } else {
        ++report_sent[static_cast<size_t>(event->kind)];
      }
      if (event) {
        // ok_body lives in this coroutine's frame, so the reference stays valid across the
        // co_await.
        out = co_await Exchange(*conn, t, req, [&](const auto& res) { return JudgeReport(res, ok_body); });
      } else {
        out = co_await Exchange(*conn, t, req, [](const auto& res) { return JudgeHeartbeat(res); });
      }
      if (out.error.empty()) {
        if (primary) {
          // Keeps the maximum across threads: a failed exchange reloads seen, and the loop ends
          // once the stored value is at least out.flush. A report's -1 never raises it.
          int64_t seen = max_flush.load();
          while (out.flush > seen && !max_flush.compare_exchange_weak(seen, out.flush)) {
          }
          // One reading serves all recorders. A heartbeat due at 0 ms, written at 40 ms and
          // answered at 50 ms adds 50000 to latency but 10000 to exchange_latency.
          const auto now = Clock::now();
          latency.Add(Micros(now - due));
          exchange_latency.Add(Micros(now - t0));
          if (o.interval > 0) interval_latency.Add(Micros(now - due));
          ++ok;
        } else {
          ++report_ok[static_cast<size_t>(event->kind)];
        }
      }
    } catch (const std::exception&) {
      // The exchange may have stopped halfway, so the connection must not carry another request
      // before it is reopened.
      conn->Close();
      out = Outcome{"exception"};
    }
    if (!out.error.empty()) {
      // Fleet mode's reports are kept apart by a prefix, as in "upgrade:http_500".
      errors.Add(primary ? out.error : std::string(Name(event->kind)) + ":" + out.error);
      ++failed;
    }
    // The observer also hears of failures, with status 0 when no reply was read. With several
    // threads its calls can overlap.
    if (o.on_reply && primary) {
      Exchanged e;
      e.terminal = terminal;
      e.sent = t0;
      e.took = Clock::now() - t0;
      e.status = out.status;
      e.error = out.error;
      e.body = std::move(out.body);
      o.on_reply(e);
    }
    t.pool->try_send(error_code{}, conn);
    // Comes after the connection is returned, because Reporter may end the run as soon as this
    // reaches zero.
    --inflight;
    co_return out;
  }

  asio::awaitable<void> RateDriver() {
    asio::steady_timer timer(ioc);
    // Bounds the backlog when the gateway falls behind: concurrency 64 allows 64 * 8 + 256 = 768
    // requests in flight.
    const uint64_t max_waiting = static_cast<uint64_t>(o.concurrency) * 8 + 256;
    uint64_t k = 0;
    const auto interval = std::chrono::duration<double>(1.0 / o.rate);
    while (true) {
      const auto now = Clock::now();
      if (now >= end) break;
      for (;;) {
        // Computed from k rather than by adding intervals, so rounding does not build up: at rate
        // 5000, k = 10 is due 2 ms after the start. After a late wake-up the loop issues
        // everything overdue at once.
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(k));
        if (due > now || due >= end) break;
        ++k;
        // k has already moved on, so a skipped request is dropped and counted, not postponed.
        if (inflight.load() >= max_waiting) {
          ++not_sent;
          continue;
        }
        auto send = [this, terminal = (k - 1) % o.terminals, k, due]() -> asio::awaitable<void> {
          std::optional<ReportEvent> event;
          // Log-ins and log-outs, plug-ins and pull-outs alternate.
          if (o.report) event = ReportEvent{*o.report, (k / o.terminals) % 2 == 1};
          (void)co_await Send(terminal, due, event);
        };
        // The lambda is passed uncalled so that co_spawn keeps it alive; the coroutine reads its
        // captures from it for as long as it runs.
        asio::co_spawn(ioc, send, asio::detached);
      }
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(kTuple);
    }
  }

  // Churn: where a churning terminal stands at instant at: away, and when it joins next (or end).
  struct Presence {
    bool away = false;
    Clock::time_point joins;
  };
  // An odd number of passed changes means away. With changes at 60, 120 and 180 s, 70 s is away
  // until 120, 130 s is present, and 190 s is away until end.
  Presence PresenceAt(Clock::time_point at) const {
    size_t passed = 0;
    while (passed < changes.size() && changes[passed] <= at) ++passed;
    if (passed % 2 == 0) return {};
    return {true, passed < changes.size() ? changes[passed] : end};
  }

  asio::awaitable<void> Terminal(uint64_t terminal, Clock::time_point first) {
    asio::steady_timer timer(ioc);
    std::mt19937_64 rng(terminal + 1);
    std::uniform_real_distribution<double> spread(0, std::max(0.0, o.start_spread));
    // The upper half churns: of 101 terminals, numbers 50 to 100.
    const bool churns = !changes.empty() && terminal >= o.terminals / 2;
    auto due = first;
    while (due < end && sending.load()) {
      timer.expires_at(due);
      co_await timer.async_wait(kTuple);
      if (Clock::now() >= end) break;
      if (churns) {
        Presence p = PresenceAt(Clock::now());
        if (p.away) {
          // Spreads the returning terminals so they do not all arrive at the joining instant. If
          // none is left to join, due is at least end and the loop stops.
          const std::chrono::duration<double> after_join(spread(rng));
          due = p.joins + std::chrono::duration_cast<Clock::duration>(after_join);
          continue;
        }
      }
      Outcome out = co_await Send(terminal, due);
      // A failed heartbeat has flush -1 and a reply may give 0; both fall back on the default
      // cycle.
      const int64_t wait = out.flush > 0 ? out.flush : o.default_cycle;
      // Counted from the reply, not from the previous due time, so a terminal never has two
      // heartbeats under way.
      due = Clock::now() + std::chrono::seconds(wait);
    }
  }

  // The reports of one terminal, on its schedule, from the instant of its first heartbeat.
  asio::awaitable<void> Reports(uint64_t terminal, Clock::time_point first) {
    // Every terminal gets its own seed, the same in each run, so its schedule can be repeated.
    ReportSchedule schedule(terminal * 7919 + 17);
    asio::steady_timer timer(ioc);
    while (sending.load()) {
      const auto [at, event] = schedule.Next();
      // report_speed compresses simulated time and must be positive: at 10, an event at 14400 s is
      // due after 1440 s.
      const auto due = first + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(at / o.report_speed));
      // Later events are never due earlier, so nothing further can fall within the run.
      if (due >= end) break;
      timer.expires_at(due);
      co_await timer.async_wait(kTuple);
      if (Clock::now() >= end) break;
      (void)co_await Send(terminal, due, event);
    }
  }

  asio::awaitable<void> Reporter() {
    asio::steady_timer timer(ioc);
    uint64_t last_ok = 0, last_failed = 0;
    uint64_t interval_ok = 0, interval_failed = 0;
    for (int s = 1;; ++s) {
      // An absolute time, so the ticks do not drift by the time spent printing.
      timer.expires_at(start + std::chrono::seconds(s));
      co_await timer.async_wait(kTuple);
      const uint64_t now_ok = ok.load(), now_failed = failed.load();
      if (!o.quiet) {
        std::printf("[%4ds] hb/s %6llu  errors %4llu  in flight %5llu\n", s,
                    static_cast<unsigned long long>(now_ok - last_ok),
                    static_cast<unsigned long long>(now_failed - last_failed),
                    static_cast<unsigned long long>(inflight.load()));
        std::fflush(stdout);
      }
      last_ok = now_ok;
      last_failed = now_failed;
      if (o.interval > 0 && s % o.interval == 0 && Clock::now() <= end + std::chrono::seconds(1)) {
        const LatencySummary l = interval_latency.SummarizeSinceLast();
        std::printf("interval t=%d hb=%llu errors=%llu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", s,
                    static_cast<unsigned long long>(now_ok - interval_ok),
                    static_cast<unsigned long long>(now_failed - interval_failed), l.p50 / 1000.0,
                    l.p99 / 1000.0, l.max / 1000.0);
        std::fflush(stdout);
        interval_ok = now_ok;
        interval_failed = now_failed;
      }
      // Waits for outstanding replies after the end; the check below gives up two seconds after
      // the request timeout.
      if (Clock::now() >= end && inflight.load() == 0) break;
      if (Clock::now() >=
          end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout + 2))) {
        break;
      }
    }
    // Reporter is what ends the run. Stopping the io_context makes run() return in every thread,
    // even while terminals still sleep on their timers.
    sending = false;
    for (auto& t : targets) t.pool->close();
    ioc.stop();
  }

  RunResult Run() {
    // Start on a whole Unix second so that the arrival counts line up with the gateway's seconds.
    const auto wall = std::chrono::system_clock::now();
    const auto next_second = std::chrono::ceil<std::chrono::seconds>(wall);
    std::this_thread::sleep_until(next_second);
    // Read right after the sleep, together with the Unix second, so that both clocks describe the
    // same instant.
    start = Clock::now();
    start_unix = UnixNow();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));

    if (o.churn > 0 && o.rate <= 0) {
      // At multiples of the period, the first one at least a period after the start.
      for (int64_t u = (start_unix + 2 * o.churn - 1) / o.churn * o.churn;
           start + std::chrono::seconds(u - start_unix) < end; u += o.churn) {
        // The two lists stay in step, index by index. With a start at 1000 and a period of 60, the
        // first change is (1000 + 119) / 60 * 60 = 1080, 80 s in.
        changes.push_back(start + std::chrono::seconds(u - start_unix));
        change_unix.push_back(u);
      }
    }
    if (o.rate > 0) {
      auto driver = [this]() { return RateDriver(); };
      asio::co_spawn(ioc, driver, asio::detached);
    } else {
      // The fixed seed gives the same first heartbeat times in every run.
      std::mt19937_64 rng(12345);
      std::uniform_real_distribution<double> spread(0, std::max(0.0, o.start_spread));
      for (uint64_t n = 0; n < o.terminals; ++n) {
        const auto first =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spread(rng)));
        auto terminal = [this, n, first]() { return Terminal(n, first); };
        asio::co_spawn(ioc, terminal, asio::detached);
        if (o.reports) {
          auto reports = [this, n, first]() { return Reports(n, first); };
          asio::co_spawn(ioc, reports, asio::detached);
        }
      }
    }
    auto reporter = [this]() { return Reporter(); };
    asio::co_spawn(ioc, reporter, asio::detached);

    std::vector<std::thread> threads;
    // The calling thread also runs the io_context, so 4 threads means 3 extra ones.
    for (int i = 1; i < std::max(1, o.threads); ++i) threads.emplace_back([this] { ioc.run(); });
    ioc.run();
    // The results are read only after every thread has finished, so the totals no longer change.
    for (auto& th : threads) th.join();

    RunResult r;
    r.start_unix = start_unix;
    r.seconds = o.duration;
    r.sent = sent;
    r.ok = ok;
    r.not_sent = not_sent;
    r.latency = latency.Summarize();
    r.exchange_latency = exchange_latency.Summarize();
    r.errors = errors.Snapshot();
    r.error_total = errors.Total();
    r.max_flush = max_flush.load();
    r.changes = change_unix;
    if (o.reports) {
      for (ReportKind kind : AllReportKinds()) {
        const auto i = static_cast<size_t>(kind);
        r.reports[std::string(Name(kind))] = ReportCount{report_sent[i].load(), report_ok[i].load()};
      }
    }
    return r;
  }
};

Simulator::Simulator(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Simulator::~Simulator() = default;
// Meant for one call per object: at the end the pools are closed and the io_context is stopped,
// and neither is reset.
RunResult Simulator::Run() { return impl_->Run(); }
const ArrivalCounter& Simulator::Arrivals() const { return impl_->arrivals; }

}  // namespace tav::agentsim
