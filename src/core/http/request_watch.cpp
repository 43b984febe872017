/*
 * Turns the course of a request into metrics, feedback to the load shedder and an optional log
 * line. A RequestWatch takes its start time when built; Admit then asks the shedder, Refused may
 * record another reason, and Done settles everything once the reply is written. The metric
 * families are shared by the whole process, while each RequestWatcher owns its shedder, CPU
 * sampler and log throttle. A watch keeps references to its watcher and its request context, so
 * both must outlive it.
 */
#include "core/http/request_watch.h"

#include "core/logger/logger.h"
#include "core/metrics/registry.h"
#include "core/proc/cpu_usage.h"

namespace tav::http {

namespace {

// The route label of a request that no route took (404, 405, 400 for a bad target, early replies).
constexpr std::string_view kUnmatched = "unmatched";

metrics::CounterFamily& Requests() {
  // The static reference is set up on the first call, so later calls skip the registry; the other
  // family functions here work the same way.
  static auto& f = metrics::Registry::Default().Counter(
      "tav_http_requests_total",
      "Requests answered on the terminal listener, by route pattern, method and status code.",
      {"route", "method", "code"});
  return f;
}

metrics::HistogramFamily& Durations() {
  static auto& f = metrics::Registry::Default().Histogram(
      "tav_http_request_duration_seconds",
      "Time from a request's arrival (read in full) until its reply is written, by route pattern.", {"route"},
      metrics::kSlowSeconds);
  return f;
}

metrics::CounterFamily& Refusals() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_http_requests_refused_total",
      "Requests answered by the server's own limits instead of their handler: concurrency (MaxConns, 503), "
      "shed (load shedding, 503), timeout (Timeout passed, 503), body_limit (MaxBytes, 413), header_limit "
      "(431), malformed (400).",
      {"reason"});
  return f;
}

metrics::GaugeFamily& Connections() {
  static auto& f = metrics::Registry::Default().Gauge("tav_http_connections_open",
                                                      "Connections open on the terminal listener.");
  return f;
}

metrics::CounterFamily& Accepted() {
  static auto& f = metrics::Registry::Default().Counter("tav_http_connections_total",
                                                        "Connections accepted on the terminal listener.");
  return f;
}

metrics::GaugeFamily& InFlightGauge() {
  static auto& f = metrics::Registry::Default().Gauge(
      "tav_http_requests_in_flight",
      "Requests held in flight against MaxConns (read, not yet answered or whose handler still runs).");
  return f;
}

// DeclareMetrics, Early and Done all take the label from here, so a reason declared at zero and
// one counted later fall into the same series.
std::string_view ReasonText(Refusal r) {
  switch (r) {
    case Refusal::kConcurrency:
      return "concurrency";
    case Refusal::kShed:
      return "shed";
    case Refusal::kTimeout:
      return "timeout";
    case Refusal::kBodyLimit:
      return "body_limit";
    case Refusal::kHeaderLimit:
      return "header_limit";
    case Refusal::kMalformed:
      return "malformed";
  }
  return "other";
}

// Methods outside the standard ones share one label value, so that a client cannot grow the series.
std::string_view MethodLabel(std::string_view m) {
  for (std::string_view known : {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"}) {
    // Returns the literal, not the argument, so the label does not depend on the request's memory.
    // The comparison is exact: "get" becomes "other".
    if (m == known) return known;
  }
  return "other";
}

std::string CodeText(int status) { return std::to_string(status); }

// Steady time, so changes to the wall clock do not disturb the log throttle; just the difference
// between two values has meaning.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RequestWatcher::RequestWatcher(Options opts) : verbose_(opts.verbose) {
  // With a threshold of 0 or less both pointers stay null, which Admit reads as "let everything
  // in".
  if (opts.cpu_threshold > 0) {
    cpu_ = std::make_unique<proc::CpuUsage>();
    // The shedder's function holds a bare pointer to the sampler. cpu_ is declared before shedder_
    // and so destroyed after it; keep that order.
    shedder_ = std::make_unique<Shedder>(opts.cpu_threshold, [cpu = cpu_.get()] { return cpu->Current(); });
    metrics::Registry::Default().Func(
        "tav_http_shedding_cpu_usage_ratio",
        "The smoothed CPU use that load shedding compares with CpuThreshold, as a share of the cores the "
        "process may use (0 to 1; CpuThreshold 900 is 0.9).",
        metrics::Kind::kGauge, [cpu = cpu_.get()]() -> std::optional<double> {
          // Divided as a double: 250 thousandths give 0.25, where integer division would give 0.
          return static_cast<double>(cpu->Current()) / 1000.0;
        });
  }
}

RequestWatcher::~RequestWatcher() {
  // The scrape function refers to the sampler that goes now.
  if (cpu_) {
    // A destructor's body runs before the members are destroyed, so the sampler still exists
    // during this call.
    metrics::Registry::Default().Func("tav_http_shedding_cpu_usage_ratio", "", metrics::Kind::kGauge,
                                      nullptr);
  }
}

void RequestWatcher::DeclareMetrics() {
  for (auto r : {Refusal::kConcurrency, Refusal::kShed, Refusal::kTimeout, Refusal::kBodyLimit,
                 Refusal::kHeaderLimit, Refusal::kMalformed}) {
    // The list is written out by hand: a new Refusal must be added here and to ReasonText, or its
    // series is missing at the start and its label becomes "other".
    Refusals().With({ReasonText(r)});
  }
  Connections().With({});
  Accepted().With({});
  InFlightGauge().With({});
}

std::shared_ptr<void> RequestWatcher::OpenConnection() {
  if (!metrics::Enabled()) return nullptr;
  Accepted().Inc({});
  Connections().Add({}, 1);
  // A shared_ptr built with a deleter runs it even for a null pointer, when the last copy goes.
  // The guard therefore compares equal to null although it is active, so its value tells nothing.
  // The decrement does not ask Enabled() again, which keeps it paired with the increment above.
  return std::shared_ptr<void>(nullptr, [](void*) { Connections().Add({}, -1); });
}

void RequestWatcher::Early(int status) {
  if (!metrics::Enabled()) return;
  // There is no request context yet, hence no route or method to name.
  Requests().Inc({kUnmatched, "other", CodeText(status)});
  // 413 gives body_limit and 431 header_limit; every other status counts as malformed.
  Refusal r = status == 413 ? Refusal::kBodyLimit : status == 431 ? Refusal::kHeaderLimit : Refusal::kMalformed;
  Refusals().Inc({ReasonText(r)});
}

// Moves one gauge for the whole process, so each step up needs a matching step down.
void RequestWatcher::InFlight(int delta) { InFlightGauge().Add({}, delta); }

RequestWatch::RequestWatch(RequestWatcher& watcher, const RequestContext& ctx)
    : watcher_(watcher), ctx_(ctx), start_(std::chrono::steady_clock::now()) {}

RequestWatch::~RequestWatch() {
  // A request that ended without its reply written (the connection broke) frees its place too.
  if (admitted_ && !done_) watcher_.shedder_->Done(std::chrono::steady_clock::now() - start_, false);
}

bool RequestWatch::Admit() {
  Shedder* shedder = watcher_.shedder_.get();
  if (!shedder) return true;
  if (shedder->Allow()) {
    admitted_ = true;
    return true;
  }
  // Recorded now so that Done counts the reply as shed even if the context is cancelled by then.
  refusal_ = Refusal::kShed;
  // One line a second at most while shedding: a line per refused request would add to the load.
  watcher_.shed_since_log_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = NowMillis();
  int64_t last = watcher_.last_shed_log_ms_.load(std::memory_order_relaxed);
  // Of several threads that saw the same old time, one wins the exchange and logs. With last 5000
  // and now 6200 the gap of 1200 passes; a second thread then finds 6200 in place of 5000 and
  // skips the line.
  if (now - last >= 1000 && watcher_.last_shed_log_ms_.compare_exchange_strong(last, now)) {
    const auto s = shedder->Snapshot();
    // The dropped figure is the number of refusals since the previous such line, not a total:
    // exchange reads the counter and resets it in one step.
    logger::Errorf("dropreq, cpu: {}, maxPass: {}, minRt: {:.2f}, hot: {}, flying: {}, avgFlying: {:.2f}, dropped: {}",
                   s.cpu, s.max_pass, s.min_rt_ms, s.hot, s.flying, s.avg_flying,
                   watcher_.shed_since_log_.exchange(0, std::memory_order_relaxed));
  }
  return false;
}

void RequestWatch::Done(int status) {
  // The first call decides; a later one neither counts the request again nor changes its status.
  if (done_) return;
  done_ = true;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  // Any 503 is reported as false, even one the handler chose itself; a 500 is still reported as
  // true.
  if (admitted_) watcher_.shedder_->Done(elapsed, status != 503);
  // Only the server cancels a request: at its time-out.
  if (!refusal_ && ctx_.Cancelled()) refusal_ = Refusal::kTimeout;
  const std::string_view pattern = ctx_.RoutePattern();
  // Router::Handle's wrapper sets the pattern when the handler is called, so a request turned away
  // before that can be "unmatched" although its path has a route.
  const std::string_view route = pattern.empty() ? kUnmatched : pattern;
  if (metrics::Enabled()) {
    Requests().Inc({route, MethodLabel(ctx_.Method()), CodeText(status)});
    Durations().Observe({route}, std::chrono::duration<double>(elapsed).count());
    if (refusal_) Refusals().Inc({ReasonText(*refusal_)});
  }
  if (watcher_.verbose_) {
    // The path without its query: a query may carry what has no place in a log.
    std::string_view path = ctx_.Path();
    if (path.empty()) {
      path = ctx_.Target();
      // Without a '?' find gives npos and the whole target stays; "/a?b=1" becomes "/a".
      path = path.substr(0, path.find('?'));
    }
    ctx_.Logger().Infow(fmt::format("[HTTP] {} - {} {} - {} - {}", status, ctx_.Method(), path, ctx_.PeerAddress(),
                                    ctx_.Header("User-Agent")),
                        {logger::F("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))});
  }
}

}  // namespace tav::http
