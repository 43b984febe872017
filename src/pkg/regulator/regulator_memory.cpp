/*
 * Counts heartbeats per window in process memory and answers each with a delay. Next finds the
 * counter for the current cycle length and window, then asks the step algorithm, or hands over to
 * nextSlot, which claims a second from the slot table. A background loop started by
 * NewMemoryRegulator calls Optimize, which drops expired windows and, in step mode, sets a new
 * limit that later Next calls read. The counters and the limit are atomics; the limit history has
 * its own lock.
 */
#include "pkg/regulator/regulator_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tav::regulator {

namespace asio = boost::asio;

memoryRegulator::memoryRegulator(asio::any_io_executor ex, const opts& o)
    : notifyClose(std::make_shared<StopSignal>(std::move(ex))),
      cycleSeconds(o.cycleTimeSeconds),
      limitPerSeconds(o.limitPerSeconds),
      algorithm(o.algorithm),
      keepHistoryCount(o.keepHistoryCount),
      minLimitPerSeconds(o.minLimitPerSeconds),
      clock(o.clock),
      optimizeInterval(o.optimizeInterval),
      mode(o.mode),
      milliClock(o.milliClock),
      slots(o.mode == Mode::kSlots ? std::make_unique<SlotTable>() : nullptr) {}

// With a cycle of 60, t = 1234 falls in window 20 at second 34. If that second's limit is 10, the
// one-step algorithm gives its 11th heartbeat 61 seconds.
int64_t memoryRegulator::Next() {
  if (mode == Mode::kSlots) return nextSlot();
  for (;;) {
    int64_t t = clock();
    int64_t limit = limitPerSeconds.load();
    int64_t cycle = cycleSeconds.load();
    int64_t window = t / cycle;
    WindowMap::ReadGuard guard(countMap);
    cycleCounter* c = countMap.Find(guard, cycle, window);
    if (c == nullptr) {
      countMap.FindOrInsert(guard, cycle, window);
      continue;  // read the time again: the window may have turned meanwhile
    }
    c->total.fetch_add(1);
    int64_t unset = 0;
    // Only the first heartbeat to find 0 writes the limit, so the window keeps the one it started
    // with.
    c->limitPerSeconds.compare_exchange_strong(unset, limit);
    // fetch_add returns the value before the addition; the 1 makes the count include this
    // heartbeat.
    int64_t count = c->everySeconds[static_cast<size_t>(t % cycle)].fetch_add(1) + 1;
    int64_t step = algorithm(count, limit, cycle);
    if (step == 0) return cycle;
    c->delay.fetch_add(1);
    return cycle + step;
  }
}

int64_t memoryRegulator::nextSlot() {
  // One generator per thread, so concurrent calls share no random state and need no lock for it.
  thread_local std::mt19937_64 rng(std::random_device{}());
  int64_t ms = milliClock();
  // Derived from the same reading as ms, so the window counters and the slot claim agree on the
  // second.
  int64_t t = ms / 1000;
  int64_t cycle = cycleSeconds.load();
  WindowMap::ReadGuard guard(countMap);
  cycleCounter* c = countMap.FindOrInsert(guard, cycle, t / cycle);
  c->total.fetch_add(1);
  c->everySeconds[static_cast<size_t>(t % cycle)].fetch_add(1);
  SlotTable::Claim claim = slots->Take(ms, cycle, std::uniform_real_distribution<double>(0, 1)(rng));
  // A positive share is published as the limit, so the metrics in slots mode show the table's
  // figure.
  if (claim.share > 0) {
    int64_t unset = 0;
    c->limitPerSeconds.compare_exchange_strong(unset, claim.share);
    limitPerSeconds.store(claim.share);
  }
  // Any delay other than the bare cycle counts as delayed, including a shorter one.
  if (claim.delay != cycle) c->delay.fetch_add(1);
  return claim.delay;
}

// Works in two passes: the first sums the kept windows and counts the expired ones under a read
// guard, the second removes the expired ones after that guard's scope has closed. The time and
// cycle are read once, so both passes judge expiry alike.
void memoryRegulator::Optimize() {
  int64_t t = clock();
  int64_t cycle = cycleSeconds.load();
  int64_t current = t / cycle;
  int64_t sum = 0;
  int64_t counted = 0;
  int64_t expiring = 0;
  int64_t oldest = current;
  // Windows of another cycle length and windows past the kept history are expired; the current
  // window is still filling and is neither expired nor counted.
  auto expired = [&](const cycleCounter& c) {
    return c.cycle != cycle || c.window < current - keepHistoryCount;
  };
  {
    WindowMap::ReadGuard guard(countMap);
    for (cycleCounter* c : countMap.List(guard)) {
      if (expired(*c)) {
        ++expiring;
        continue;
      }
      if (c->window == current) continue;
      sum += c->total.load();
      ++counted;
      oldest = std::min(oldest, c->window);
    }
  }
  if (expiring > 0) {
    std::fprintf(stderr, "memory regulator optimize will clean %lld expired history\n",
                 static_cast<long long>(expiring));
    countMap.RemoveIf(expired);
  }
  countMap.Reclaim();
  // In slots mode the limit comes from nextSlot instead. With fewer than three counted windows the
  // limit stays as it is.
  if (mode == Mode::kSlots || counted < 3) return;

  // Divides by the whole span since the oldest counted window, so windows without heartbeats lower
  // the average. With cycle 10, current 100 and windows 97 to 99 holding 120, 150 and 90, it is
  // 360 / 30 = 12.
  double average = static_cast<double>(sum) / static_cast<double>(cycle * (current - oldest));
  int64_t next = std::max(static_cast<int64_t>(std::ceil(average)), minLimitPerSeconds);
  int64_t before = limitPerSeconds.load();
  if (next == before) return;
  std::fprintf(stderr, "optimize %lld cycle has %lld request, and limit change %lld => %lld\n",
               static_cast<long long>(current - oldest), static_cast<long long>(sum),
               static_cast<long long>(before), static_cast<long long>(next));
  limitPerSeconds.store(next);
  std::unique_lock lock(rw);
  limitOptimizeHistory.push_back(LimitOptimizeRecord{t, before, next});
}

regulator::Metrics memoryRegulator::Metrics(qredis::Deadline deadline) const {
  regulator::Metrics m;
  int64_t cycle = cycleSeconds.load();
  m.LimitPerSecond = static_cast<int>(limitPerSeconds.load());
  m.CycleTime = static_cast<int>(cycle);
  {
    WindowMap::ReadGuard guard(countMap);
    for (cycleCounter* c : countMap.List(guard)) {
      // Past the deadline the windows gathered so far are returned; this is not reported as an
      // error.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      if (c->cycle != cycle) continue;
      Metric one;
      one.Timestamp = c->startTimestamp;
      one.Total = c->total.load();
      one.Delays = c->delay.load();
      one.LimitPerSecond = c->limitPerSeconds.load();
      one.EverySeconds.reserve(c->everySeconds.size());
      for (const auto& n : c->everySeconds) one.EverySeconds.push_back(n.load());
      m.CycleHistories.push_back(std::move(one));
    }
  }
  // The result is ordered by window start whatever order the map lists them in.
  std::sort(m.CycleHistories.begin(), m.CycleHistories.end(),
            [](const Metric& a, const Metric& b) { return a.Timestamp < b.Timestamp; });
  return m;
}

std::vector<LimitOptimizeRecord> memoryRegulator::LimitHistory() const {
  std::shared_lock lock(rw);
  return limitOptimizeHistory;
}

void memoryRegulator::SetCycleTime(int n) {
  // Counters are looked up by cycle length as well as window, so counting starts afresh; windows
  // of the old length vanish from Metrics and are removed by the next Optimize.
  if (n > 0) cycleSeconds.exchange(n);
}

void memoryRegulator::Close() {
  int32_t open = 0;
  // The exchange succeeds for one caller only, so Stop is called once however often Close runs.
  if (closed.compare_exchange_strong(open, 1)) notifyClose->Stop();
}

asio::awaitable<int64_t> MemoryRegulator::Next() { co_return inner_->Next(); }

asio::awaitable<errors::Result<regulator::Metrics>> MemoryRegulator::Metrics(qredis::Deadline deadline) {
  co_return inner_->Metrics(deadline);
}

asio::awaitable<errors::Result<std::vector<LimitOptimizeRecord>>> MemoryRegulator::LimitHistory(
    qredis::Deadline, int64_t) {
  // The deadline and the count are ignored: the whole history is in memory.
  co_return inner_->LimitHistory();
}

std::shared_ptr<MemoryRegulator> NewMemoryRegulator(asio::any_io_executor ex, const std::vector<Option>& options) {
  opts o = ApplyOptions(options);
  auto inner = std::make_shared<memoryRegulator>(ex, o);
  // The captured pointer keeps the inner regulator alive while the loop runs. The first Optimize
  // comes one full interval after the start, and the loop ends when Sleep yields false.
  auto loop = [inner]() -> asio::awaitable<void> {
    while (co_await inner->notifyClose->Sleep(inner->optimizeInterval)) inner->Optimize();
  };
  // The lambda itself is passed, not the result of calling it, so that co_spawn keeps its capture
  // alive for the coroutine.
  asio::co_spawn(ex, std::move(loop), asio::detached);
  return std::make_shared<MemoryRegulator>(std::move(inner));
}

}  // namespace tav::regulator
