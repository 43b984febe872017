// Step algorithms and construction options.
#include <gtest/gtest.h>

#include "pkg/regulator/regulator.h"

namespace tav::regulator {
namespace {

struct StepCase {
  int64_t count, limit, cycle;
  int64_t one, fast1, fast2;
};

TEST(AlgorithmTest, StepTable) {
  const StepCase cases[] = {
      {1, 100, 30, 0, 0, 0},
      {100, 100, 30, 0, 0, 0},     // at the limit: no delay
      {101, 100, 30, 1, 1, 1},     // first one past it
      {250, 100, 30, 1, 2, 2},
      {1500, 100, 30, 1, 15, 1},   // 15 mod 15 = 0 still moves the terminal
      {1400, 100, 30, 1, 14, 14},  // the largest fast2 gives for a 30 s cycle
      {3100, 100, 31, 1, 31, 1},   // odd cycle: half is 15, 31 mod 15 = 1
      {101, 100, 1, 1, 1, 1},      // 1 s cycle: no half-cycle, fast2 still gives a positive delay
      {500, 100, 1, 1, 5, 1},
      {500, 100, 2, 1, 5, 1},  // half-cycle 1: anything mod 1 is 0
      {5, 0, 30, 1, 5, 5},     // a zero limit does not divide by zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << "/" << c.limit << "/" << c.cycle);
    EXPECT_EQ(RegulateStepOneAlgorithm(c.count, c.limit, c.cycle), c.one);
    EXPECT_EQ(RegulateStepFast1Algorithm(c.count, c.limit, c.cycle), c.fast1);
    EXPECT_EQ(RegulateStepFast2Algorithm(c.count, c.limit, c.cycle), c.fast2);
  }
}

TEST(AlgorithmTest, Fast2StaysWithinHalfCycle) {
  for (int64_t cycle : {1, 2, 3, 30, 31, 60}) {
    for (int64_t count = 101; count < 20000; count += 37) {
      int64_t d = RegulateStepFast2Algorithm(count, 100, cycle);
      EXPECT_GE(d, 1);
      EXPECT_LE(d, std::max<int64_t>(1, cycle / 2 - 1)) << cycle << " " << count;
    }
  }
}

TEST(AlgorithmTest, ByName) {
  EXPECT_EQ(AlgorithmByName("fast1")(250, 100, 30), 2);
  EXPECT_EQ(AlgorithmByName("fast2")(1500, 100, 30), 1);
  for (const char* other : {"one", "", "FAST1", "slow"}) EXPECT_EQ(AlgorithmByName(other)(250, 100, 30), 1);
}

TEST(OptionsTest, DefaultsAfterOptions) {
  opts o = ApplyOptions({WithCycleTime(30), WithInitializeLimitPerSeconds(100)});
  EXPECT_EQ(o.cycleTimeSeconds, 30);
  EXPECT_EQ(o.limitPerSeconds, 100);
  EXPECT_EQ(o.keepHistoryCount, 20);
  EXPECT_EQ(o.minLimitPerSeconds, 0);
  ASSERT_TRUE(o.algorithm);
  EXPECT_EQ(o.algorithm(250, 100, 30), 1);  // the one-step algorithm
  EXPECT_EQ(o.optimizeInterval, std::chrono::seconds(300));
  ASSERT_TRUE(o.clock);
  EXPECT_GT(o.clock(), 1600000000);
}

TEST(OptionsTest, MinimumOnlyWhenPositiveAndLaterOptionsWin) {
  EXPECT_EQ(ApplyOptions({WithMinLimitPerSeconds(7), WithMinLimitPerSeconds(0)}).minLimitPerSeconds, 7);
  EXPECT_EQ(ApplyOptions({WithMinLimitPerSeconds(-3)}).minLimitPerSeconds, 0);
  EXPECT_EQ(ApplyOptions({WithCycleTime(30), WithCycleTime(45)}).cycleTimeSeconds, 45);
  EXPECT_EQ(ApplyOptions({WithRegulatorAlgorithm(RegulateStepFast1Algorithm)}).algorithm(250, 100, 30), 2);
  EXPECT_EQ(ApplyOptions({WithRedisKeyPrefix("p:")}).redisKeyPrefix, "p:");
  // A cycle below 1 s would divide by zero in every window computation.
  EXPECT_EQ(ApplyOptions({WithCycleTime(0)}).cycleTimeSeconds, 1);
}

}  // namespace
}  // namespace tav::regulator
