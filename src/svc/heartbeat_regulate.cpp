/*
 * Builds the heartbeat regulator from configuration and keeps it in step with a cycle key in
 * Redis. The start-up form also registers gauges that read the regulator at scrape time. The
 * companion coroutine creates or adopts the key, then sleeps until the nearer of two due times:
 * one re-reads the key and passes a changed cycle to the regulator, the other fetches window
 * statistics for the gauges and the log. It sleeps through the stop signal, so a stop ends it at a
 * sleep, and a closed regulator ends its loop.
 */
#include "svc/heartbeat_regulate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/logger/logger.h"
#include "core/metrics/registry.h"
#include "core/proc/fatal.h"
#include "pkg/regulator/regulator_memory.h"
#include "pkg/regulator/regulator_redis.h"

namespace tav::svc {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Passed to Metrics as a deadline. The loop awaits that call, so a poll of the cycle key has to
// wait behind it.
constexpr auto kMetricsTimeout = 5s;
constexpr size_t kReportedWindows = 10;

std::string LocalTimeText(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The reentrant form fills the caller's tm, where plain localtime would share one static buffer
  // between threads. The text is in the process's time zone.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

errors::Result<std::shared_ptr<regulator::Regulator>> NewHeartbeatRegulator(
    const config::AutomaticRegulateHeartbeat& conf, std::shared_ptr<qredis::Redis> redis,
    std::shared_ptr<pool::WorkerPool> pool, asio::any_io_executor ex) {
  std::vector<regulator::Option> options{
      regulator::WithCycleTime(conf.DefaultCycle),
      regulator::WithInitializeLimitPerSeconds(conf.DefaultLimit),
      regulator::WithRedisKeyPrefix(conf.RedisKeyPrefix),
      regulator::WithRoutinePool(std::move(pool)),
      regulator::WithMinLimitPerSeconds(conf.MinimumLimitPerSecond),
      regulator::WithRegulatorAlgorithm(regulator::AlgorithmByName(conf.RegulateAlgorithm)),
      regulator::WithOptimizeInterval(conf.OptimizeInterval),
      regulator::WithRegulateMode(regulator::ModeByName(conf.RegulateMode)),
  };
  // Driver names must match exactly, case included. The Redis handle is used by this driver alone.
  if (conf.Driver == "redis") return regulator::NewRedisRegulator(std::move(redis), ex, options);
  if (conf.Driver == "memory") return regulator::NewMemoryRegulator(ex, options);
  return errors::Fail("unknown regulate driver: " + conf.Driver);
}

namespace {

// The regulator's state at each scrape, and the counts of its last complete window at each report.
void RegisterRegulatorMetrics(const std::shared_ptr<regulator::Regulator>& reg) {
  auto& r = metrics::Registry::Default();
  // The registered callbacks hold only a weak pointer, so the metrics registry does not keep the
  // regulator alive; once it is closed or gone they give no value.
  std::weak_ptr<regulator::Regulator> weak = reg;
  r.Func("tav_regulator_limit_per_second", "The regulator's heartbeats-per-second limit now.", metrics::Kind::kGauge,
         [weak]() -> std::optional<double> {
           auto g = weak.lock();
           if (!g || g->Closed()) return std::nullopt;
           return g->GetLimitPerSecond();
         });
  r.Func("tav_regulator_cycle_seconds", "The fleet-wide heartbeat cycle now, in seconds.", metrics::Kind::kGauge,
         [weak]() -> std::optional<double> {
           auto g = weak.lock();
           if (!g || g->Closed()) return std::nullopt;
           return g->GetCycleTime();
         });
}

void SetWindowMetrics(const regulator::Metrics& m) {
  // Static, so the gauge is fetched from the registry on the first call and reused for later
  // reports.
  static auto& windows = metrics::Registry::Default().Gauge(
      "tav_regulator_window_heartbeats",
      "Heartbeats the regulator counted in its last complete window of one cycle (shared by every instance "
      "with the Redis driver), by kind: total, delayed.",
      {"kind"});
  const int64_t now = regulator::UnixNow();
  const regulator::Metric* last = nullptr;
  for (const auto& w : m.CycleHistories) {
    // Takes the latest window that has ended, whatever the order of the list. With a cycle of 60
    // and now at 1000, a window started at 960 ends at 1020 and is skipped; one started at 900
    // ended at 960 and qualifies.
    if (w.Timestamp + m.CycleTime <= now && (!last || w.Timestamp > last->Timestamp)) last = &w;
  }
  // With no complete window yet, the gauges keep what they had.
  if (!last) return;
  windows.Set({"total"}, static_cast<double>(last->Total));
  windows.Set({"delayed"}, static_cast<double>(last->Delays));
}

}  // namespace

std::shared_ptr<regulator::Regulator> mustHeartbeatRegulate(const config::AutomaticRegulateHeartbeat& conf,
                                                            std::shared_ptr<qredis::Redis> redis,
                                                            std::shared_ptr<pool::WorkerPool> pool,
                                                            asio::any_io_executor ex) {
  auto reg = NewHeartbeatRegulator(conf, std::move(redis), std::move(pool), std::move(ex));
  // Ends the process on any construction error, not just an unknown driver, so the result is
  // dereferenced below only when it holds a regulator.
  if (!reg) proc::Fatal(reg.error().Text());
  RegisterRegulatorMetrics(*reg);
  return *reg;
}

asio::awaitable<RegulateCycle> getRegulateCycleFromRedis(qredis::Redis& redis, const std::string& key) {
  RegulateCycle out;
  if (key.empty()) co_return out;
  auto value = co_await redis.Get(key);
  if (!value) {
    // Only a nil reply counts as absent. Any other failure leaves value 0 and absent false, so an
    // unreachable Redis is not taken for a missing key.
    out.absent = qredis::IsNil(value.error());
    co_return out;
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole text must be a positive number: "30" gives 30, while "30s", "0", "-5", an empty text
  // or one too large for int64 leave 0, which callers read as no change.
  if (ec == std::errc() && p == value->data() + value->size() && n > 0) out.value = n;
  co_return out;
}

std::chrono::seconds RegulateCyclePollPeriod(int64_t cycle_seconds) {
  // A cycle of 0 gives 1 s, 30 gives 30 s and 600 gives 60 s. The lower limit keeps the loop from
  // spinning, the upper one bounds how late a changed key is noticed.
  return std::chrono::seconds(std::clamp<int64_t>(cycle_seconds, 1, 60));
}

// The arguments are held by value because the coroutine can outlive the call that made it.
asio::awaitable<void> RunHeartbeatRegulate(std::shared_ptr<regulator::Regulator> reg,
                                           std::shared_ptr<qredis::Redis> redis,
                                           config::AutomaticRegulateHeartbeat conf,
                                           std::shared_ptr<regulator::StopSignal> stop) {
  RegulateCycle first = co_await getRegulateCycleFromRedis(*redis, conf.RedisCycleKeyName);
  if (first.absent) {
    bool set = false;
    std::string value = std::to_string(conf.DefaultCycle);
    // SetNX writes only if the key is still missing, so of several instances starting together one
    // creates it. The others still have a first value of 0 and pick up the stored cycle at a later
    // poll.
    auto made = co_await redis->SetNX(conf.RedisCycleKeyName, value);
    if (made) set = *made;
    if (set) {
      std::fprintf(stderr, "initialize redis config key %s = %lld\n", conf.RedisCycleKeyName.c_str(),
                   static_cast<long long>(conf.DefaultCycle));
    }
  }
  if (first.value > 0 && first.value != conf.DefaultCycle) {
    std::fprintf(stderr, "update heartbeat regulator cycle from redis change %lld to %lld\n",
                 static_cast<long long>(conf.DefaultCycle), static_cast<long long>(first.value));
    reg->SetCycleTime(static_cast<int>(first.value));
  }

  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  // Both due times count from before the start delay, so a delay longer than the poll period makes
  // the first poll due at once.
  auto next_poll = now + RegulateCyclePollPeriod(reg->GetCycleTime());
  // A report period of zero would spin; it turns the report off instead.
  bool report = conf.MetricReportInterval > std::chrono::nanoseconds::zero();
  auto next_report = now + conf.MetricReportInterval;
  if (!co_await stop->Sleep(conf.StartDelay)) co_return;

  while (!reg->Closed()) {
    auto due = report ? std::min(next_poll, next_report) : next_poll;
    // A due time already past gives a zero wait, not a negative one.
    auto wait = std::max(due - Clock::now(), Clock::duration::zero());
    if (!co_await stop->Sleep(wait)) co_return;
    // The regulator may have been closed during the sleep, so this is asked again before it is
    // used.
    if (reg->Closed()) co_return;
    now = Clock::now();
    if (now >= next_poll) {
      int c = reg->GetCycleTime();
      RegulateCycle polled = co_await getRegulateCycleFromRedis(*redis, conf.RedisCycleKeyName);
      if (polled.value > 0 && polled.value != c) {
        logger::Infof("regulator cycle changed, sync change {} to {}", c, polled.value);
        reg->SetCycleTime(static_cast<int>(polled.value));
      }
      // Counted from after the read and from the cycle now in force: a slow Redis does not cause
      // back-to-back polls, and a new cycle sets the new pace immediately.
      next_poll = Clock::now() + RegulateCyclePollPeriod(reg->GetCycleTime());
    }
    if (report && now >= next_report) {
      // Reports keep a fixed rhythm but are not made up. With an interval of 60 and a report due
      // at 100, waking at 101 puts the next at 160; waking at 230 finds 160 already past, so the
      // next is 290.
      next_report += conf.MetricReportInterval;
      if (next_report <= now) next_report = now + conf.MetricReportInterval;
      qredis::Deadline deadline = Clock::now() + kMetricsTimeout;
      auto m = co_await reg->Metrics(deadline);
      // A failed fetch is only logged; the next report tries again.
      if (!m) {
        logger::Errorf("regulator get metrics fail: {}", m.error());
      } else {
        SetWindowMetrics(*m);
        printRegulatorMetrics(*m);
      }
    }
  }
}

std::vector<std::string> RegulatorMetricsLines(const regulator::Metrics& m) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("now regulator cycle {} seconds limit {} has {} history", m.CycleTime,
                              m.LimitPerSecond, m.CycleHistories.size()));
  // Caps the log output; the summary line above still gives the full count.
  size_t shown = std::min(m.CycleHistories.size(), kReportedWindows);
  for (size_t i = 0; i < shown; ++i) {
    const regulator::Metric& w = m.CycleHistories[i];
    lines.push_back(fmt::format(
        "regulator history: start_at {} total {} delays {} limit {} per seconds every second request [{}]",
        LocalTimeText(w.Timestamp), w.Total, w.Delays, w.LimitPerSecond, fmt::join(w.EverySeconds, " ")));
  }
  return lines;
}

void printRegulatorMetrics(const regulator::Metrics& m) {
  for (const std::string& line : RegulatorMetricsLines(m)) logger::Infof("{}", line);
}

}  // namespace tav::svc
