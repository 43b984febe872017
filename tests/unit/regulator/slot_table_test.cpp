// The slots mode's in-process table: a restart herd spread evenly over the next window, every
// heartbeat given exactly one second under many threads, a fleet that keeps its appointments, grows
// and shrinks, a spread fleet met part-way through a cycle, the parts of a second, and the bookkeeping after a pause. Also the mode through the
// in-process driver.
#include "pkg/regulator/slot_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "pkg/regulator/regulator_memory.h"
#include "support/io_runner.h"

namespace tav::regulator {
namespace {

constexpr int64_t kT = 1700000000;  // a window start for cycles 10 and 20
constexpr int64_t kMs = kT * 1000;

// Claims per second over [from, from + n), all parts together.
std::map<int64_t, int64_t> ClaimsIn(const SlotTable& table, int64_t from, int64_t n) {
  std::map<int64_t, int64_t> out;
  for (int64_t s = from; s < from + n; ++s) {
    for (int p = 0; p < kSlotPhases; ++p) out[s] += table.ClaimsAt(s, p);
  }
  return out;
}

TEST(SlotTable, HerdInOneSecondIsSpreadEvenlyOverTheNextWindow) {
  struct Case {
    int64_t fleet, cycle, index;  // index: the herd's second within its window
  };
  for (Case c : {Case{3000, 10, 0}, Case{3000, 10, 9}, Case{3000, 20, 7}, Case{95, 10, 3}, Case{7, 10, 0},
                 Case{20, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.fleet << " terminals, cycle " << c.cycle << ", second " << c.index);
    SlotTable table(100);
    const int64_t t = kT + c.index;
    for (int64_t i = 0; i < c.fleet; ++i) {
      auto claim = table.Take(t * 1000 + 5, c.cycle);
      ASSERT_GE(claim.delay, 1);
      ASSERT_LT(claim.delay, 2 * c.cycle);
      ASSERT_EQ(claim.fleet, i + 1);
    }
    const int64_t next_window = kT + c.cycle;
    int64_t sum = 0, most = 0, fewest = c.fleet;
    for (auto [s, n] : ClaimsIn(table, next_window, c.cycle)) {
      sum += n;
      most = std::max(most, n);
      fewest = std::min(fewest, n);
    }
    EXPECT_EQ(sum, c.fleet);
    EXPECT_EQ(most, SlotRoom(c.fleet, c.cycle));  // no second over its share
    EXPECT_LE(most - fewest, 1);
    EXPECT_EQ(table.Outstanding(), c.fleet);
    EXPECT_EQ(table.ArrivalsAt(t), c.fleet);
  }
}

TEST(SlotTable, ManyThreadsClaimExactlyOneSecondEach) {
  SlotTable table(100);
  constexpr int kThreads = 8;
  constexpr int kCalls = 2500;
  constexpr int64_t kCycle = 20;
  std::atomic<int> out_of_range{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Two threads in each part of the second.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kCalls; ++j) {
        auto claim = table.Take(kMs + 250 * (i % kSlotPhases), kCycle);
        if (claim.delay < kCycle || claim.delay >= 2 * kCycle) ++out_of_range;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(out_of_range.load(), 0);
  for (int p = 0; p < kSlotPhases; ++p) {
    SCOPED_TRACE(p);
    int64_t sum = 0;
    for (int64_t s = kT + kCycle; s < kT + 2 * kCycle; ++s) {
      sum += table.ClaimsAt(s, p);
      EXPECT_LE(table.ClaimsAt(s, p), SlotRoom(2 * kCalls, kCycle)) << "second " << s;
    }
    EXPECT_EQ(sum, 2 * kCalls);
  }
  EXPECT_EQ(table.Outstanding(), kThreads * kCalls);
}

// Terminals that come back exactly when told, each at its own millisecond of the second; arrivals
// per second recorded.
class Fleet {
 public:
  Fleet(SlotTable& table, int64_t cycle) : table_(table), cycle_(cycle) {}
  // n terminals whose first heartbeat is in second `at`.
  void Join(int64_t n, int64_t at) {
    for (int64_t i = 0; i < n; ++i) due_.push_back(at);
  }
  // The last n terminals stop coming.
  void Leave(int64_t n) { due_.resize(due_.size() - static_cast<size_t>(n)); }
  // Runs the seconds [from, to): every terminal due in a second sends its heartbeat then, in the
  // order of their milliseconds.
  void Run(int64_t from, int64_t to) {
    for (int64_t s = from; s < to; ++s) {
      std::vector<size_t> now;
      for (size_t i = 0; i < due_.size(); ++i) {
        if (due_[i] == s) now.push_back(i);
      }
      std::sort(now.begin(), now.end(), [](size_t a, size_t b) { return Ms(a) < Ms(b); });
      for (size_t i : now) {
        auto claim = table_.Take(s * 1000 + Ms(i), cycle_);
        ASSERT_GE(claim.delay, 1);
        ASSERT_LT(claim.delay, 2 * cycle_);
        kept_ += claim.delay == cycle_ ? 1 : 0;
        ++heartbeats_;
        last_share_ = claim.share;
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
  int64_t LastShare() const { return last_share_; }
  // Of the heartbeats since the last call, the share given exactly the cycle.
  double KeptSinceLast() {
    double r = heartbeats_ == 0 ? 0 : static_cast<double>(kept_) / static_cast<double>(heartbeats_);
    kept_ = heartbeats_ = 0;
    return r;
  }

 private:
  static int64_t Ms(size_t terminal) { return static_cast<int64_t>(terminal * 7919 % 1000); }

  SlotTable& table_;
  int64_t cycle_;
  std::vector<int64_t> due_;
  std::map<int64_t, int64_t> arrivals_;
  int64_t last_share_ = 0;
  int64_t kept_ = 0, heartbeats_ = 0;
};

TEST(SlotTable, HerdIsFlatFromTheNextWindowAndThenKeepsItsSeconds) {
  SlotTable table(100);
  Fleet fleet(table, 10);
  fleet.Join(3000, kT + 4);
  fleet.Run(kT, kT + 30);
  fleet.KeptSinceLast();
  fleet.Run(kT + 30, kT + 100);
  for (int64_t w = kT + 10; w + 10 <= kT + 100; w += 10) {
    EXPECT_LE(fleet.PeakToMean(w), 1.02) << "window starting " << w - kT;
  }
  EXPECT_EQ(fleet.KeptSinceLast(), 1.0);  // once spread, every terminal keeps its second
  EXPECT_EQ(fleet.LastShare(), 300);
}

TEST(SlotTable, FleetThatStartsSpreadStaysFlat) {
  // Terminals whose first heartbeats are spread over a window, against a table that has seen none.
  SlotTable table(100);
  Fleet fleet(table, 10);
  for (int64_t s = 0; s < 10; ++s) fleet.Join(300, kT + s);
  fleet.Run(kT, kT + 60);
  for (int64_t w = kT; w < kT + 60; w += 10) EXPECT_LE(fleet.PeakToMean(w), 1.02) << w - kT;
}

TEST(SlotTable, FleetMetPartWayThroughACycleStaysFlat) {
  // A fleet already spread over the cycle that the table meets part-way through a window (a gateway
  // started mid-cycle): the seconds of the next window whose terminals the table has not seen yet
  // are left to them, so no cycle carries those terminals' first heartbeats on top of claims.
  // Evenly spread and at random, met at several points of the window.
  for (bool random : {false, true}) {
    for (int64_t offset : {1, 3, 6}) {
      SlotTable table(100);
      Fleet fleet(table, 10);
      std::mt19937 rng(static_cast<unsigned>(offset));
      for (int64_t i = 0; i < 3000; ++i) {
        fleet.Join(1, kT + offset + (random ? static_cast<int64_t>(rng() % 10) : i % 10));
      }
      fleet.Run(kT, kT + 90);
      // The first cycle holds the first heartbeats as they came and, after the window's end, the
      // first claims beside the first heartbeats of the terminals not yet seen.
      for (int64_t c = 0; c < 7; ++c) {
        EXPECT_LE(fleet.PeakToMean(kT + offset + 10 * c), 1.3) << (random ? "random" : "even") << ", met "
                                                                << offset << " s into the window, cycle " << c;
      }
      EXPECT_LE(fleet.PeakToMean(kT + offset + 60), 1.05);
    }
  }
}

TEST(SlotTable, HerdOverSeveralSecondsIsSpread) {
  // New arrivals for no longer than the span are a herd and are spread as a one-second herd is. A
  // herd that takes longer to arrive (a gateway working through a restart's queue) is read in part
  // as a spread fleet: its later part keeps to the seconds after its start, so the window of its
  // first claims is uneven, and the next one is flat.
  for (int64_t seconds : {2, 5, 9}) {
    SlotTable table(100);
    Fleet fleet(table, 10);
    for (int64_t i = 0; i < 3000; ++i) fleet.Join(1, kT + 4 + i % seconds);
    fleet.Run(kT, kT + 70);
    const bool herd = seconds <= SlotFreshSpan(10);
    for (int64_t w = kT + 10; w < kT + 70; w += 10) {
      EXPECT_LE(fleet.PeakToMean(w), herd || w > kT + 10 ? 1.05 : 1.5)
          << "herd over " << seconds << " s, window " << (w - kT) / 10;
    }
  }
}

TEST(SlotTable, FollowsAFleetThatShrinksAndGrowsByHalf) {
  SlotTable table(100);
  Fleet fleet(table, 10);
  fleet.Join(3000, kT);
  fleet.Run(kT, kT + 40);
  fleet.Leave(1500);
  fleet.Run(kT + 40, kT + 80);
  EXPECT_EQ(fleet.LastShare(), 150);
  for (int64_t w = kT + 50; w < kT + 80; w += 10) EXPECT_LE(fleet.PeakToMean(w), 1.3) << w - kT;
  // 1500 join in one second, and leave again four cycles later.
  fleet.Join(1500, kT + 80);
  fleet.Run(kT + 80, kT + 120);
  EXPECT_EQ(fleet.LastShare(), 300);
  for (int64_t w = kT + 90; w < kT + 120; w += 10) EXPECT_LE(fleet.PeakToMean(w), 1.05) << w - kT;
  fleet.Leave(1500);
  fleet.Run(kT + 120, kT + 150);
  for (int64_t w = kT + 130; w < kT + 150; w += 10) EXPECT_LE(fleet.PeakToMean(w), 1.3) << w - kT;
}

TEST(SlotTable, EachPartOfASecondIsSpreadOnItsOwn) {
  SlotTable table(100);
  // 40 heartbeats late in a second and 4 early in it: each part spreads its own.
  for (int i = 0; i < 40; ++i) table.Take(kMs + 900, 10);
  for (int i = 0; i < 4; ++i) table.Take(kMs + 10, 10);
  for (int64_t s = kT + 10; s < kT + 20; ++s) {
    EXPECT_EQ(table.ClaimsAt(s, SlotTable::PhaseOf(900)), 4);
    EXPECT_EQ(table.ClaimsAt(s, 0), s < kT + 14 ? 1 : 0);
  }
  EXPECT_EQ(SlotTable::PhaseOf(kMs + 249), 0);
  EXPECT_EQ(SlotTable::PhaseOf(kMs + 250), 1);
  EXPECT_EQ(SlotTable::PhaseOf(kMs + 999), kSlotPhases - 1);
  EXPECT_EQ(SlotTable::PhaseOf(-1), kSlotPhases - 1);
}

TEST(SlotTable, ClaimsOfAPastSecondLeaveTheCount) {
  SlotTable table(100);
  for (int i = 0; i < 50; ++i) table.Take(kMs, 10);
  EXPECT_EQ(table.Outstanding(), 50);
  // Nobody came back; once every claimed second is over, a newcomer sees a fleet of one.
  auto claim = table.Take(kMs + 25000, 10);
  EXPECT_EQ(claim.fleet, 1);
  EXPECT_EQ(claim.delay, 10);
  EXPECT_EQ(table.Outstanding(), 1);
  // A pause much longer than the ring: the same.
  for (int i = 0; i < 5; ++i) table.Take(kMs + 100000000, 10);
  EXPECT_EQ(table.Take(kMs + 200000000, 10).fleet, 1);
  EXPECT_EQ(table.Outstanding(), 1);
}

TEST(SlotTable, ACycleLongerThanTheTableGetsTheBareCycle) {
  SlotTable table(100);
  auto claim = table.Take(kMs, 101);
  EXPECT_EQ(claim.delay, 101);
  EXPECT_EQ(claim.share, 0);
  EXPECT_EQ(table.Outstanding(), 0);
}

TEST(SlotTable, ALongCycleSearchesFromTheGivenPlace) {
  // Past kSlotScan seconds the search for the fewest claims starts at u × cycle.
  SlotTable table(1000);
  EXPECT_EQ(table.Take(kMs, 500, 0.5).delay, 500 + 250);
  EXPECT_EQ(table.Take(kMs, 500, 0.5).delay, 500 + 251);
  EXPECT_EQ(table.Take(kMs, 500, 0.0).delay, 500);
  // With places drawn at random a herd still covers the whole window, nearly evenly.
  SlotTable herd(1000);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 5000; ++i) herd.Take(kMs, 500, u(rng));
  auto claims = ClaimsIn(herd, kT + 500, 500);
  auto [fewest, most] = std::minmax_element(claims.begin(), claims.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_GE(fewest->second, 9);
  EXPECT_LE(most->second, 11);
}

TEST(SlotTable, ManyThreadsWhileTheClockMovesKeepTheCountTrue) {
  // Eight threads take seconds while the clock walks forward; afterwards the outstanding count is
  // exactly the claims on the seconds not yet swept.
  SlotTable table(100);
  constexpr int64_t kCycle = 5;
  std::atomic<int64_t> now{kMs};
  std::atomic<int64_t> calls{0};
  std::atomic<int> out_of_range{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20000; ++j) {
        auto claim = table.Take(now.load(), kCycle);
        if (claim.delay < 1 || claim.delay >= 2 * kCycle) ++out_of_range;
        if (calls.fetch_add(1) % 1000 == 999) now.fetch_add(250);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(out_of_range.load(), 0);
  const int64_t last = now.load() / 1000;
  table.Take(now.load(), kCycle);  // sweeps everything before last - 1
  int64_t held = 0;
  for (int64_t s = last - 1; s < last + 2 * kCycle; ++s) {
    for (int p = 0; p < kSlotPhases; ++p) held += table.ClaimsAt(s, p);
  }
  EXPECT_EQ(table.Outstanding(), held);
}

TEST(SlotsMode, InProcessDriverCountsWindowsAndReportsTheShare) {
  support::IoRunner io(1);
  auto now = std::make_shared<std::atomic<int64_t>>(kT);
  auto r = NewMemoryRegulator(
      io.Executor(), {WithCycleTime(10), WithInitializeLimitPerSeconds(100), WithRegulateMode(Mode::kSlots),
                      WithClock([now] { return now->load(); })});
  std::vector<int64_t> delays;
  for (int i = 0; i < 25; ++i) delays.push_back(r->NextNow());
  // 25 in one second: the next window's seconds one after the other, three times over.
  EXPECT_EQ(delays[0], 10);
  EXPECT_EQ(delays[9], 19);
  EXPECT_EQ(delays[10], 10);
  EXPECT_EQ(r->GetLimitPerSecond(), 3);
  // The limit computation leaves the share alone.
  r->RunLimitOptimize();
  EXPECT_EQ(r->GetLimitPerSecond(), 3);

  auto m = io.Run(r->Metrics(std::nullopt));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->CycleHistories.size(), 1u);
  EXPECT_EQ(m->CycleHistories[0].Total, 25);
  EXPECT_EQ(m->CycleHistories[0].EverySeconds[0], 25);
  EXPECT_EQ(m->CycleHistories[0].Delays, 22);         // all but the three given the bare cycle
  EXPECT_EQ(m->CycleHistories[0].LimitPerSecond, 1);  // the share at the window's first heartbeat
}

TEST(SlotsMode, DelayCountsFromTheReply) {
  struct Case {
    int64_t delay, asked, replied, want;
  } cases[] = {
      {17, kT, kT, 17},      // replied within the second it asked in
      {17, kT, kT + 1, 16},  // one second boundary passed: the claimed second stays kT + 17
      {17, kT, kT + 5, 12},
      {3, kT, kT + 3, 1},  // the claimed second has passed: come back as soon as allowed
      {3, kT, kT + 40, 1},
      {10, kT, kT - 1, 10},  // a clock that went back gives no longer wait
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlotDelayAtReply(c.delay, c.asked, c.replied), c.want)
        << c.delay << " asked " << c.asked - kT << " replied " << c.replied - kT;
  }
}

}  // namespace
}  // namespace tav::regulator
