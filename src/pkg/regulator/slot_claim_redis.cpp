#include "pkg/regulator/slot_claim_redis.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "pkg/regulator/slot_table.h"

namespace tav::regulator {

namespace {

std::string D(int64_t n) { return std::to_string(n); }

// KEYS: the slots hash, the window's statistics hash. ARGV: the present second t, its part (0 to
// parts - 1), the cycle, the second index, the window start, the window hash's lifetime, the slots
// hash's lifetime, u in [0, 1), the number of parts, the most seconds searched.
// The same steps as the in-process table (slot_table.cpp): sweep the seconds before t - 1, count the
// arrival, estimate the part's fleet, keep the terminal's second of the next window when it met a
// claim and the second has room, else take the second of the next window with the fewest claims.
// Returns {delay, share}.
const qredis::Script& ClaimScript() {
  static const qredis::Script script(R"lua(
local slots, win = KEYS[1], KEYS[2]
local t, part, cycle = tonumber(ARGV[1]), ARGV[2], tonumber(ARGV[3])
local parts, most = tonumber(ARGV[9]), tonumber(ARGV[10])
local function num(v) return tonumber(v) or 0 end
local state = redis.call('HMGET', slots, 'swept', 'horizon')
local swept, horizon = tonumber(state[1]), num(state[2])
local from = t - 1
if swept == nil or from > swept then
  if swept == nil or from > horizon then
    redis.call('DEL', slots)
    horizon = 0
  else
    for p = 0, parts - 1 do
      local gone = 0
      for s = swept, from - 1 do
        local field = p .. ':' .. s
        gone = gone + num(redis.call('HGET', slots, field))
        redis.call('HDEL', slots, field, 'a' .. field)
      end
      if gone > 0 then redis.call('HINCRBY', slots, 'f' .. p, -gone) end
    end
  end
  redis.call('HSET', slots, 'swept', from, 'horizon', horizon)
  redis.call('EXPIRE', slots, ARGV[7])
end
local now, before = part .. ':' .. t, part .. ':' .. (t - 1)
local arrived = redis.call('HINCRBY', slots, 'a' .. now, 1)
local near = redis.call('HMGET', slots, before, 'a' .. before, now, 'f' .. part)
local claimed_before, arrived_before = num(near[1]), num(near[2])
local claimed_now, future = num(near[3]), num(near[4])
local missing_before = math.max(claimed_before - arrived_before, 0)
local fleet = future - math.min(arrived_before, claimed_before)
  - math.min(arrived, claimed_now + missing_before) + 1
local room = 1
if fleet > 1 then room = math.ceil(fleet / cycle) end
local index = t % cycle
local next_window = t - index + cycle
local own = next_window + index
local chosen = nil
if arrived <= claimed_now + missing_before
    and num(redis.call('HGET', slots, part .. ':' .. own)) < room then
  chosen = own
else
  local scan, start = math.min(cycle, most), index
  if scan < cycle then start = math.min(math.floor(tonumber(ARGV[8]) * cycle), cycle - 1) end
  local least = nil
  for j = 0, scan - 1 do
    local s = next_window + (start + j) % cycle
    local n = num(redis.call('HGET', slots, part .. ':' .. s))
    if least == nil or n < least then least, chosen = n, s end
  end
end
redis.call('HINCRBY', slots, part .. ':' .. chosen, 1)
redis.call('HINCRBY', slots, 'f' .. part, 1)
if chosen > horizon then redis.call('HSET', slots, 'horizon', chosen) end
local fields = {}
for p = 0, parts - 1 do
  fields[#fields + 1] = 'f' .. p
  fields[#fields + 1] = p .. ':' .. (t - 1)
  fields[#fields + 1] = p .. ':' .. t
end
local counts = redis.call('HMGET', slots, unpack(fields))
local ahead = 0
for i = 1, #counts, 3 do ahead = ahead + num(counts[i]) - num(counts[i + 1]) - num(counts[i + 2]) end
local share = 1
if ahead > 1 then share = math.ceil(ahead / cycle) end
local delay = chosen - t
local all = redis.call('HINCRBY', win, 'all', 1)
redis.call('HINCRBY', win, ARGV[4], 1)
if delay ~= cycle then redis.call('HINCRBY', win, 'delay', 1) end
if all == 1 then
  redis.call('HSET', win, 'timestamp', ARGV[5], 'limit', share)
  redis.call('EXPIRE', win, ARGV[6])
end
return {delay, share}
)lua");
  return script;
}

}  // namespace

std::string SlotsKey(const std::string& prefix) { return prefix + "{RedisRegulatorSlots}"; }

std::string SlotWindowPrefix(const std::string& prefix, int64_t cycle) {
  return SlotsKey(prefix) + "|" + D(cycle) + "s|";
}

std::string SlotWindowKey(const std::string& prefix, int64_t cycle, int64_t window) {
  return SlotWindowPrefix(prefix, cycle) + D(window);
}

boost::asio::awaitable<errors::Result<SlotClaim>> ClaimSlot(qredis::Redis& redis, const std::string& prefix,
                                                            int64_t now_ms, int64_t cycle, double u, int keep,
                                                            qredis::Deadline deadline) {
  if (cycle < 1) cycle = 1;
  int64_t t = now_ms / 1000;
  int64_t window = t / cycle;
  std::vector<std::string> keys{SlotsKey(prefix), SlotWindowKey(prefix, cycle, window)};
  // The slots hash outlives the latest claim (two cycles ahead) by a cycle.
  std::vector<std::string> args{D(t),
                                D(SlotTable::PhaseOf(now_ms)),
                                D(cycle),
                                D(t % cycle),
                                D(window * cycle),
                                D(cycle * (keep + 1)),
                                D(3 * cycle + 10),
                                fmt::format("{:.6f}", std::clamp(u, 0.0, 0.999999)),
                                D(kSlotPhases),
                                D(kSlotScan)};
  auto reply = co_await redis.RunScript(ClaimScript(), std::move(keys), std::move(args), deadline);
  if (!reply) co_return errors::Fail(reply.error());
  const auto& el = reply->Elements();
  if (el.size() != 2 || el[0].type() != qredis::Reply::Type::kInteger ||
      el[1].type() != qredis::Reply::Type::kInteger) {
    co_return errors::Fail("redis: unexpected reply of the slot claim script");
  }
  co_return SlotClaim{el[0].Int(), el[1].Int()};
}

}  // namespace tav::regulator
