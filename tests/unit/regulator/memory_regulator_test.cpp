// The in-process driver with a clock the test moves: delays within a second, the windows' counters,
// the limit computation and its history, many callers at once, and the background task's end.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "pkg/regulator/regulator_memory.h"
#include "support/io_runner.h"
#include "support/wait_until.h"

namespace tav::regulator {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kWindow = 56789012;
constexpr int64_t kStart = kWindow * 30;  // a window start for a 30 s cycle

class MemoryRegulatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryRegulator> Make(std::vector<Option> extra = {}) {
    std::vector<Option> o{WithCycleTime(30), WithInitializeLimitPerSeconds(100), WithMinLimitPerSeconds(1),
                          WithClock([now = now_] { return now->load(); })};
    o.insert(o.end(), extra.begin(), extra.end());
    return NewMemoryRegulator(io_.Executor(), o);
  }
  void At(int64_t t) { now_->store(t); }
  // n heartbeats in each of the windows [first, first + count), spread over the window's seconds.
  void Fill(MemoryRegulator& r, int64_t first, int64_t count, int64_t n) {
    for (int64_t w = first; w < first + count; ++w) {
      for (int64_t i = 0; i < n; ++i) {
        At(w * 30 + i % 30);
        r.NextNow();
      }
    }
  }

  support::IoRunner io_{2};
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(kStart);
};

TEST_F(MemoryRegulatorTest, HundredthGetsTheCycleAndHundredFirstADelayUnderEveryAlgorithm) {
  for (const char* name : {"one", "fast1", "fast2"}) {
    SCOPED_TRACE(name);
    auto r = Make({WithRegulatorAlgorithm(AlgorithmByName(name))});
    At(kStart + 7);
    for (int i = 1; i < 100; ++i) ASSERT_EQ(r->NextNow(), 30);
    EXPECT_EQ(r->NextNow(), 30);
    EXPECT_EQ(r->NextNow(), 31);
    // A new second starts its own count.
    At(kStart + 8);
    EXPECT_EQ(r->NextNow(), 30);
    // So does the next window.
    At(kStart + 30 + 7);
    EXPECT_EQ(r->NextNow(), 30);
  }
}

TEST_F(MemoryRegulatorTest, WindowCountersAndMetrics) {
  auto r = Make({WithRegulatorAlgorithm(RegulateStepFast1Algorithm)});
  At(kStart + 2);
  for (int i = 0; i < 250; ++i) r->NextNow();
  At(kStart + 29);
  r->NextNow();
  r->Inner().limitPerSeconds.store(40);  // the window keeps the limit of its first heartbeat
  At(kStart + 30);
  r->NextNow();

  auto m = io_.Run(r->Metrics(std::nullopt));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CycleTime, 30);
  EXPECT_EQ(m->LimitPerSecond, 40);
  ASSERT_EQ(m->CycleHistories.size(), 2u);
  const Metric& first = m->CycleHistories[0];
  EXPECT_EQ(first.Timestamp, kStart);
  EXPECT_EQ(first.Total, 251);
  EXPECT_EQ(first.Delays, 150);
  EXPECT_EQ(first.LimitPerSecond, 100);
  ASSERT_EQ(first.EverySeconds.size(), 30u);
  EXPECT_EQ(first.EverySeconds[2], 250);
  EXPECT_EQ(first.EverySeconds[29], 1);
  EXPECT_EQ(std::accumulate(first.EverySeconds.begin(), first.EverySeconds.end(), int64_t{0}), 251);
  EXPECT_EQ(m->CycleHistories[1].Timestamp, kStart + 30);
  EXPECT_EQ(m->CycleHistories[1].LimitPerSecond, 40);

  // A deadline already passed stops the walk without an error.
  auto none = io_.Run(r->Metrics(std::chrono::steady_clock::now() - 1s));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->CycleHistories.empty());
}

TEST_F(MemoryRegulatorTest, TwentyCompletedWindowsOfThreeThousandGiveAHundred) {
  auto r = Make({WithInitializeLimitPerSeconds(150)});
  Fill(*r, kWindow, 20, 3000);
  Fill(*r, kWindow + 20, 1, 5000);  // the current window is not counted
  At((kWindow + 20) * 30 + 29);
  r->RunLimitOptimize();
  EXPECT_EQ(r->GetLimitPerSecond(), 100);
  auto history = io_.Run(r->LimitHistory(std::nullopt, 1));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0], (LimitOptimizeRecord{(kWindow + 20) * 30 + 29, 150, 100}));
  // Nothing changed since: no new record.
  r->RunLimitOptimize();
  EXPECT_EQ(io_.Run(r->LimitHistory(std::nullopt, 10))->size(), 1u);
}

TEST_F(MemoryRegulatorTest, LimitNeedsThreeCompletedWindowsAndKeepsTheFloor) {
  auto r = Make({WithMinLimitPerSeconds(7)});
  Fill(*r, kWindow, 2, 30);
  At((kWindow + 2) * 30);
  r->RunLimitOptimize();
  EXPECT_EQ(r->GetLimitPerSecond(), 100);  // two completed windows: unchanged

  Fill(*r, kWindow + 2, 1, 30);
  At((kWindow + 3) * 30);
  r->RunLimitOptimize();
  EXPECT_EQ(r->GetLimitPerSecond(), 7);  // average 1 per second, floor 7
}

TEST_F(MemoryRegulatorTest, OldWindowsAndOtherCyclesExpire) {
  auto r = Make();
  Fill(*r, kWindow, 3, 10);
  r->SetCycleTime(31);
  r->SetCycleTime(0);  // ignored
  EXPECT_EQ(r->GetCycleTime(), 31);
  At(kStart + 200);
  r->NextNow();
  r->RunLimitOptimize();
  auto m = io_.Run(r->Metrics(std::nullopt));
  ASSERT_EQ(m->CycleHistories.size(), 1u);
  EXPECT_EQ(m->CycleHistories[0].EverySeconds.size(), 31u);
  EXPECT_EQ(r->GetLimitPerSecond(), 100);  // the limit carries over

  // Back to 30: the earlier windows of that length were removed, not kept.
  r->SetCycleTime(30);
  r->RunLimitOptimize();
  EXPECT_TRUE(io_.Run(r->Metrics(std::nullopt))->CycleHistories.empty());

  // Windows more than 20 behind the current one go as well.
  Fill(*r, kWindow + 100, 1, 1);
  Fill(*r, kWindow + 121, 1, 1);
  r->RunLimitOptimize();
  auto last = io_.Run(r->Metrics(std::nullopt));
  ASSERT_EQ(last->CycleHistories.size(), 1u);
  EXPECT_EQ(last->CycleHistories[0].Timestamp, (kWindow + 121) * 30);
}

TEST_F(MemoryRegulatorTest, ManyCallersCountEveryHeartbeatOnce) {
  // The clock walks through ten windows of 2 s while eight threads call Next and another keeps
  // running the computation, which swaps the window list and frees what it took out.
  auto r = Make({WithCycleTime(2), WithInitializeLimitPerSeconds(1000000), WithMinLimitPerSeconds(1000000)});
  At(kWindow * 2);
  constexpr int kThreads = 8;
  constexpr int kCalls = 20000;
  std::atomic<bool> done{false};
  std::atomic<int64_t> calls{0};
  std::thread optimizer([&] {
    while (!done.load()) r->RunLimitOptimize();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kCalls; ++j) {
        EXPECT_EQ(r->NextNow(), 2);
        if (calls.fetch_add(1) % 8000 == 7999) now_->fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  optimizer.join();
  auto m = io_.Run(r->Metrics(std::nullopt));
  int64_t total = 0;
  int64_t seconds = 0;
  for (const Metric& w : m->CycleHistories) {
    total += w.Total;
    seconds += std::accumulate(w.EverySeconds.begin(), w.EverySeconds.end(), int64_t{0});
  }
  EXPECT_EQ(total, kThreads * kCalls);
  EXPECT_EQ(seconds, kThreads * kCalls);
  EXPECT_GE(m->CycleHistories.size(), 10u);
}

TEST_F(MemoryRegulatorTest, DelaysCountedExactlyUnderConcurrency) {
  auto r = Make({WithInitializeLimitPerSeconds(500)});
  At(kStart + 3);
  std::vector<std::thread> threads;
  std::atomic<int64_t> delayed{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) delayed += r->NextNow() > 30 ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(delayed.load(), 3500);
  auto m = io_.Run(r->Metrics(std::nullopt));
  EXPECT_EQ(m->CycleHistories.at(0).Delays, 3500);
}

TEST_F(MemoryRegulatorTest, BackgroundComputationRunsEachPeriodAndStopsOnClose) {
  auto r = Make({WithOptimizeInterval(20ms), WithInitializeLimitPerSeconds(150)});
  // The background task holds the regulator's inner record while it runs, beside the handle.
  std::weak_ptr<const void> inner = r->InnerRef();
  EXPECT_EQ(inner.use_count(), 2);
  Fill(*r, kWindow, 20, 3000);
  At((kWindow + 20) * 30);
  EXPECT_TRUE(
      support::WaitUntil([&] { return r->GetLimitPerSecond() == 100; }, 5s, "the limit computed as 100"));

  EXPECT_FALSE(r->Closed());
  EXPECT_FALSE(r->Close());
  EXPECT_TRUE(r->Closed());
  EXPECT_FALSE(r->Close());  // a second close is harmless
  // The task has ended: it no longer holds the record.
  EXPECT_TRUE(support::WaitUntil([&] { return inner.use_count() == 1; }, 5s, "the background task to end"));
}

TEST_F(MemoryRegulatorTest, DroppingTheHandleEndsTheBackgroundTask) {
  auto r = Make({WithOptimizeInterval(1h)});
  std::weak_ptr<const void> inner = r->InnerRef();
  r.reset();
  // The background task holds the inner record while it waits; the hour-long wait ends at once.
  EXPECT_TRUE(support::WaitUntil([&] { return inner.expired(); }, 5s, "the background task to end"));
}

}  // namespace
}  // namespace tav::regulator
