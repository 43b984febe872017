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

// How a heartbeat ended: ok, deleted (the user or host is deleted: the reply says so and nothing
// else is done), bad_request, error.
void CountReply(const errors::Result<types::HeartbeatPostResponse>& result);

// The cycle handed to a terminal (flushInterval) against the regulator's cycle: a longer one carries
// a delay. regulated: the regulator gave it (not the default cycle).
void CountCycle(int64_t given, int64_t cycle, bool regulated);

}  // namespace tav::logic::heartbeat_metrics
