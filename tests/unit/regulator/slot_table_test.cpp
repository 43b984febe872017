// The slots mode's in-process table: a restart herd spread flat over the coming cycle, every
// heartbeat given exactly one second under many threads, a fleet that keeps its appointments, grows
// and shrinks, and the bookkeeping after a pause. Also the mode through the in-process driver.
#include "pkg/regulator/slot_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "pkg/regulator/regulator_memory.h"
#include "support/io_runner.h"

namespace tav::regulator {
namespace {

constexpr int64_t kT = 1700000000;

// Claims per second over [from, to).
std::map<int64_t, int64_t> ClaimsIn(const SlotTable& table, int64_t from, int64_t to) {
  std::map<int64_t, int64_t> out;
  for (int64_t s = from; s < to; ++s) out[s] = table.ClaimsAt(s);
  return out;
}

TEST(SlotTable, HerdInOneSecondIsSpreadFlatOverTheComingCycle) {
  struct Case {
    int64_t fleet, cycle;
  };
  for (Case c : {Case{3000, 10}, Case{3000, 30}, Case{95, 10}, Case{7, 10}, Case{1, 1}, Case{20, 1}}) {
    SCOPED_TRACE(testing::Message() << c.fleet << " terminals, cycle " << c.cycle);
    SlotTable table(100);
    for (int64_t i = 0; i < c.fleet; ++i) {
      auto claim = table.Take(kT, c.cycle);
      ASSERT_GE(claim.delay, c.cycle);
      ASSERT_LT(claim.delay, 2 * c.cycle);
      EXPECT_EQ(claim.fleet, i + 1);
    }
    auto claims = ClaimsIn(table, kT + c.cycle, kT + 2 * c.cycle);
    int64_t sum = 0, most = 0, fewest = c.fleet;
    for (auto [s, n] : claims) {
      sum += n;
      most = std::max(most, n);
      fewest = std::min(fewest, n);
    }
    EXPECT_EQ(sum, c.fleet);
    EXPECT_EQ(most, SlotRoom(c.fleet, c.cycle));  // no second over its share
    EXPECT_LE(most - fewest, 1);
    EXPECT_EQ(table.Outstanding(), c.fleet);
    EXPECT_EQ(table.ArrivalsAt(kT), c.fleet);
  }
}

TEST(SlotTable, ManyThreadsClaimExactlyOneSecondEach) {
  SlotTable table(100);
  constexpr int kThreads = 8;
  constexpr int kCalls = 2500;
  constexpr int64_t kCycle = 30;
  std::atomic<int> out_of_range{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kCalls; ++j) {
        auto claim = table.Take(kT, kCycle);
        if (claim.delay < kCycle || claim.delay >= 2 * kCycle) ++out_of_range;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(out_of_range.load(), 0);
  int64_t sum = 0;
  for (auto [s, n] : ClaimsIn(table, kT + kCycle, kT + 2 * kCycle)) {
    sum += n;
    EXPECT_LE(n, SlotRoom(kThreads * kCalls, kCycle)) << "second " << s;
  }
  EXPECT_EQ(sum, kThreads * kCalls);
  EXPECT_EQ(table.Outstanding(), kThreads * kCalls);
}

// Terminals that come back exactly when told, second after second; arrivals per second recorded.
class Fleet {
 public:
  Fleet(SlotTable& table, int64_t cycle) : table_(table), cycle_(cycle) {}
  // n terminals whose first heartbeat is in second `at`.
  void Join(int64_t n, int64_t at) {
    for (int64_t i = 0; i < n; ++i) due_.push_back(at);
  }
  // The last n terminals stop coming.
  void Leave(int64_t n) { due_.resize(due_.size() - static_cast<size_t>(n)); }
  // Runs the seconds [from, to): every terminal due in a second sends its heartbeat then, in an
  // order that changes from second to second.
  void Run(int64_t from, int64_t to) {
    for (int64_t s = from; s < to; ++s) {
      std::vector<size_t> now;
      for (size_t i = 0; i < due_.size(); ++i) {
        if (due_[i] == s) now.push_back(i);
      }
      std::shuffle(now.begin(), now.end(), rng_);
      for (size_t i : now) {
        auto claim = table_.Take(s, cycle_);
        ASSERT_GE(claim.delay, cycle_);
        ASSERT_LT(claim.delay, 2 * cycle_);
        last_room_ = claim.room;
        last_fleet_ = claim.fleet;
        due_[i] = s + claim.delay;
      }
      arrivals_[s] = static_cast<int64_t>(now.size());
    }
  }
  // Highest arrivals per second over [from, from + cycle) divided by their mean.
  double PeakToMean(int64_t from) const {
    int64_t sum = 0, peak = 0;
    for (int64_t s = from; s < from + cycle_; ++s) {
      int64_t n = arrivals_.count(s) ? arrivals_.at(s) : 0;
      sum += n;
      peak = std::max(peak, n);
    }
    return sum == 0 ? 0 : static_cast<double>(peak) * static_cast<double>(cycle_) / static_cast<double>(sum);
  }
  int64_t LastRoom() const { return last_room_; }
  int64_t LastFleet() const { return last_fleet_; }

 private:
  SlotTable& table_;
  int64_t cycle_;
  std::vector<int64_t> due_;
  std::map<int64_t, int64_t> arrivals_;
  std::mt19937 rng_{7};
  int64_t last_room_ = 0, last_fleet_ = 0;
};

TEST(SlotTable, FleetKeepsItsSecondsFromTheSecondCycleOn) {
  SlotTable table(100);
  Fleet fleet(table, 10);
  fleet.Join(3000, kT);
  fleet.Run(kT, kT + 100);
  for (int64_t w = kT + 10; w + 10 <= kT + 100; w += 10) {
    EXPECT_DOUBLE_EQ(fleet.PeakToMean(w), 1.0) << "cycle starting " << w - kT;
  }
  EXPECT_EQ(fleet.LastFleet(), 3000);
  EXPECT_EQ(fleet.LastRoom(), 300);
}

TEST(SlotTable, FollowsAFleetThatShrinksAndGrowsByHalf) {
  SlotTable table(100);
  Fleet fleet(table, 10);
  fleet.Join(3000, kT);
  fleet.Run(kT, kT + 40);
  fleet.Leave(1500);
  fleet.Run(kT + 40, kT + 80);
  EXPECT_EQ(fleet.LastFleet(), 1500);
  EXPECT_EQ(fleet.LastRoom(), 150);
  for (int64_t w = kT + 50; w < kT + 80; w += 10) EXPECT_LE(fleet.PeakToMean(w), 1.3) << w - kT;
  // 1500 join again, all in one second.
  fleet.Join(1500, kT + 80);
  fleet.Run(kT + 80, kT + 130);
  for (int64_t w = kT + 90; w < kT + 130; w += 10) EXPECT_LE(fleet.PeakToMean(w), 1.05) << w - kT;
  EXPECT_EQ(fleet.LastFleet(), 3000);
}

TEST(SlotTable, ClaimsOfAPastSecondLeaveTheCount) {
  SlotTable table(100);
  for (int i = 0; i < 50; ++i) table.Take(kT, 10);
  EXPECT_EQ(table.Outstanding(), 50);
  // Nobody came back; once every claimed second is over, a newcomer sees a fleet of one.
  auto claim = table.Take(kT + 25, 10);
  EXPECT_EQ(claim.fleet, 1);
  EXPECT_EQ(claim.delay, 10);
  EXPECT_EQ(table.Outstanding(), 1);
  // A pause much longer than the ring: the same.
  for (int i = 0; i < 5; ++i) table.Take(kT + 100000, 10);
  EXPECT_EQ(table.Take(kT + 200000, 10).fleet, 1);
  EXPECT_EQ(table.Outstanding(), 1);
}

TEST(SlotTable, ACycleLongerThanTheTableGetsTheBareCycle) {
  SlotTable table(100);
  auto claim = table.Take(kT, 101);
  EXPECT_EQ(claim.delay, 101);
  EXPECT_EQ(claim.room, 0);
  EXPECT_EQ(table.Outstanding(), 0);
}

TEST(SlotTable, ManyThreadsWhileTheClockMovesKeepTheCountTrue) {
  // Eight threads take seconds while the clock walks forward; afterwards the outstanding count is
  // exactly the claims on the seconds not yet swept.
  SlotTable table(100);
  constexpr int64_t kCycle = 5;
  std::atomic<int64_t> now{kT};
  std::atomic<int64_t> calls{0};
  std::atomic<int> out_of_range{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20000; ++j) {
        int64_t t = now.load();
        auto claim = table.Take(t, kCycle);
        if (claim.delay < kCycle || claim.delay >= 2 * kCycle) ++out_of_range;
        if (calls.fetch_add(1) % 4000 == 3999) now.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(out_of_range.load(), 0);
  int64_t last = now.load();
  table.Take(last, kCycle);  // sweeps everything before last - 1
  int64_t held = 0;
  for (int64_t s = last - 1; s < last + 2 * kCycle; ++s) held += table.ClaimsAt(s);
  EXPECT_EQ(table.Outstanding(), held);
}

TEST(SlotsMode, InProcessDriverCountsWindowsAndReportsTheRoom) {
  support::IoRunner io(1);
  auto now = std::make_shared<std::atomic<int64_t>>(kT - kT % 10);
  auto r = NewMemoryRegulator(
      io.Executor(), {WithCycleTime(10), WithInitializeLimitPerSeconds(100), WithRegulateMode(Mode::kSlots),
                      WithClock([now] { return now->load(); })});
  std::vector<int64_t> delays;
  for (int i = 0; i < 25; ++i) delays.push_back(r->NextNow());
  // 25 in one second: rooms 1, 1, ... 3; the first of each second claimed gets the cycle.
  EXPECT_EQ(delays.front(), 10);
  EXPECT_EQ(*std::max_element(delays.begin(), delays.end()), 19);
  EXPECT_EQ(r->GetLimitPerSecond(), 3);
  // The limit computation leaves the room alone.
  r->RunLimitOptimize();
  EXPECT_EQ(r->GetLimitPerSecond(), 3);

  auto m = io.Run(r->Metrics(std::nullopt));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->CycleHistories.size(), 1u);
  EXPECT_EQ(m->CycleHistories[0].Total, 25);
  EXPECT_EQ(m->CycleHistories[0].EverySeconds[0], 25);
  EXPECT_EQ(m->CycleHistories[0].Delays,
            std::count_if(delays.begin(), delays.end(), [](int64_t d) { return d > 10; }));
  EXPECT_EQ(m->CycleHistories[0].LimitPerSecond, 1);  // the room at the window's first heartbeat
}

}  // namespace
}  // namespace tav::regulator
