/*
 * Answers each heartbeat with the delay in seconds until its next one, using counts shared through
 * Redis. In the step mode Next counts the heartbeat into its window's hash, reads the shared limit
 * in the same pipeline and lets the algorithm add seconds to the cycle. Optimize, driven by the
 * loop NewRedisRegulator starts, reads those counts back under a lock and stores the limit that
 * later Next calls pick up. In the slots mode Next joins a queue instead, whose sender claims
 * seconds by script and reports to the shared slotAhead, from which the limit is derived. A Redis
 * failure in Next costs only the spreading: the heartbeat still gets the cycle.
 */
#include "pkg/regulator/regulator_redis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/metrics/registry.h"
#include "core/pool/worker_pool.h"
#include "pkg/qlocker/locker.h"
#include "pkg/qredis/scan_keys.h"
#include "pkg/regulator/slot_claim_redis.h"
#include "pkg/regulator/slot_table.h"

namespace tav::regulator {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// In the slots mode this runs from the moment the heartbeat is queued, so time spent waiting for a
// batch counts too.
constexpr auto kNextTimeout = 1s;
// Shorter than kOptimizeLockTime, so the scan and the read pipeline give up while the lock still
// has time left.
constexpr auto kOptimizeTimeout = 40s;
constexpr auto kOptimizeLockTime = 60s;
constexpr int64_t kScanBatch = 100;
// Trimming happens only when the limit changes. With a steady limit, older entries stay until the
// key's own expiry, 30 days after the last change.
constexpr int64_t kHistoryKeepSeconds = 86400;
constexpr auto kHistoryExpiry = std::chrono::hours(24 * 30);

std::string D(int64_t n) { return std::to_string(n); }

// 0 for anything that is not a whole decimal number.
int64_t ParseInt(std::string_view s) {
  // from_chars stops at the first character it can't use, so the end must be checked as well:
  // "12x" gives 0, not 12. Empty and overflowing input also give 0.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// HINCRBY answers with an integer and GET with a string. A missing key is neither and becomes 0,
// which Next takes as "no shared limit yet".
int64_t ReplyInt(const qredis::Reply& r) {
  if (r.type() == qredis::Reply::Type::kInteger) return r.Int();
  if (r.type() == qredis::Reply::Type::kString) return ParseInt(r.Str());
  return 0;
}

// The first failure of a pipeline: could not run, or an error reply (a missing value is not one).
errors::Error PipeError(const errors::Result<std::vector<qredis::Reply>>& replies, size_t want) {
  // Once this returns no error, there is one reply per command and callers may index the replies
  // without further checks.
  if (!replies) return replies.error();
  if (auto err = qredis::FirstError(*replies)) return err;
  if (replies->size() != want) return errors::Error::New("redis: pipeline gave too few replies");
  return {};
}

// The slots mode keeps a window's statistics per part of a second: the parts of one window (keys in
// window order, one Metric each) added up into one.
std::vector<Metric> MergeParts(const std::vector<std::pair<int64_t, std::string>>& keys,
                               std::vector<Metric> parts) {
  // parts[i] must belong to keys[i], and equal windows must be adjacent. Windows 7, 7, 6 with
  // totals 3, 4, 5 give two entries with totals 7 and 5.
  std::vector<Metric> out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 || keys[i].first != keys[i - 1].first) {
      out.push_back(std::move(parts[i]));
      continue;
    }
    Metric& w = out.back();
    const Metric& p = parts[i];
    w.Total += p.Total;
    w.Delays += p.Delays;
    for (size_t s = 0; s < w.EverySeconds.size() && s < p.EverySeconds.size(); ++s) {
      w.EverySeconds[s] += p.EverySeconds[s];
    }
    w.Timestamp = std::max(w.Timestamp, p.Timestamp);
    // Each part records the share at its own first heartbeat of the window: the earliest of them, the
    // one of the window's first heartbeat, is the least while a fleet grows.
    if (w.LimitPerSecond == 0 || (p.LimitPerSecond != 0 && p.LimitPerSecond < w.LimitPerSecond)) {
      // A 0 means no share was recorded and never replaces a recorded one: 0, 12, 0, 9 ends at 9.
      w.LimitPerSecond = p.LimitPerSecond;
    }
  }
  return out;
}

// Counts a Redis failure the regulator wrote to standard error and carried on from. step: next (the
// heartbeat got the bare cycle), next_update (a window's bookkeeping was lost), optimize (the limit
// was not re-computed).
metrics::CounterFamily& RedisFailures() {
  // The static registers the family once, on first use, and later calls from any thread share it.
  static auto& f = metrics::Registry::Default().Counter(
      "tav_regulator_redis_failures_total",
      "Redis failures the regulator logged and carried on from, by step: next (the heartbeat got the bare "
      "cycle), next_update (a window's bookkeeping was lost), optimize (the limit was not re-computed).",
      {"step"});
  return f;
}

void CountRedisFailure(std::string_view step) { RedisFailures().Inc({step}); }

std::string LocalNowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The cycle is part of the key, so windows of different cycles never mix. The closing "s|" keeps a
// scan for cycle 6 from matching the keys of cycle 60.
std::string WindowPrefix(const std::string& prefix, int64_t cycle) {
  return prefix + "RedisRegulator|" + D(cycle) + "s|";
}

// The batches of one part of a second: one script call each, under the earliest deadline of its
// heartbeats. A failure is printed once for the batch; each heartbeat then gets the bare cycle.
SlotClaimQueue::Send SlotSender(std::shared_ptr<qredis::Redis> client, std::string table, int part,
                                std::shared_ptr<slotAhead> shares, int keep) {
  // The coroutine reads these captures from the lambda object, which must therefore outlive the
  // call. The queue stores it, and each flight holds the queue. The captures are shared pointers
  // and copies, so nothing here points back to the regulator.
  return [client = std::move(client), table = std::move(table), part, shares = std::move(shares), keep](
             std::vector<SlotClaimQueue::Ask> asks) -> asio::awaitable<errors::Result<std::vector<int64_t>>> {
    qredis::Deadline deadline;
    std::vector<SlotAsk> batch;
    batch.reserve(asks.size());
    for (const auto& a : asks) {
      // An ask without a deadline does not loosen the batch's: the earliest one set wins.
      if (a.deadline && (!deadline || *a.deadline < *deadline)) deadline = a.deadline;
      batch.push_back(SlotAsk{a.now_ms, a.u});
    }
    // A batch that spans a change of the cycle is decided on the newest.
    const int64_t cycle = asks.back().cycle;
    // The queue hands over asks oldest first and never an empty batch, so back() is valid and the
    // latest to arrive. The division drops the milliseconds.
    const int64_t now = asks.back().now_ms / 1000;
    auto claimed =
        co_await ClaimSlots(*client, table, cycle, batch, shares->Share(now, cycle), keep, deadline);
    if (!claimed) {
      std::fprintf(stderr, "redis regulator Next exec slot claim fail: %s\n", claimed.error().Text().c_str());
      co_return errors::Fail(claimed.error());
    }
    // The share passed to the script came from earlier reports; this one counts from the next
    // batch on.
    shares->Report(part, claimed->ahead, now);
    co_return std::move(claimed->delays);
  };
}

}  // namespace

// The claims are stored before the second, and Share reads them in the opposite order. A reader
// that sees the new second therefore never pairs it with the claims of an older report. part is
// not range checked.
void slotAhead::Report(int part, int64_t ahead, int64_t second) {
  ahead_[part].store(ahead);
  at_[part].store(second);
}

int64_t slotAhead::Share(int64_t now, int64_t cycle) const {
  int64_t sum = 0;
  for (int p = 0; p < kRedisSlotParts; ++p) {
    // A part not heard from for over two cycles drops out. With a cycle of 60 and now at 1000, a
    // report from second 880 counts and one from 879 does not.
    if (at_[p].load() >= now - 2 * cycle) sum += ahead_[p].load();
  }
  return SlotRoom(sum, cycle);
}

std::string WindowKey(const std::string& prefix, int64_t cycle, int64_t window) {
  return WindowPrefix(prefix, cycle) + D(window);
}
std::string LimitOptionKey(const std::string& prefix, int64_t cycle) {
  return prefix + "RedisRegulatorOption|" + D(cycle) + "s|limit";
}
std::string LimitHistoryKey(const std::string& prefix, int64_t cycle) {
  return prefix + "RedisRegulatorHistory|" + D(cycle) + "s";
}

redisRegulator::redisRegulator(std::shared_ptr<qredis::Redis> client, asio::any_io_executor ex, const opts& o)
    : redisClient(std::move(client)),
      locker(o.locker),
      pool(o.routinePool),
      cycleTimeSeconds(o.cycleTimeSeconds),
      limitPerSeconds(o.limitPerSeconds),
      minLimitPerSeconds(o.minLimitPerSeconds),
      keepHistoryCount(o.keepHistoryCount),
      prefix(o.redisKeyPrefix),
      algorithm(o.algorithm),
      notifyClose(std::make_shared<StopSignal>(ex)),
      clock(o.clock),
      optimizeInterval(o.optimizeInterval),
      mode(o.mode),
      milliClock(o.milliClock) {
  // The default locker must use the member, since the client parameter has already been moved
  // from.
  if (!locker) locker = qlocker::NewRedisLocker(redisClient);
  if (!pool) pool = pool::WorkerPool::New(ex, 5000);
  if (mode == Mode::kSlots) {
    slotShares = std::make_shared<slotAhead>();
    // Queues are added in part order, because nextSlot uses the part number as the index.
    for (int part = 0; part < kRedisSlotParts; ++part) {
      slotQueues.push_back(SlotClaimQueue::New(
          ex, SlotSender(redisClient, SlotsKey(prefix, part), part, slotShares, keepHistoryCount)));
    }
  }
}

asio::awaitable<int64_t> redisRegulator::Next() {
  if (mode == Mode::kSlots) co_return co_await nextSlot();
  qredis::Deadline deadline = std::chrono::steady_clock::now() + kNextTimeout;
  int64_t t = clock();
  // Read once, so a concurrent SetCycleTime can't mix two cycles within one heartbeat.
  int64_t cycle = cycleTimeSeconds.load();
  // With a cycle of 60, time 1000003 falls in window 16666 (which starts at 999960), at second 43.
  int64_t window = t / cycle;
  int64_t second = t % cycle;
  std::string key = WindowKey(prefix, cycle, window);

  // HINCRBY returns the value after adding, so each heartbeat learns its own place in the second
  // across all instances. The replies are read by position below, so the order of these commands
  // matters.
  qredis::Pipeline pipe;
  pipe.Add(qredis::cmd::HIncrBy(key, "all", 1))
      .Add(qredis::cmd::HIncrBy(key, D(second), 1))
      .Add(qredis::cmd::Get(LimitOptionKey(prefix, cycle)));
  auto replies = co_await redisClient->Exec(pipe, deadline);
  if (auto err = PipeError(replies, 3)) {
    std::fprintf(stderr, "redis regulator Next exec pipe fail: %s\n", err.Text().c_str());
    CountRedisFailure("next");
    co_return cycle;
  }
  int64_t all = ReplyInt((*replies)[0]);
  int64_t count = ReplyInt((*replies)[1]);

  // Until an optimize run has stored a limit for this cycle, this is 0 and the local limit stays
  // in force.
  int64_t shared = ReplyInt((*replies)[2]);
  int64_t local = limitPerSeconds.load();
  if (shared > 0 && shared != local) {
    std::fprintf(stderr, "redis regulator sync limit %lld => %lld from redis\n", static_cast<long long>(local),
                 static_cast<long long>(shared));
    limitPerSeconds.store(shared);
    local = shared;
  }
  int64_t step = algorithm(count, local, cycle);
  int64_t result = cycle + step;

  // The window's bookkeeping goes out after the reply: set once by the window's first heartbeat,
  // and the delay count.
  qredis::Pipeline follow;
  if (all < 2) {
    // With a cycle of 60 and 5 windows of history the hash lives 360 seconds: its own window and
    // five more.
    follow.Add(qredis::cmd::Expire(key, std::chrono::seconds(cycle * (keepHistoryCount + 1))))
        .Add(qredis::cmd::HSetNX(key, "timestamp", D(window * cycle)))
        .Add(qredis::cmd::HSetNX(key, "limit", D(local)));
  }
  if (result > cycle) follow.Add(qredis::cmd::HIncrBy(key, "delay", 1));
  if (!follow.Empty()) {
    // The task owns its pipeline and a share of the client, so it can run after this call has
    // returned.
    pool::Task task = [client = redisClient, follow = std::move(follow)]() -> asio::awaitable<void> {
      auto r = co_await client->Exec(follow);
      if (auto err = PipeError(r, follow.Size())) {
        std::fprintf(stderr, "redis regulator Next update pipe fail: %s", err.Text().c_str());
        CountRedisFailure("next_update");
      }
    };
    // Not awaited: a full or failing pool loses bookkeeping but neither delays nor changes the
    // heartbeat's answer.
    if (auto err = pool->SubmitDetached(std::move(task))) {
      std::fprintf(stderr, "redis regulator Next update pipe fail: %s", err.Text().c_str());
    }
  }
  co_return result;
}

asio::awaitable<int64_t> redisRegulator::nextSlot() {
  // One generator per thread needs no lock. It is used before the first co_await, after which the
  // coroutine might resume on another thread.
  thread_local std::mt19937_64 rng(std::random_device{}());
  SlotClaimQueue::Ask ask;
  ask.deadline = std::chrono::steady_clock::now() + kNextTimeout;
  ask.cycle = cycleTimeSeconds.load();
  ask.now_ms = milliClock();
  ask.u = std::uniform_real_distribution<double>(0, 1)(rng);
  auto& queue = *slotQueues[static_cast<size_t>(SlotTable::PhaseOf(ask.now_ms, kRedisSlotParts))];
  auto delay = co_await queue.Claim(ask);
  // Only counted here, once per heartbeat; the sender has already printed a failed claim once for
  // its batch.
  if (!delay) {
    CountRedisFailure("next");
    co_return ask.cycle;
  }
  // Kept for GetLimitPerSecond and Metrics to report. The claim itself takes its share inside the
  // sender.
  limitPerSeconds.store(slotShares->Share(ask.now_ms / 1000, ask.cycle));
  co_return *delay;
}

asio::awaitable<std::vector<std::pair<int64_t, std::string>>> redisRegulator::historyKeys(
    int64_t cycle, qredis::Deadline deadline) {
  const bool slots = mode == Mode::kSlots;
  std::string fixed = WindowPrefix(prefix, cycle);
  std::string pattern = slots ? SlotWindowPattern(prefix, cycle) : fixed + "*";
  // A failed scan is only printed, and whatever keys came back are still used, so callers may see
  // fewer windows than exist.
  auto [found, err] = co_await qredis::ScanKeys(*redisClient, pattern, kScanBatch, deadline);
  if (err) std::fprintf(stderr, "scan history fail: %s\n", err.Text().c_str());
  // A cluster scan lists a key once per node that holds it (master and replicas): count each once.
  std::set<std::string> unique(found.begin(), found.end());
  std::vector<std::pair<int64_t, std::string>> keys;
  keys.reserve(unique.size());
  for (const std::string& k : unique) {
    // In the step mode a key whose tail is not a number gets window 0 and so sorts last.
    keys.emplace_back(slots ? SlotWindowOf(k) : ParseInt(std::string_view(k).substr(fixed.size())), k);
  }
  // The set orders keys as text, where "10" comes before "9", so they are sorted again by number.
  // optimizeLocked needs the newest first, and MergeParts needs the parts of a window side by
  // side.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  co_return keys;
}

asio::awaitable<void> redisRegulator::Optimize() {
  if (mode == Mode::kSlots) co_return;  // the room follows the fleet at every heartbeat
  std::vector<qlocker::Option> lock_opts{qlocker::WithTimeout(kOptimizeLockTime)};
  auto [release, acquired, err] = co_await locker->Lock(kOptimizeLockName, std::move(lock_opts));
  // A lock error is treated like a lock held elsewhere: the limit stands until the next period.
  if (err || !acquired) co_return;  // another instance does the work this period
  co_await optimizeLocked();
  co_await release();
}

asio::awaitable<void> redisRegulator::optimizeLocked() {
  qredis::Deadline deadline = std::chrono::steady_clock::now() + kOptimizeTimeout;
  int64_t t = clock();
  int64_t cycle = cycleTimeSeconds.load();
  auto keys = co_await historyKeys(cycle, deadline);
  if (keys.empty()) co_return;
  // A partly filled window would pull the average down. Only the first key can be the current
  // window in the step mode, where each window has one key.
  if (keys.front().first == t / cycle) keys.erase(keys.begin());  // still filling
  if (keys.size() < 3) co_return;

  size_t n = std::min(static_cast<size_t>(keepHistoryCount), keys.size());
  int64_t newest = keys.front().first;
  int64_t oldest = keys[n - 1].first;
  qredis::Pipeline pipe;
  for (size_t i = 0; i < n; ++i) pipe.Add(qredis::cmd::HGet(keys[i].second, "all"));
  // The deletes follow the n reads, so the first n replies are the counts. Each DEL names one key,
  // because a Redis cluster refuses a command whose keys lie in different hash slots.
  for (size_t i = n; i < keys.size(); ++i) {
    std::vector<std::string> one{keys[i].second};
    pipe.Add(qredis::cmd::Del(std::move(one)));
  }
  auto replies = co_await redisClient->Exec(pipe, deadline);
  if (auto perr = PipeError(replies, pipe.Size())) {
    std::fprintf(stderr, "redis regulator optimize cron exec pipe fail: %s\n", perr.Text().c_str());
    CountRedisFailure("optimize");
    co_return;
  }
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += ReplyInt((*replies)[i]);
  // Without any traffic there is no rate to learn from, so the limit is kept instead of falling to
  // the minimum.
  if (sum == 0) {
    std::fprintf(stderr, "redis regulator optimize cron lastest %lld cycle did'n request ignore...\n",
                 static_cast<long long>(n));
    co_return;
  }
  int64_t span = oldest >= 1 ? (newest - oldest) * cycle : static_cast<int64_t>(n);
  // The added 1 keeps the divisor above zero when a single window is averaged and newest equals
  // oldest.
  double average = static_cast<double>(sum) / static_cast<double>(span + 1);
  // Rounded up, then held at the minimum: an average of 4.1 gives 5, or 10 if the minimum is 10.
  int64_t next = std::max(static_cast<int64_t>(std::ceil(average)), minLimitPerSeconds);
  int64_t before = limitPerSeconds.load();
  // An unchanged limit writes nothing, so the history records only changes.
  if (next == before) co_return;
  limitPerSeconds.store(next);
  std::fprintf(stderr, "%s redis regulator optimize limit %lld => %lld\n", LocalNowText().c_str(),
               static_cast<long long>(before), static_cast<long long>(next));

  qredis::Pipeline update;
  // LimitHistory splits this "old,new" text at its comma, so the two must change together.
  std::vector<qredis::ZMember> member{qredis::ZMember{static_cast<double>(t), D(before) + "," + D(next)}};
  std::string history = LimitHistoryKey(prefix, cycle);
  update.Add(qredis::cmd::Set(LimitOptionKey(prefix, cycle), D(next)))
      .Add(qredis::cmd::ZAdd(history, std::move(member)))
      .Add(qredis::cmd::ZRemRangeByScore(history, "0", D(t - kHistoryKeepSeconds)))
      .Add(qredis::cmd::Expire(history, kHistoryExpiry));
  pool::Task task = [client = redisClient, update = std::move(update)]() -> asio::awaitable<void> {
    auto r = co_await client->Exec(update);
    if (auto uerr = PipeError(r, update.Size())) {
      std::fprintf(stderr, "redis regulator optimize cron update pipe fail: %s\n", uerr.Text().c_str());
      CountRedisFailure("optimize");
    }
  };
  // Awaited, unlike the update in Next, so Optimize releases the lock only after Submit has
  // returned.
  if (auto serr = co_await pool->Submit(std::move(task))) {
    std::fprintf(stderr, "redis regulator optimize cron update pipe fail: %s\n", serr.Text().c_str());
  }
}

asio::awaitable<errors::Result<regulator::Metrics>> redisRegulator::Metrics(qredis::Deadline deadline) {
  int64_t cycle = cycleTimeSeconds.load();
  regulator::Metrics m;
  // Set before Redis is asked, so a cycle with no windows still reports its limit and length.
  m.LimitPerSecond = static_cast<int>(limitPerSeconds.load());
  m.CycleTime = static_cast<int>(cycle);
  auto keys = co_await historyKeys(cycle, deadline);
  if (keys.empty()) co_return m;
  qredis::Pipeline pipe;
  for (const auto& k : keys) pipe.Add(qredis::cmd::HGetAll(k.second));
  auto replies = co_await redisClient->Exec(pipe, deadline);
  if (auto err = PipeError(replies, pipe.Size())) co_return errors::Fail(err);
  for (const qredis::Reply& r : *replies) {
    auto fields = r.AsStringMap();
    if (!fields) co_return errors::Fail(fields.error());
    Metric one;
    one.EverySeconds.assign(static_cast<size_t>(cycle), 0);
    for (const auto& [name, value] : *fields) {
      if (name == "all") {
        one.Total = ParseInt(value);
      } else if (name == "delay") {
        one.Delays = ParseInt(value);
      } else if (name == "limit") {
        one.LimitPerSecond = ParseInt(value);
      } else if (name == "timestamp") {
        one.Timestamp = ParseInt(value);
      } else {
        int64_t index = -1;
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
        // The bound protects the vector, sized to the cycle: with a cycle of 60, field "59" is
        // stored while "60" and "7x" are ignored.
        if (ec == std::errc() && p == name.data() + name.size() && index >= 0 && index < cycle) {
          one.EverySeconds[static_cast<size_t>(index)] = ParseInt(value);
        }
      }
    }
    // One entry is added per reply, even for a hash with no fields, which keeps the entries in
    // step with keys for MergeParts.
    m.CycleHistories.push_back(std::move(one));
  }
  if (mode == Mode::kSlots) m.CycleHistories = MergeParts(keys, std::move(m.CycleHistories));
  co_return m;
}

asio::awaitable<errors::Result<std::vector<LimitOptimizeRecord>>> redisRegulator::LimitHistory(
    qredis::Deadline deadline, int64_t n) {
  // Newest first, from the present time down to score 0. Redis treats a negative n as no limit on
  // the count.
  std::vector<std::string> args{"ZREVRANGEBYSCORE", LimitHistoryKey(prefix, cycleTimeSeconds.load()),
                                D(clock()), "0", "WITHSCORES", "LIMIT", "0", D(n)};
  auto reply = co_await redisClient->Do(qredis::KeyCommand(std::move(args)), deadline);
  if (!reply) co_return errors::Fail(reply.error());
  std::vector<LimitOptimizeRecord> out;
  const auto& el = reply->Elements();
  // The reply alternates member and score; the bound skips a member left without one.
  for (size_t i = 0; i + 1 < el.size(); i += 2) {
    const std::string& member = el[i].Str();
    auto comma = member.find(',');
    // Exactly one comma is accepted: "10,12" is read, while "10" and "1,2,3" are skipped.
    if (comma == std::string::npos || member.find(',', comma + 1) != std::string::npos) continue;
    auto score = el[i + 1].AsDouble();
    out.push_back(LimitOptimizeRecord{score ? static_cast<int64_t>(*score) : 0,
                                      ParseInt(std::string_view(member).substr(0, comma)),
                                      ParseInt(std::string_view(member).substr(comma + 1))});
  }
  co_return out;
}

void redisRegulator::SetCycleTime(int n) {
  // Zero and negative values are ignored because Next divides by the cycle. A new cycle also means
  // new keys, so counting and history start afresh while the local limit carries over.
  if (n > 0) cycleTimeSeconds.exchange(n);
}

void redisRegulator::Close() {
  int32_t open = 0;
  // Close may be called by the owner and again by the destructor of RedisRegulator; the exchange
  // lets only the first call stop the loop.
  if (closed.compare_exchange_strong(open, 1)) notifyClose->Stop();
}

std::shared_ptr<RedisRegulator> NewRedisRegulator(std::shared_ptr<qredis::Redis> client,
                                                  asio::any_io_executor ex, const std::vector<Option>& options) {
  opts o = ApplyOptions(options);
  auto inner = std::make_shared<redisRegulator>(std::move(client), ex, o);
  // The loop holds the inner record, not the RedisRegulator. Dropping the latter can therefore run
  // its destructor, which stops the sleep, ends the loop and frees the inner record.
  auto loop = [inner]() -> asio::awaitable<void> {
    while (co_await inner->notifyClose->Sleep(inner->optimizeInterval)) co_await inner->Optimize();
  };
  // The lambda itself is passed, not its result, so co_spawn keeps the captured pointer alive
  // while the coroutine runs.
  asio::co_spawn(ex, std::move(loop), asio::detached);
  return std::make_shared<RedisRegulator>(std::move(inner));
}

void DeclareRedisMetrics() {
  // These names must match the steps given to CountRedisFailure, so each series exists before its
  // first failure.
  for (std::string_view step : {"next", "next_update", "optimize"}) RedisFailures().With({step});
}

}  // namespace tav::regulator
