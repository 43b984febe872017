/*
 * Records the Redis client's activity in the process-wide metrics registry. Small accessor
 * functions each hold one metric family, and ObserveExec and the Count functions add to those
 * families. ObserveExec takes a finished round trip and turns it into one duration sample and one
 * count per command. DeclareMetrics creates the series whose labels form a fixed set, so its label
 * strings have to match those the counting functions are given.
 */
#include "pkg/qredis/redis_metrics.h"

#include <cctype>
#include <string>

#include "core/metrics/registry.h"
#include "pkg/qredis/redis_error.h"

namespace tav::qredis {

namespace {

// The function-local static registers the family on the first call and keeps the reference; C++
// runs that initialisation once even when several threads arrive together. The other accessors
// work the same way.
metrics::CounterFamily& Commands() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_redis_commands_total",
      "Redis commands by command and outcome: ok (a reply, nil included), error_reply (the server answered "
      "an error), redirected (MOVED, ASK, TRYAGAIN or CLUSTERDOWN; sent again elsewhere), failed (no reply: "
      "connection refused or broken), timeout (no reply in time).",
      {"command", "outcome"});
  return f;
}

metrics::HistogramFamily& RoundTrips() {
  static auto& f = metrics::Registry::Default().Histogram(
      "tav_redis_round_trip_duration_seconds",
      "Time of Redis round trips (one command, or a pipeline), retries on a fresh connection included, by "
      "command (\"pipeline\" for several).",
      {"command"}, metrics::kFastSeconds);
  return f;
}

// Lower-case command names; the buffer is reused by each thread.
std::string_view Lower(std::string_view name) {
  // The returned view points into this buffer, so it holds only until the next Lower call on the
  // same thread. Two Lower results must not be used in one label list.
  thread_local std::string buf;
  buf.assign(name);
  // std::tolower needs a value in the unsigned char range; passing a negative char would be
  // undefined behaviour.
  for (char& c : buf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return buf;
}

// Looks at the text alone, so the caller has to check IsError first: a stored string that starts
// with "MOVED " would match too.
bool Redirected(const Reply& r) {
  const std::string_view s = r.Str();
  return s.starts_with("MOVED ") || s.starts_with("ASK ") || s.starts_with("TRYAGAIN") ||
         s.starts_with("CLUSTERDOWN");
}

}  // namespace

void ObserveExec(const std::vector<Command>& cmds, const errors::Result<std::vector<Reply>>& result,
                 std::chrono::steady_clock::time_point start) {
  if (!metrics::Enabled() || cmds.empty()) return;
  // A lone GET is timed under "get", while GET and SET sent together give one sample under
  // "pipeline" and are still counted separately below.
  RoundTrips().Observe({cmds.size() == 1 ? Lower(cmds.front().Name()) : "pipeline"}, metrics::SecondsSince(start));
  // There are no replies here, so the one error decides the outcome of every command in the batch.
  if (!result) {
    const std::string_view outcome = IsTimeout(result.error()) ? "timeout" : "failed";
    for (const Command& c : cmds) Commands().Inc({Lower(c.Name()), outcome});
    return;
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::string_view outcome = "ok";
    // The index check keeps a reply list shorter than the commands from being read past its end.
    if (i < result->size() && (*result)[i].IsError()) outcome = Redirected((*result)[i]) ? "redirected" : "error_reply";
    Commands().Inc({Lower(cmds[i].Name()), outcome});
  }
}

namespace {

metrics::CounterFamily& Dials() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_redis_dials_total", "Connections to Redis servers dialled, by outcome (ok, failed).", {"outcome"});
  return f;
}

metrics::CounterFamily& DialsDeferred() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_redis_dials_deferred_total",
      "Calls that found no connection to their Redis server and failed at once without dialling, because "
      "the server refused the last dial and the pause after it had not run out.");
  return f;
}

metrics::GaugeFamily& Connections() {
  static auto& f =
      metrics::Registry::Default().Gauge("tav_redis_connections", "Connections to Redis servers alive now.");
  return f;
}

metrics::CounterFamily& Redirects() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_redis_cluster_redirections_total", "Cluster replies that sent a command elsewhere, by kind.",
      {"kind"});
  return f;
}

metrics::CounterFamily& MastersDropped() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_redis_sentinel_master_dropped_total",
      "Times the sentinel client dropped its master after a failed call, to ask the sentinels again.");
  return f;
}

}  // namespace

void CountDial(bool ok) { Dials().Inc({ok ? "ok" : "failed"}); }

void CountDialDeferred() { DialsDeferred().Inc({}); }

// The delta is signed, so the gauge follows the live count only if each increase is matched by an
// equal decrease.
void CountConnection(int delta) { Connections().Add({}, delta); }

void CountRedirect(std::string_view kind) { Redirects().Inc({kind}); }

void CountMasterDropped() { MastersDropped().Inc({}); }

// Commands and round trips are left out because their command label is known only once a command
// runs.
void DeclareMetrics() {
  for (std::string_view outcome : {"ok", "failed"}) Dials().With({outcome});
  DialsDeferred().With({});
  Connections().With({});
  for (std::string_view kind : {"moved", "ask", "tryagain", "clusterdown"}) Redirects().With({kind});
  MastersDropped().With({});
}

}  // namespace tav::qredis
