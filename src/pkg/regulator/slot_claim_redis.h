#pragma once
// The slots mode in Redis: one script call claims a second for a batch of heartbeats, making for each
// in turn the in-process table's decision (slot_table.h) on counts held in Redis, and counts them in
// the window's statistics, so that every gateway instance on the same Redis claims from the same
// seconds.
//
// Each part of a second (kRedisSlotParts of them) is a table of its own under a hash tag of its own:
// on a cluster the parts, and so the claims, fall on different masters. Keys (prefix from the
// options; numbers in decimal; <tag> is SlotPartTag):
//   prefix + "{" + <tag> + "}"                            hash, per Unix second s: claims (field s),
//       arrivals ("a" + s), new arrivals ("n" + s); the claims on seconds not yet swept ("f");
//       "swept" (every second before it is swept), "horizon" (the latest second claimed); the
//       stream of new arrivals worked out for second "rt": its rate "rv" and length "rl"; "table",
//       a long value that keeps the hash a hash table
//   prefix + "{" + <tag> + "}|" + cycle + "s|" + window   hash: the part's heartbeats of the window:
//       "all", one field per second index, "delay" (heartbeats given another time than the bare
//       cycle), "timestamp", "limit" (the fleet's share of a second at the part's first heartbeat of
//       the window), as the step mode's window hash; the statistics add the parts up
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "pkg/qredis/redis.h"

namespace tav::regulator {

// Parts of a second the Redis side spreads on their own: six hash tags fall evenly on a cluster of
// two, three or six masters, and no master of any cluster holds more than two of them.
inline constexpr int kRedisSlotParts = 6;

// "RedisRegulatorSlots:<part>.<n>", n the first number that puts the tag in the middle half of the
// part's share of the cluster's 16384 hash slots, so that a cluster that splits its slots evenly
// among its masters spreads the parts evenly too.
std::string SlotPartTag(int part, int parts = kRedisSlotParts);
// The part's table.
std::string SlotsKey(const std::string& prefix, int part, int parts = kRedisSlotParts);
// The part's statistics of a window; table: its SlotsKey.
std::string SlotWindowKey(const std::string& table, int64_t cycle, int64_t window);
// The SCAN pattern of every part's window keys of a cycle.
std::string SlotWindowPattern(const std::string& prefix, int64_t cycle);
// The window number at the end of a window key (after its last "|"); -1 if there is none.
int64_t SlotWindowOf(std::string_view key);

// One heartbeat asking for a second: when it arrived (Unix milliseconds), and u in [0, 1), which
// places the search for the fewest claims in a cycle longer than kSlotScan as for SlotTable::Take;
// the heartbeats of one second that follow each other in a batch search from the first one's place.
struct SlotAsk {
  int64_t now_ms = 0;
  double u = 0;
};

struct SlotBatch {
  std::vector<int64_t> delays;  // one per ask, in order: 1 ≤ delay < 2 × cycle
  int64_t ahead = 0;            // the part's claims on seconds after the last ask's
};

// Claims a second for each ask, in order, all of the part whose table is `table` (its SlotsKey), with
// one script call. share: the fleet's share of a second as the caller knows it, recorded by a
// window's first heartbeat; keep: how many past windows the statistics are kept for.
boost::asio::awaitable<errors::Result<SlotBatch>> ClaimSlots(qredis::Redis& redis, const std::string& table,
                                                             int64_t cycle, const std::vector<SlotAsk>& asks,
                                                             int64_t share, int keep,
                                                             qredis::Deadline deadline);

}  // namespace tav::regulator
