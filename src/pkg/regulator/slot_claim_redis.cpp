#include "pkg/regulator/slot_claim_redis.h"

#include <vector>

namespace tav::regulator {

namespace {

std::string D(int64_t n) { return std::to_string(n); }

// KEYS: the slots hash, the window's statistics hash. ARGV: the present second t, the cycle, the
// second index, the window start, the window hash's lifetime, the slots hash's lifetime.
// The same steps as the in-process table (slot_table.cpp): sweep the seconds before t - 1, count
// the arrival, estimate the fleet, claim the first second of [t + cycle, t + 2 × cycle) under the
// room (else the one with the fewest claims). Returns {delay, room}.
const qredis::Script& ClaimScript() {
  static const qredis::Script script(R"lua(
local slots, win = KEYS[1], KEYS[2]
local t, cycle = tonumber(ARGV[1]), tonumber(ARGV[2])
local function num(v) return tonumber(v) or 0 end
local state = redis.call('HMGET', slots, 'swept', 'future', 'horizon')
local swept, future, horizon = tonumber(state[1]), num(state[2]), num(state[3])
local from = t - 1
if swept == nil or from > swept then
  if swept == nil or from > horizon then
    redis.call('DEL', slots)
    future, horizon = 0, 0
  else
    for s = swept, from - 1 do
      future = future - num(redis.call('HGET', slots, s))
      redis.call('HDEL', slots, s, 'a' .. s)
    end
  end
  swept = from
  redis.call('HSET', slots, 'swept', swept)
  redis.call('EXPIRE', slots, ARGV[6])
end
local arrived = redis.call('HINCRBY', slots, 'a' .. t, 1)
local near = redis.call('HMGET', slots, t - 1, 'a' .. (t - 1), t)
local claimed_before, arrived_before, claimed_now = num(near[1]), num(near[2]), num(near[3])
local missing_before = math.max(claimed_before - arrived_before, 0)
local fleet = future - math.min(arrived_before, claimed_before)
  - math.min(arrived, claimed_now + missing_before) + 1
local room = 1
if fleet > 1 then room = math.ceil(fleet / cycle) end
local chosen, least, least_at = nil, nil, nil
for s = t + cycle, t + 2 * cycle - 1 do
  local n = num(redis.call('HGET', slots, s))
  if n < room then chosen = s break end
  if least == nil or n < least then least, least_at = n, s end
end
if chosen == nil then chosen = least_at end
redis.call('HINCRBY', slots, chosen, 1)
if chosen > horizon then horizon = chosen end
redis.call('HSET', slots, 'future', future + 1, 'horizon', horizon)
local delay = chosen - t
local all = redis.call('HINCRBY', win, 'all', 1)
redis.call('HINCRBY', win, ARGV[3], 1)
if delay > cycle then redis.call('HINCRBY', win, 'delay', 1) end
if all == 1 then
  redis.call('HSET', win, 'timestamp', ARGV[4], 'limit', room)
  redis.call('EXPIRE', win, ARGV[5])
end
return {delay, room}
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
                                                            int64_t t, int64_t cycle, int keep,
                                                            qredis::Deadline deadline) {
  if (cycle < 1) cycle = 1;
  int64_t window = t / cycle;
  std::vector<std::string> keys{SlotsKey(prefix), SlotWindowKey(prefix, cycle, window)};
  // The slots hash outlives the latest claim (two cycles ahead) by a cycle.
  std::vector<std::string> args{
      D(t), D(cycle), D(t % cycle), D(window * cycle), D(cycle * (keep + 1)), D(3 * cycle + 10)};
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
