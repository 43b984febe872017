#include "pkg/regulator/slot_claim_redis.h"

#include <algorithm>
#include <vector>

#include "pkg/regulator/regulator.h"
#include "pkg/regulator/slot_table.h"

namespace tav::regulator {

namespace {

std::string D(int64_t n) { return std::to_string(n); }

// KEYS: the slots hash, the window's statistics hash. ARGV (field names are made by the caller, so
// that the script builds none on its usual path):
//   1 the present second t, 2 the cycle, 3 the number of parts, 4 this heartbeat's part,
//   5 the second index, 6 the window start, 7 the window hash's lifetime, 8 the slots hash's
//   lifetime, 9 where the search for the fewest claims starts (second index),
//   10 the field of its own second in the next window, 11 its arrivals now, 12 the part's claims a
//   second ago, 13 its arrivals a second ago, 14 the seconds new arrivals must have kept up for
//   (SlotFreshSpan), then for every part p: "f" + p, its claims a second ago, its claims now; then
//   the fields of the seconds to search, in order.
// The same steps as the in-process table (slot_table.cpp): sweep the seconds before t - 1, count the
// arrival, estimate the part's fleet, keep the terminal's second of the next window when it met a
// claim and the second has room, else count it as new when it met none and take the second of the
// next window with the fewest claims, counting a stream of new arrivals' rate on the seconds its
// unseen terminals will need. New arrivals per second are fields "n<part>:<second>", kept for a cycle
// and the span; the stream worked out for a second is kept in "rt<part>" (its second), "rv<part>"
// (its rate) and "rl<part>" (its length). After a pause with no claim outstanding the hash starts
// afresh, those counts with it (the in-process table keeps them; no terminal is due then).
// Returns {delay, share}.
const qredis::Script& ClaimScript() {
  static const qredis::Script script(R"lua(
local slots, win = KEYS[1], KEYS[2]
local t, cycle, parts, part = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local function num(v) return tonumber(v) or 0 end
local span = tonumber(ARGV[14])
local first_candidate = 15 + 3 * parts
local read = {'swept', 'horizon'}
for i = 10, 13 do read[#read + 1] = ARGV[i] end
for i = 15, first_candidate - 1 do read[#read + 1] = ARGV[i] end
local v = redis.call('HMGET', slots, unpack(read))
local swept, horizon = tonumber(v[1]), num(v[2])
local from = t - 1
if swept == nil or from > swept then
  if swept == nil or from > horizon then
    redis.call('DEL', slots)
  else
    for p = 0, parts - 1 do
      local fields, over = {}, {}
      for s = swept, from - 1 do
        fields[#fields + 1] = p .. ':' .. s
        over[#over + 1] = p .. ':' .. s
        over[#over + 1] = 'a' .. p .. ':' .. s
        over[#over + 1] = 'n' .. p .. ':' .. (s - cycle - span)
      end
      local gone = 0
      for _, n in ipairs(redis.call('HMGET', slots, unpack(fields))) do gone = gone + num(n) end
      redis.call('HDEL', slots, unpack(over))
      if gone > 0 then redis.call('HINCRBY', slots, 'f' .. p, -gone) end
    end
  end
  redis.call('HSET', slots, 'swept', from)
  redis.call('EXPIRE', slots, ARGV[8])
  v = redis.call('HMGET', slots, unpack(read))
  horizon = num(v[2])
end
local own_claims, arrived = num(v[3]), num(v[4]) + 1
local claimed_before, arrived_before = num(v[5]), num(v[6])
local mine = 7 + 3 * part
local future, claimed_now = num(v[mine]), num(v[mine + 2])
local missing_before = math.max(claimed_before - arrived_before, 0)
local fleet = future - math.min(arrived_before, claimed_before)
  - math.min(arrived, claimed_now + missing_before) + 1
local room = 1
if fleet > 1 then room = math.ceil(fleet / cycle) end
local index = t % cycle
local next_window = t - index + cycle
local chosen, field, held
local met = arrived <= claimed_now + missing_before
if met and own_claims < room then
  chosen, field, held = next_window + index, ARGV[10], own_claims
else
  if not met then redis.call('HINCRBY', slots, 'n' .. part .. ':' .. t, 1) end
  local r = redis.call('HMGET', slots, 'rt' .. part, 'rv' .. part, 'rl' .. part)
  local rate, length = num(r[2]), num(r[3])
  if tonumber(r[1]) ~= t then
    local names = {}
    for j = 1, span do names[j] = 'n' .. part .. ':' .. (t - j) end
    rate = nil
    for _, n in ipairs(redis.call('HMGET', slots, unpack(names))) do
      if rate == nil or num(n) < rate then rate = num(n) end
    end
    length = 0
    if rate > 0 then
      length = math.min(span, cycle - 1)
      local more = true
      while more and length < cycle - 1 do
        names = {}
        for j = length + 1, math.min(length + 64, cycle - 1) do names[#names + 1] = 'n' .. part .. ':' .. (t - j) end
        for _, n in ipairs(redis.call('HMGET', slots, unpack(names))) do
          if num(n) == 0 then more = false break end
          length = length + 1
        end
      end
    end
    redis.call('HSET', slots, 'rt' .. part, t, 'rv' .. part, rate, 'rl' .. part, length)
  end
  local candidates = {}
  for i = first_candidate, #ARGV do candidates[#candidates + 1] = ARGV[i] end
  local start = tonumber(ARGV[9])
  local unseen_before = t - length + cycle
  local least
  for j, n in ipairs(redis.call('HMGET', slots, unpack(candidates))) do
    local s = next_window + (start + j - 1) % cycle
    local weight = num(n)
    if s < unseen_before then weight = weight + rate end
    if least == nil or weight < least then least, held, field, chosen = weight, num(n), candidates[j], s end
  end
end
if chosen > horizon then horizon = chosen end
redis.call('HSET', slots, ARGV[11], arrived, field, held + 1, ARGV[15 + 3 * part], future + 1,
  'horizon', horizon)
local ahead = 1
for p = 0, parts - 1 do ahead = ahead + num(v[7 + 3 * p]) - num(v[8 + 3 * p]) - num(v[9 + 3 * p]) end
local share = 1
if ahead > 1 then share = math.ceil(ahead / cycle) end
local delay = chosen - t
local all = redis.call('HINCRBY', win, 'all', 1)
redis.call('HINCRBY', win, ARGV[5], 1)
if delay ~= cycle then redis.call('HINCRBY', win, 'delay', 1) end
if all == 1 then
  redis.call('HSET', win, 'timestamp', ARGV[6], 'limit', share)
  redis.call('EXPIRE', win, ARGV[7])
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
  const int part = SlotTable::PhaseOf(now_ms);
  const int64_t index = t % cycle;
  const int64_t next_window = t - index + cycle;
  const int64_t scan = std::min(cycle, kSlotScan);
  const int64_t start =
      scan == cycle
          ? index
          : std::clamp<int64_t>(static_cast<int64_t>(std::clamp(u, 0.0, 1.0) * static_cast<double>(cycle)), 0,
                                cycle - 1);
  auto claims_at = [](int p, int64_t s) { return D(p) + ":" + D(s); };
  std::vector<std::string> args{D(t),
                                D(cycle),
                                D(kSlotPhases),
                                D(part),
                                D(index),
                                D(window * cycle),
                                D(cycle * (keep + 1)),
                                D(3 * cycle + 10),
                                D(start),
                                claims_at(part, next_window + index),
                                "a" + claims_at(part, t),
                                claims_at(part, t - 1),
                                "a" + claims_at(part, t - 1),
                                D(SlotFreshSpan(cycle))};
  args.reserve(args.size() + 3 * kSlotPhases + static_cast<size_t>(scan));
  for (int p = 0; p < kSlotPhases; ++p) {
    args.push_back("f" + D(p));
    args.push_back(claims_at(p, t - 1));
    args.push_back(claims_at(p, t));
  }
  for (int64_t j = 0; j < scan; ++j) args.push_back(claims_at(part, next_window + (start + j) % cycle));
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
