#include "logic/heartbeat_metrics.h"

#include "core/metrics/registry.h"

namespace tav::logic::heartbeat_metrics {

namespace {

metrics::HistogramFamily& PhaseDurations() {
  static auto& f = metrics::Registry::Default().Histogram(
      "tav_heartbeat_phase_duration_seconds",
      "Time of the phases of a heartbeat: decode (the packet), lookups (user, host and registration at the "
      "management service), login_token (Redis), tasks (the reports and lookups run together), completion "
      "(the Redis reads that complete the reply).",
      {"phase"}, metrics::kFastSeconds);
  return f;
}

}  // namespace

Phases::Phases() : on_(metrics::Enabled()) {
  if (on_) last_ = std::chrono::steady_clock::now();
}

void Phases::End(std::string_view phase) {
  if (!on_) return;
  const auto now = std::chrono::steady_clock::now();
  PhaseDurations().Observe({phase}, std::chrono::duration<double>(now - last_).count());
  last_ = now;
}

void CountReply(const errors::Result<types::HeartbeatPostResponse>& result) {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_heartbeat_replies_total", "Heartbeats by outcome: ok, deleted (user or host deleted), bad_request, error.",
      {"outcome"});
  if (!metrics::Enabled()) return;
  std::string_view outcome = "ok";
  if (!result) {
    outcome = errors::IsBadRequest(result.error()) ? "bad_request" : "error";
  } else if (result->configs && (result->configs->user_status == 1 || result->configs->host_status == 1)) {
    outcome = "deleted";
  }
  f.Inc({outcome});
}

void CountCycle(int64_t given, int64_t cycle, bool regulated) {
  static auto& cycles = metrics::Registry::Default().Counter(
      "tav_regulator_cycles_total",
      "Cycles handed to terminals by source: regulator (its answer), default (DefaultCycle: regulation off, "
      "or the regulator gave nothing).",
      {"source"});
  static auto& delays = metrics::Registry::Default().Counter(
      "tav_regulator_delays_total", "Heartbeats told to come back later than the cycle (the second was over its limit).");
  static auto& delay_seconds = metrics::Registry::Default().Histogram(
      "tav_regulator_delay_seconds", "Delays handed out on top of the cycle, in seconds.", {},
      {1, 2, 3, 5, 10, 15, 30, 60, 120, 300});
  if (!metrics::Enabled()) return;
  cycles.Inc({regulated ? "regulator" : "default"});
  if (regulated && given > cycle) {
    delays.Inc({});
    delay_seconds.Observe({}, static_cast<double>(given - cycle));
  }
}

}  // namespace tav::logic::heartbeat_metrics
