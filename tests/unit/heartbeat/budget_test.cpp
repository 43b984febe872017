// The heartbeat's budget per dependency: steps wait no longer than what is left of it, the time
// during which steps waited is taken off once however many waited together, and once it is gone
// every later step gives up at once; nothing waits past the end.
#include "logic/heartbeat_budget.h"

#include <gtest/gtest.h>

namespace tav::logic {
namespace {

using namespace std::chrono_literals;
using Clock = DependencyBudget::Clock;

TEST(DependencyBudget, StepsShareTheBudgetAndGiveUpOnceItIsSpent) {
  const Clock::time_point t0{};
  DependencyBudget b(600ms, t0 + 3s);
  // A step that answers at once costs next to nothing.
  EXPECT_EQ(b.Begin(t0), t0 + 600ms);
  b.End(t0 + 5ms);
  // A step of a hung dependency waits out what is left...
  EXPECT_EQ(b.Begin(t0 + 100ms), t0 + 100ms + 595ms);
  b.End(t0 + 695ms);
  EXPECT_EQ(b.Waited(t0 + 700ms), 600ms);
  // ...and every step after it gives up at once.
  EXPECT_TRUE(b.Spent(t0 + 800ms));
  EXPECT_EQ(b.Begin(t0 + 800ms), t0 + 800ms);
  b.End(t0 + 800ms);
  EXPECT_EQ(b.Begin(t0 + 2s), t0 + 2s);
}

TEST(DependencyBudget, StepsWaitingTogetherCountOnce) {
  const Clock::time_point t0{};
  DependencyBudget b(600ms, t0 + 3s);
  // Three lookups beside each other: the ones that join get the first one's end.
  EXPECT_EQ(b.Begin(t0), t0 + 600ms);
  EXPECT_EQ(b.Begin(t0 + 10ms), t0 + 600ms);
  EXPECT_EQ(b.Begin(t0 + 20ms), t0 + 600ms);
  b.End(t0 + 100ms);
  b.End(t0 + 150ms);
  EXPECT_EQ(b.Waited(t0 + 180ms), 180ms);
  b.End(t0 + 200ms);
  // 200 ms of waiting in all, not 530.
  EXPECT_EQ(b.Waited(t0 + 1s), 200ms);
  EXPECT_EQ(b.Begin(t0 + 1s), t0 + 1s + 400ms);
  b.End(t0 + 1s);
}

TEST(DependencyBudget, NothingWaitsPastTheEnd) {
  const Clock::time_point t0{};
  DependencyBudget b(2s, t0 + 1s);
  EXPECT_EQ(b.Begin(t0 + 500ms), t0 + 1s);
  b.End(t0 + 1s);
  EXPECT_EQ(b.Begin(t0 + 1200ms), t0 + 1200ms);
  b.End(t0 + 1200ms);
  // Without a deadline (an unbounded request) a step waits as long as the budget allows.
  DependencyBudget unbounded(Clock::duration::max(), Clock::time_point::max());
  EXPECT_EQ(unbounded.Begin(t0), Clock::time_point::max());
}

}  // namespace
}  // namespace tav::logic
