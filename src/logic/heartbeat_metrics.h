#pragma once
// The heartbeat in the metrics: how long each phase of a heartbeat takes, how heartbeats end, and the
// cycles handed to terminals (the regulator's delays among them).
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/errors/error.h"
#include "types/heartbeat.h"

namespace tav::logic::heartbeat_metrics {

// Times the phases of one heartbeat, each from the end of the one before (the first from its
// construction). Reads no clock while counting is off.
class Phases {
 public:
  Phases();
  // Ends the phase named (decode, lookups, login_token, tasks, completion).
  void End(std::string_view phase);

 private:
  std::chrono::steady_clock::time_point last_;
  bool on_;
};

// Whether err is an answer of a dependency rather than its failure: a backend's NotFound (a terminal or
// user the platform does not know), a missing Redis key or field, a query without rows, a business
// "does not exist" (no exit-domain token for the terminal).
bool IsAnswer(const errors::Error& err);

// The dependencies whose part a heartbeat's reply went without because they failed (IsAnswer aside).
class Degraded {
 public:
  enum Dependency { kManagement, kRedis, kDatabase, kCount };
  // A management lookup the reply is built from failed with err.
  void Management(const errors::Error& err);
  // A Redis read or write of the heartbeat failed with err.
  void Redis(const errors::Error& err);
  // A service over the database and Redis failed with err: the store the error came from.
  void Stores(const errors::Error& err);
  bool Any() const { return bits_ != 0; }
  bool Has(Dependency d) const { return (bits_ & (1u << d)) != 0; }

 private:
  void Mark(Dependency d) { bits_ |= 1u << d; }
  unsigned bits_ = 0;
};

// How a heartbeat ended: ok, degraded (answered, without the part of a dependency that failed; each
// such dependency is counted too), deleted (the user or host is deleted: the reply says so and
// nothing else is done), bad_request, error.
void CountReply(const errors::Result<types::HeartbeatPostResponse>& result, const Degraded& degraded);

// Makes the heartbeat's series of every outcome, phase and dependency, and with the regulator on its
// cycle series, at zero, so that they are in the first scrape.
void DeclareMetrics(bool regulator);

// The cycle handed to a terminal (flushInterval) against the regulator's cycle: a longer one carries
// a delay. regulated: the regulator gave it (not the default cycle).
void CountCycle(int64_t given, int64_t cycle, bool regulated);

}  // namespace tav::logic::heartbeat_metrics
