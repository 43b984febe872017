#include "stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tav::agentsim {
namespace {

TEST(PercentileTest, NearestRank) {
  std::vector<uint64_t> hundred;
  for (uint64_t i = 1; i <= 100; ++i) hundred.push_back(i);
  const std::vector<uint64_t> one{7};
  const std::vector<uint64_t> two{10, 20};
  const std::vector<uint64_t> none;
  struct Case {
    const std::vector<uint64_t>* samples;
    double p;
    uint64_t want;
  } cases[] = {
      {&hundred, 50, 50}, {&hundred, 90, 90}, {&hundred, 99, 99}, {&hundred, 100, 100}, {&hundred, 0.5, 1},
      {&one, 50, 7},      {&one, 99, 7},      {&two, 50, 10},     {&two, 51, 20},       {&none, 99, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Percentile(*c.samples, c.p), c.want) << "p" << c.p << " of " << c.samples->size() << " samples";
  }
}

TEST(LatencyRecorderTest, SummarizesUnsortedSamplesFromSeveralThreads) {
  LatencyRecorder rec;
  std::vector<std::thread> threads;
  // Four threads add 1..1000 interleaved, in descending order, so nothing arrives sorted.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&rec, t] {
      for (int i = 1000 - t; i >= 1; i -= 4) rec.Add(static_cast<uint64_t>(i));
    });
  }
  for (auto& th : threads) th.join();
  const LatencySummary s = rec.Summarize();
  EXPECT_EQ(s.count, 1000u);
  EXPECT_EQ(s.p50, 500u);
  EXPECT_EQ(s.p90, 900u);
  EXPECT_EQ(s.p99, 990u);
  EXPECT_EQ(s.max, 1000u);
  EXPECT_EQ(LatencyRecorder().Summarize().count, 0u);
}

TEST(ArrivalCounterTest, SeriesAndCsvFillSilentSecondsWithZero) {
  ArrivalCounter a;
  a.Add(1003, 2);
  a.Add(1000);
  a.Add(1003);
  const auto series = a.Series();
  const std::vector<std::pair<int64_t, uint64_t>> want{{1000, 1}, {1001, 0}, {1002, 0}, {1003, 3}};
  EXPECT_EQ(series, want);
  EXPECT_EQ(a.Csv(999), "second,count\n1,1\n2,0\n3,0\n4,3\n");
  EXPECT_EQ(ArrivalCounter().Csv(0), "second,count\n");
}

// Windows start at multiples of the cycle, as the regulator's do, and only whole windows inside the
// run count.
TEST(SpreadByCycleTest, WholeAlignedWindowsOnly) {
  ArrivalCounter a;
  // Run from 995 to 1032 with cycle 10: whole windows are [1000,1010), [1010,1020), [1020,1030).
  for (int64_t s = 995; s < 1032; ++s) a.Add(s, 5);  // flat: 5 per second
  a.Add(1010, 45);                                   // a burst in the first second of the second window
  const auto w = SpreadByCycle(a, 10, 995, 1032);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].start, 1000);
  EXPECT_EQ(w[0].total, 50u);
  EXPECT_DOUBLE_EQ(w[0].peak_to_mean, 1.0);
  EXPECT_EQ(w[1].start, 1010);
  EXPECT_EQ(w[1].total, 95u);
  EXPECT_EQ(w[1].peak, 50u);
  EXPECT_DOUBLE_EQ(w[1].peak_to_mean, 50.0 * 10 / 95);
  EXPECT_EQ(w[2].start, 1020);
  // A window without arrivals has ratio 0, not a division by zero.
  ArrivalCounter empty;
  const auto silent = SpreadByCycle(empty, 10, 1000, 1010);
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].peak_to_mean, 0.0);
  EXPECT_TRUE(SpreadByCycle(a, 0, 995, 1032).empty());
}

TEST(SpreadByCycleTest, CyclesUntilSettled) {
  auto spreads = [](std::vector<double> ratios) {
    std::vector<CycleSpread> out;
    for (double r : ratios) out.push_back(CycleSpread{0, 1, 1, r});
    return out;
  };
  struct Case {
    std::vector<double> ratios;
    size_t want;
  } cases[] = {
      {{30, 4.2, 1.9, 1.3, 1.1}, 3},  // settles after the third window
      {{1.2, 1.1}, 0},                // flat from the start
      {{30, 1.2, 1.6, 1.1}, 3},       // a relapse counts: settled only after the last high window
      {{30, 2.0}, 2},                 // never settles within the run
      {{1.5}, 1},                     // the limit itself is not below the limit
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CyclesUntilSettled(spreads(c.ratios), 1.5), c.want);
}

TEST(SpreadByCycleTest, WorstSettledSkipsTheFirstWindowAndTheCycleAfterEachChange) {
  std::vector<CycleSpread> w;
  const double ratios[] = {9.0, 1.1, 1.2, 4.0, 1.25, 1.15, 3.0, 2.0, 1.05};
  for (int i = 0; i < 9; ++i) w.push_back(CycleSpread{1000 + 10 * i, 100, 10, ratios[i]});
  EXPECT_DOUBLE_EQ(WorstSettled(w, {}, 10), 4.0);
  // A change at a window's start leaves that window out; one inside a window leaves out that window
  // and the next.
  EXPECT_DOUBLE_EQ(WorstSettled(w, {1030, 1065}, 10), 1.25);
  EXPECT_DOUBLE_EQ(WorstSettled({w[0]}, {}, 10), 0.0);
}

TEST(ErrorCounterTest, CountsByKind) {
  ErrorCounter e;
  e.Add("timeout");
  e.Add("http_500");
  e.Add("timeout");
  const std::map<std::string, uint64_t> want{{"http_500", 1}, {"timeout", 2}};
  EXPECT_EQ(e.Snapshot(), want);
  EXPECT_EQ(e.Total(), 3u);
}

}  // namespace
}  // namespace tav::agentsim
