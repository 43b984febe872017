#pragma once
// The slots mode in Redis: one script call per heartbeat makes the in-process table's decision
// (slot_table.h) on counts held in Redis, and updates the window's statistics, so that every gateway
// instance on the same Redis claims from the same seconds.
//
// Keys (prefix from the options; numbers in decimal). Both carry the hash tag
// "{RedisRegulatorSlots}", so that on a cluster they live on one node and one script may use both:
//   prefix + "{RedisRegulatorSlots}"                           hash, per part p of a second and Unix
//       second s: claims (field p + ":" + s) and arrivals ("a" + p + ":" + s); per part the claims on
//       seconds not yet swept ("f" + p); "swept" (every second before it is swept), "horizon" (the
//       latest second claimed)
//   prefix + "{RedisRegulatorSlots}|" + cycle + "s|" + window  hash: "all", one field per second
//       index, "delay" (heartbeats given another time than the bare cycle), "timestamp", "limit" (the
//       fleet's share of a second at the window's first heartbeat), as the step mode's window hash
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
  int64_t delay = 0;  // 1 ≤ delay < 2 × cycle
  int64_t share = 0;  // ceil(claims on later seconds ÷ cycle)
};

// One heartbeat arriving at Unix millisecond now_ms; u in [0, 1) as for SlotTable::Take. keep: how
// many past windows the statistics are kept for.
boost::asio::awaitable<errors::Result<SlotClaim>> ClaimSlot(qredis::Redis& redis, const std::string& prefix,
                                                            int64_t now_ms, int64_t cycle, double u, int keep,
                                                            qredis::Deadline deadline);

}  // namespace tav::regulator
