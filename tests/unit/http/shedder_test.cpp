// Load shedding against a clock and a CPU figure the test sets: nothing is shed below the threshold,
// above it only what exceeds the capacity the server has shown, and shedding goes on for a second
// after the last refusal.
#include "core/http/shedder.h"

#include <gtest/gtest.h>

namespace tav::http {
namespace {

using namespace std::chrono_literals;
using Clock = Shedder::Clock;

class ShedderTest : public ::testing::Test {
 protected:
  ShedderTest() : shedder_(500, [this] { return cpu_; }, [this] { return now_; }) {}

  // Requests of rt each, one after another on `lanes` lanes, for the given time: a server that
  // passes lanes × (1 s / rt) requests per second with rt each.
  void Serve(int lanes, Clock::duration rt, Clock::duration total) {
    for (Clock::duration spent{}; spent < total; spent += rt) {
      for (int i = 0; i < lanes; ++i) ASSERT_TRUE(shedder_.Allow());
      now_ += rt;
      for (int i = 0; i < lanes; ++i) shedder_.Done(rt, true);
    }
  }
  // Starts n requests that stay in flight; how many were let in.
  int Start(int n) {
    int in = 0;
    for (int i = 0; i < n; ++i) in += shedder_.Allow() ? 1 : 0;
    return in;
  }

  int64_t cpu_ = 0;
  Clock::time_point now_ = Clock::time_point() + 1h;
  Shedder shedder_;
};

TEST_F(ShedderTest, BelowTheThresholdNothingIsShedHoweverManyWait) {
  cpu_ = 499;
  Serve(2, 10ms, 1s);
  EXPECT_EQ(Start(1000), 1000);
}

TEST_F(ShedderTest, AboveTheThresholdWhatExceedsTheShownCapacityIsShed) {
  // 2 lanes of 10 ms: 20 passes per 100 ms bucket, 10 ms each: capacity 20 × 10 × 10 / 1000 = 2.
  Serve(2, 10ms, 1s);
  cpu_ = 500;
  // The smoothed number in flight must be above the capacity too: it follows at each end.
  EXPECT_EQ(Start(40), 40);
  for (int i = 0; i < 30; ++i) shedder_.Done(5ms, true);
  auto s = shedder_.Snapshot();
  EXPECT_EQ(s.max_flight, 2);
  EXPECT_EQ(s.flying, 10);
  EXPECT_GT(s.avg_flying, 2);
  EXPECT_FALSE(shedder_.Allow());
  EXPECT_TRUE(shedder_.Snapshot().hot);
}

TEST_F(ShedderTest, SheddingGoesOnForOneSecondAfterTheLastRefusalThenStops) {
  Serve(2, 10ms, 1s);
  cpu_ = 900;
  Start(40);
  for (int i = 0; i < 30; ++i) shedder_.Done(5ms, true);
  ASSERT_FALSE(shedder_.Allow());
  // The CPU figure falls, but the last refusal is recent: still hot.
  cpu_ = 0;
  now_ += 900ms;
  EXPECT_FALSE(shedder_.Allow());
  // A second after that refusal it is over.
  now_ += 1001ms;
  EXPECT_TRUE(shedder_.Allow());
}

TEST_F(ShedderTest, RefusedRequestsFreeTheirPlaceWithoutCountingAsPasses) {
  cpu_ = 900;
  ASSERT_TRUE(shedder_.Allow());
  shedder_.Done(1ms, false);
  now_ += 200ms;
  auto s = shedder_.Snapshot();
  EXPECT_EQ(s.flying, 0);
  EXPECT_EQ(s.max_pass, 1);       // the default: no pass was counted
  EXPECT_EQ(s.min_rt_ms, 1000);   // the default: no response time either
}

TEST_F(ShedderTest, TheWindowForgetsWhatIsOlderThanFiveSeconds) {
  Serve(4, 2ms, 500ms);
  auto before = shedder_.Snapshot();
  EXPECT_EQ(before.min_rt_ms, 2);
  EXPECT_EQ(before.max_pass, 200);
  now_ += 6s;
  auto after = shedder_.Snapshot();
  EXPECT_EQ(after.min_rt_ms, 1000);
  EXPECT_EQ(after.max_pass, 1);
}

}  // namespace
}  // namespace tav::http
