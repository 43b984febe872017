#pragma once
// The slots mode in Redis: one script call per heartbeat counts the arrival, estimates the fleet
// from the claims outstanding, claims the first second of the coming cycle that still has room and
// updates the window's statistics, so that every gateway instance on the same Redis claims from the
// same seconds.
//
// Keys (prefix from the options; numbers in decimal). Both carry the hash tag
// "{RedisRegulatorSlots}", so that on a cluster they live on one node and one script may use both:
//   prefix + "{RedisRegulatorSlots}"                           hash: claims per Unix second (field:
//       the second), arrivals per second ("a" + second), "future" (claims on seconds not yet swept),
//       "swept" (every second before it is swept), "horizon" (the latest second claimed)
//   prefix + "{RedisRegulatorSlots}|" + cycle + "s|" + window  hash: "all", one field per second
//       index, "delay", "timestamp", "limit" (the room at the window's first heartbeat), as the step
//       mode's window hash
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/errors/error.h"
#include "pkg/qredis/redis.h"

namespace tav::regulator {

std::string SlotsKey(const std::string& prefix);
// The fixed part of the slots mode's window keys of a cycle (its window numbers follow).
std::string SlotWindowPrefix(const std::string& prefix, int64_t cycle);
std::string SlotWindowKey(const std::string& prefix, int64_t cycle, int64_t window);

struct SlotClaim {
  int64_t delay = 0;  // cycle ≤ delay < 2 × cycle
  int64_t room = 0;
};

// One heartbeat arriving in second t. keep: how many past windows the statistics are kept for.
boost::asio::awaitable<errors::Result<SlotClaim>> ClaimSlot(qredis::Redis& redis, const std::string& prefix,
                                                            int64_t t, int64_t cycle, int keep,
                                                            qredis::Deadline deadline);

}  // namespace tav::regulator
