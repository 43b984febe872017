/*
 * Turns the course of a heartbeat into Prometheus-style counters and histograms, and decides which
 * errors count as a dependency's failure. While the heartbeat runs, Phases observes the time
 * between successive steps and Degraded gathers failed dependencies as bits, with IsAnswer
 * filtering out errors that are really answers. CountReply then reads the result and those bits
 * once, at the end, to choose a single outcome. The metric families are function-local statics
 * shared by all heartbeats, while Phases and Degraded hold the state of one.
 */
#include "logic/heartbeat_metrics.h"

#include <grpcpp/support/status.h>

#include "core/database/database.h"
#include "core/metrics/registry.h"
#include "entity/err_code.h"
#include "pkg/qredis/redis_error.h"

namespace tav::logic::heartbeat_metrics {

namespace {

// The static reference makes the registry lookup happen on the first call only; later calls, from
// any thread, reuse the same family.
metrics::HistogramFamily& PhaseDurations() {
  static auto& f = metrics::Registry::Default().Histogram(
      "tav_heartbeat_phase_duration_seconds",
      "Time of the phases of a heartbeat: decode (the packet), lookups (user, host and registration at the "
      "management service), login_token (Redis), tasks (the reports and lookups run together), completion "
      "(the Redis reads that complete the reply).",
      {"phase"}, metrics::kFastSeconds);
  return f;
}

metrics::CounterFamily& Replies() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_heartbeat_replies_total",
      "Heartbeats by outcome: ok, degraded (answered without the part of a dependency that failed; see "
      "tav_heartbeat_degraded_total), deleted (user or host deleted), bad_request, error.",
      {"outcome"});
  return f;
}

metrics::CounterFamily& DegradedReplies() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_heartbeat_degraded_total",
      "Heartbeats answered without the part of a dependency that failed, by dependency: management (a lookup "
      "of the management service), redis, database. A heartbeat that missed two counts under both.",
      {"dependency"});
  return f;
}

// Indexed by Degraded::Dependency in CountReply, so the order must follow that enum.
constexpr std::string_view kDependencyLabels[] = {"management", "redis", "database"};

metrics::CounterFamily& Cycles() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_regulator_cycles_total",
      "Cycles handed to terminals by source: regulator (its answer), default (DefaultCycle: regulation off, "
      "or the regulator gave nothing).",
      {"source"});
  return f;
}

metrics::CounterFamily& Delays() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_regulator_delays_total",
      "Heartbeats told to come back later than the cycle (the second was over its limit).");
  return f;
}

metrics::HistogramFamily& DelaySeconds() {
  static auto& f = metrics::Registry::Default().Histogram(
      "tav_regulator_delay_seconds", "Delays handed out on top of the cycle, in seconds.", {},
      {1, 2, 3, 5, 10, 15, 30, 60, 120, 300});
  return f;
}

// An empty error is false here, so passing the outcome of a successful step marks nothing.
bool Failure(const errors::Error& err) { return err && !IsAnswer(err); }

}  // namespace

bool IsAnswer(const errors::Error& err) {
  if (auto status = errors::RpcStatusOf(err); status && status->code == grpc::StatusCode::NOT_FOUND)
    return true;
  // A business code settles the matter: with any code but these four the error is a failure, and
  // the Redis and SQL checks below are not reached.
  if (auto code = entity::FindErrCode(err)) {
    return *code == entity::ErrTerminalNotExist || *code == entity::ErrExitDomainTokenNotExist ||
           *code == entity::ErrExitDomainTokenExpired || *code == entity::ErrBadRequestParameter;
  }
  return qredis::IsNil(err) || database::IsNoRows(err);
}

// Marking sets a bit, so several failed lookups in one heartbeat still count management once.
void Degraded::Management(const errors::Error& err) {
  if (Failure(err)) Mark(kManagement);
}

void Degraded::Redis(const errors::Error& err) {
  if (Failure(err)) Mark(kRedis);
}

void Degraded::Stores(const errors::Error& err) {
  if (!Failure(err)) return;
  // Redis marks its failures; everything else (SQL errors, a session not had in time) is the database's.
  Mark(qredis::IsConnError(err) || qredis::IsServerError(err) ? kRedis : kDatabase);
}

void DeclareMetrics(bool regulator) {
  // These labels must match the ones CountReply uses, or the zero series and the counted ones
  // would differ.
  for (std::string_view outcome : {"ok", "degraded", "deleted", "bad_request", "error"})
    Replies().With({outcome});
  for (std::string_view dependency : kDependencyLabels) DegradedReplies().With({dependency});
  for (std::string_view phase : {"decode", "lookups", "login_token", "tasks", "completion"}) {
    PhaseDurations().With({phase});
  }
  Cycles().With({"default"});
  if (regulator) {
    Cycles().With({"regulator"});
    Delays().With({});
    DelaySeconds().With({});
  }
}

Phases::Phases() : on_(metrics::Enabled()) {
  if (on_) last_ = std::chrono::steady_clock::now();
}

// One clock reading both closes this phase and opens the next, so no time is lost between them.
// Ends at 2 ms and 10 ms after construction record 2 ms and 8 ms. A phase that is never ended has
// its time added to the next one that is.
void Phases::End(std::string_view phase) {
  if (!on_) return;
  const auto now = std::chrono::steady_clock::now();
  PhaseDurations().Observe({phase}, std::chrono::duration<double>(now - last_).count());
  last_ = now;
}

void CountReply(const errors::Result<types::HeartbeatPostResponse>& result, const Degraded& degraded) {
  if (!metrics::Enabled()) return;
  std::string_view outcome = "ok";
  // The order matters: an error or a deleted user or host wins over degraded, and its failed
  // dependencies are then not counted. With management and database marked (bits 1 and 4), a good
  // reply adds one to degraded and one to each of those two.
  if (!result) {
    outcome = errors::IsBadRequest(result.error()) ? "bad_request" : "error";
  } else if (result->configs && (result->configs->user_status == 1 || result->configs->host_status == 1)) {
    outcome = "deleted";
  } else if (degraded.Any()) {
    outcome = "degraded";
    for (int d = 0; d < Degraded::kCount; ++d) {
      if (degraded.Has(static_cast<Degraded::Dependency>(d))) DegradedReplies().Inc({kDependencyLabels[d]});
    }
  }
  Replies().Inc({outcome});
}

void CountCycle(int64_t given, int64_t cycle, bool regulated) {
  if (!metrics::Enabled()) return;
  Cycles().Inc({regulated ? "regulator" : "default"});
  // A default cycle may be longer than the regulator's without being a delay, hence the check of
  // regulated. A regulated 75 against a cycle of 60 records a delay of 15; an equal value records
  // none.
  if (regulated && given > cycle) {
    Delays().Inc({});
    DelaySeconds().Observe({}, static_cast<double>(given - cycle));
  }
}

}  // namespace tav::logic::heartbeat_metrics
