#include "pkg/regulator/slot_claim_redis.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "pkg/qredis/key_slot.h"
#include "pkg/regulator/regulator.h"
#include "pkg/regulator/slot_table.h"

namespace tav::regulator {

namespace {

std::string D(int64_t n) { return std::to_string(n); }

constexpr const char* kTagStem = "RedisRegulatorSlots";

// KEYS: the part's table, then the window hashes the heartbeats fall in. ARGV: 1 the cycle, 2 the
// seconds new arrivals must have kept up for (SlotFreshSpan), 3 how many seconds a search looks at,
// 4 the window hashes' lifetime, 5 the table's lifetime, 6 the share to record at a window's first
// heartbeat; then the heartbeats in runs, each of heartbeats that arrived in the same second and
// search from the same place: the second t, the second index the search starts at, the index in KEYS
// of the window hash, the number of heartbeats, then the names of the fields the run reads: claims
// on t, arrivals in t, claims on t - 1, arrivals in t - 1, claims on the terminal's own second of the
// next window, new arrivals in t, and the claims on each second the search looks at, in its order.
// The caller makes the names: in the script each costs a number formatted into a string, which is
// most of a claim's time when made per heartbeat.
//
// Each heartbeat takes the same steps as in the in-process table (slot_table.cpp), one after the
// other: sweep the seconds before t - 1, count the arrival, estimate the part's fleet, keep the
// terminal's second of the next window when it met a claim and the second has room, else count it as
// new when it met none and take the second of the next window with the fewest claims, counting a
// stream of new arrivals' rate on the seconds its unseen terminals will need. The fields a heartbeat
// reads are read once for the batch and kept in `val`; what changed is written back at the end (and
// before a sweep). The search keeps the weights of its seconds and where the fewest were last found:
// claims only add, so the next fewest lie at or after that place, or are the new least from the
// start; a herd costs one look per heartbeat instead of one per second of the cycle. The table is
// made a hash table from its start (see "table"): as a small hash Redis would keep it as a list and
// search it for every field read or written, several times the cost per claim. After a pause
// with no claim outstanding the table starts afresh (the in-process table keeps its counts; no
// terminal is due then).
// Returns the part's claims on the seconds after the last heartbeat's, then the delays in order.
const qredis::Script& ClaimScript() {
  static const qredis::Script script(R"lua(
local slots = KEYS[1]
local cycle, span, scan = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local max, min, ceil = math.max, math.min, math.ceil
local val, dirty, order = {}, {}, {}
local function each(list, fn)
  for i = 1, #list, 1000 do fn(unpack(list, i, min(i + 999, #list))) end
end
local function load(fields)
  local need = {}
  for _, f in ipairs(fields) do if val[f] == nil then need[#need + 1] = f end end
  each(need, function(...)
    local names = {...}
    for i, n in ipairs(redis.call('HMGET', slots, ...)) do val[names[i]] = tonumber(n) or 0 end
  end)
end
local function set(f, v)
  val[f] = v
  if not dirty[f] then dirty[f] = true order[#order + 1] = f end
end
local function flush()
  local args = {}
  for _, f in ipairs(order) do args[#args + 1] = f args[#args + 1] = val[f] end
  each(args, function(...) redis.call('HSET', slots, ...) end)
  dirty, order = {}, {}
end
-- The fields of a run: its own, then those of its search.
local function run_fields(i)
  local fields = {'f', 'rt', 'rv', 'rl'}
  for j = i + 4, i + 9 + scan do fields[#fields + 1] = ARGV[j] end
  return fields
end
-- One read for the table's marks and the first run's fields (read again only if the table is
-- made afresh before the run).
local swept, horizon
local fetched = true
do
  local first = run_fields(7)
  local got = redis.call('HMGET', slots, 'swept', 'horizon', unpack(first))
  swept, horizon = tonumber(got[1]), tonumber(got[2]) or 0
  for j, f in ipairs(first) do val[f] = tonumber(got[j + 2]) or 0 end
end
local function sweep(t)
  local from = t - 1
  if swept ~= nil and from <= swept then return end
  flush()
  local made = swept == nil or from > horizon
  if made then
    redis.call('DEL', slots)
    val, horizon, fetched = {}, 0, false
  else
    local claims, over = {}, {}
    for s = swept, from - 1 do
      claims[#claims + 1] = tostring(s)
      over[#over + 1] = tostring(s)
      over[#over + 1] = 'a' .. s
      over[#over + 1] = 'n' .. (s - cycle - span)
    end
    local gone = 0
    each(claims, function(...)
      for _, n in ipairs(redis.call('HMGET', slots, ...)) do gone = gone + (tonumber(n) or 0) end
    end)
    each(over, function(...) redis.call('HDEL', slots, ...) end)
    for _, f in ipairs(over) do val[f] = nil end
    if gone > 0 then
      load({'f'})
      set('f', val.f - gone)
    end
  end
  swept = from
  if made then
    -- A new table. A small hash is kept as a list that every read and write searches field by field;
    -- one value longer than such a list may hold makes it a hash table from the start.
    redis.call('HSET', slots, 'swept', from, 'table', string.rep('-', 256))
  else
    redis.call('HSET', slots, 'swept', from)
  end
  redis.call('EXPIRE', slots, ARGV[5])
end
local cur, rate, length, unseen_before
local f_now, f_before
local stats, stats_keys = {}, {}
local out, nout = {0}, 1
local i = 7
while i <= #ARGV do
  local t, start, k, n = tonumber(ARGV[i]), tonumber(ARGV[i + 1]), tonumber(ARGV[i + 2]), tonumber(ARGV[i + 3])
  local f_arr, f_arr_before, f_own, f_new = ARGV[i + 5], ARGV[i + 7], ARGV[i + 8], ARGV[i + 9]
  f_now, f_before = ARGV[i + 4], ARGV[i + 6]
  local names_at = i + 10
  local index = t % cycle
  local next_window = t - index + cycle
  local own = next_window + index
  if t ~= cur then
    sweep(t)
    cur, rate = t, nil
  end
  if not (i == 7 and fetched) then load(run_fields(i)) end
  i = names_at + scan
  -- The run works on locals and writes them back at its end.
  local arrived, fcount, own_count, fresh = val[f_arr], val.f, val[f_own], val[f_new]
  local claimed_before, arrived_before = val[f_before], val[f_arr_before]
  local met_limit = val[f_now] + max(claimed_before - arrived_before, 0)
  local fleet_base = 1 - min(arrived_before, claimed_before)
  local cand_w, cand_off, changed, j_own, least, pos
  local moved = 0
  for _ = 1, n do
    arrived = arrived + 1
    local fleet = fcount + fleet_base - min(arrived, met_limit)
    local room = 1
    if fleet > 1 then room = ceil(fleet / cycle) end
    local chosen
    if arrived <= met_limit and own_count < room then
      chosen = own
      own_count = own_count + 1
      if j_own then cand_w[j_own] = cand_w[j_own] + 1 end
    else
      if arrived > met_limit then fresh = fresh + 1 end
      if rate == nil then
        rate, length = val.rv, val.rl
        if val.rt ~= t then
          local names = {}
          for j = 1, span do names[j] = 'n' .. (t - j) end
          load(names)
          rate = nil
          for _, f in ipairs(names) do
            if rate == nil or val[f] < rate then rate = val[f] end
          end
          length = 0
          if rate > 0 then
            length = min(span, cycle - 1)
            local more = true
            while more and length < cycle - 1 do
              names = {}
              for j = length + 1, min(length + 64, cycle - 1) do names[#names + 1] = 'n' .. (t - j) end
              load(names)
              for _, f in ipairs(names) do
                if val[f] == 0 then more = false break end
                length = length + 1
              end
            end
          end
          set('rt', t)
          set('rv', rate)
          set('rl', length)
        end
        unseen_before = t - length + cycle
      end
      if cand_w == nil then
        -- Each second the search looks at by its place j in the search: its weight, and what of it
        -- is the stream's rate rather than claims.
        cand_w, cand_off, changed = {}, {}, {}
        for j = 1, scan do
          local s = next_window + (start + j - 1) % cycle
          local off = 0
          if s < unseen_before then off = rate end
          cand_off[j] = off
          if s == own then
            j_own = j
            cand_w[j] = own_count + off
          else
            cand_w[j] = val[ARGV[names_at + j - 1]] + off
          end
        end
        pos = scan + 1
      end
      -- The first second in the search's order with the fewest: at or after the last one found, or
      -- the new least from the start.
      while pos <= scan and cand_w[pos] ~= least do pos = pos + 1 end
      if pos > scan then
        least = nil
        for j = 1, scan do
          if least == nil or cand_w[j] < least then least, pos = cand_w[j], j end
        end
      end
      chosen = next_window + (start + pos - 1) % cycle
      cand_w[pos] = cand_w[pos] + 1
      if pos == j_own then own_count = own_count + 1 else changed[pos] = true end
    end
    fcount = fcount + 1
    if chosen > horizon then horizon = chosen end
    if chosen ~= own then moved = moved + 1 end
    nout = nout + 1
    out[nout] = chosen - t
  end
  set(f_arr, arrived)
  set('f', fcount)
  set(f_own, own_count)
  if fresh ~= val[f_new] then set(f_new, fresh) end
  if changed then
    for j in pairs(changed) do set(ARGV[names_at + j - 1], cand_w[j] - cand_off[j]) end
  end
  local st = stats[k]
  if st == nil then
    st = {all = 0, delay = 0, per = {}, seconds = {}, start = t - index}
    stats[k] = st
    stats_keys[#stats_keys + 1] = k
  end
  if st.per[index] == nil then
    st.per[index] = 0
    st.seconds[#st.seconds + 1] = index
  end
  st.all = st.all + n
  st.per[index] = st.per[index] + n
  st.delay = st.delay + moved
end
if cur ~= nil then
  set('horizon', horizon)
  out[1] = val.f - val[f_before] - val[f_now]
end
flush()
for _, k in ipairs(stats_keys) do
  local st, win = stats[k], KEYS[k]
  local got = redis.call('HMGET', win, 'all', 'delay', unpack(st.seconds))
  local all = (tonumber(got[1]) or 0) + st.all
  local put = {'all', all, 'delay', (tonumber(got[2]) or 0) + st.delay}
  for j, s in ipairs(st.seconds) do
    put[#put + 1] = s
    put[#put + 1] = (tonumber(got[j + 2]) or 0) + st.per[s]
  end
  if all == st.all then
    put[#put + 1] = 'timestamp'
    put[#put + 1] = st.start
    put[#put + 1] = 'limit'
    put[#put + 1] = ARGV[6]
  end
  redis.call('HSET', win, unpack(put))
  if all == st.all then redis.call('EXPIRE', win, ARGV[4]) end
end
return out
)lua");
  return script;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::string SlotPartTag(int part, int parts) {
  parts = std::max(parts, 1);
  const int64_t width = qredis::kSlotCount / parts;
  const int64_t lo = part * width + width / 4, hi = part * width + 3 * width / 4;
  std::string stem = std::string(kTagStem) + ":" + D(part) + ".";
  for (int64_t n = 0;; ++n) {
    std::string tag = stem + D(n);
    const int64_t slot = qredis::KeySlot(tag);
    if ((slot >= lo && slot < hi) || width < 4) return tag;
  }
}

std::string SlotsKey(const std::string& prefix, int part, int parts) {
  return prefix + "{" + SlotPartTag(part, parts) + "}";
}

std::string SlotWindowKey(const std::string& table, int64_t cycle, int64_t window) {
  return table + "|" + D(cycle) + "s|" + D(window);
}

std::string SlotWindowPattern(const std::string& prefix, int64_t cycle) {
  return prefix + "{" + kTagStem + ":*}|" + D(cycle) + "s|*";
}

int64_t SlotWindowOf(std::string_view key) {
  auto bar = key.rfind('|');
  if (bar == std::string_view::npos) return -1;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(key.data() + bar + 1, key.data() + key.size(), v);
  if (ec != std::errc() || p != key.data() + key.size()) return -1;
  return v;
}

boost::asio::awaitable<errors::Result<SlotBatch>> ClaimSlots(qredis::Redis& redis, const std::string& table,
                                                             int64_t cycle, const std::vector<SlotAsk>& asks,
                                                             int64_t share, int keep, qredis::Deadline deadline) {
  if (cycle < 1) cycle = 1;
  const int64_t scan = std::min(cycle, kSlotScan);
  std::vector<std::string> keys{table};
  std::map<int64_t, size_t> window_keys;  // window → its index in KEYS (from 1, as the script counts)
  std::vector<std::string> args{D(cycle),         D(SlotFreshSpan(cycle)), D(scan), D(cycle * (keep + 1)),
                                D(3 * cycle + 10), D(share)};
  // Runs of heartbeats of the same second. Up to kSlotScan seconds a cycle, every heartbeat's search
  // starts at its own second index, as in the in-process table; past it, a run's search starts where
  // its first heartbeat's u puts it.
  for (size_t from = 0; from < asks.size();) {
    const int64_t t = FloorDiv(asks[from].now_ms, 1000);
    size_t to = from + 1;
    while (to < asks.size() && FloorDiv(asks[to].now_ms, 1000) == t) ++to;
    const int64_t window = FloorDiv(t, cycle);
    const int64_t index = t - window * cycle;
    const int64_t next_window = (window + 1) * cycle;
    const int64_t start =
        scan == cycle
            ? index
            : std::clamp<int64_t>(
                  static_cast<int64_t>(std::clamp(asks[from].u, 0.0, 1.0) * static_cast<double>(cycle)), 0,
                  cycle - 1);
    auto [at, added] = window_keys.try_emplace(window, keys.size() + 1);
    if (added) keys.push_back(SlotWindowKey(table, cycle, window));
    const std::string now = D(t), before = D(t - 1);
    args.insert(args.end(), {now, D(start), D(static_cast<int64_t>(at->second)),
                             D(static_cast<int64_t>(to - from)), now, "a" + now, before, "a" + before,
                             D(next_window + index), "n" + now});
    for (int64_t j = 0; j < scan; ++j) args.push_back(D(next_window + (start + j) % cycle));
    from = to;
  }
  auto reply = co_await redis.RunScript(ClaimScript(), std::move(keys), std::move(args), deadline);
  if (!reply) co_return errors::Fail(reply.error());
  const auto& el = reply->Elements();
  if (el.size() != asks.size() + 1)
    co_return errors::Fail("redis: unexpected reply of the slot claim script");
  SlotBatch out;
  out.delays.reserve(asks.size());
  for (size_t i = 0; i < el.size(); ++i) {
    if (el[i].type() != qredis::Reply::Type::kInteger) {
      co_return errors::Fail("redis: unexpected reply of the slot claim script");
    }
    if (i == 0) {
      out.ahead = el[i].Int();
    } else {
      out.delays.push_back(el[i].Int());
    }
  }
  co_return out;
}

}  // namespace tav::regulator
