// The pacing of dials to a server that refuses them, on a clock the test moves: the pauses double
// from the first to the most, each drawn within its upper half; one dial at a time tries a failing
// server again; dials begun side by side before a failure add no pause; a success ends it all.
#include "core/net/dial_backoff.h"

#include <gtest/gtest.h>

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using Clock = DialBackoff::Clock;

TEST(DialBackoff, PausesDoubleUpToTheMostEachWithinItsUpperHalf) {
  DialBackoff b({.first = 50ms, .most = 2s});
  Clock::time_point now{};
  const Clock::duration want[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 2s, 2s, 2s};
  for (Clock::duration pause : want) {
    auto turn = b.Begin(now);
    ASSERT_TRUE(turn);
    b.Failed(*turn, errors::Error::New("connection refused"), now);
    const Clock::duration drawn = b.NextDial() - now;
    EXPECT_GE(drawn, pause / 2) << pause.count();
    EXPECT_LE(drawn, pause) << pause.count();
    // Nobody dials during the pause; they are told why.
    EXPECT_FALSE(b.Begin(now + drawn - 1ns));
    EXPECT_EQ(b.LastError().Text(), "connection refused");
    now += drawn;
  }
  EXPECT_EQ(b.Failures(), std::size(want));

  auto turn = b.Begin(now);
  ASSERT_TRUE(turn);
  b.Succeeded(*turn);
  EXPECT_EQ(b.Failures(), 0u);
  EXPECT_FALSE(b.LastError());
  EXPECT_TRUE(b.Begin(now));
}

TEST(DialBackoff, OneDialAtATimeTriesAFailingServerAgain) {
  DialBackoff b;
  Clock::time_point now{};
  b.Failed(*b.Begin(now), errors::Error::New("refused"), now);
  now += 1s;
  auto probe = b.Begin(now);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(b.Begin(now)) << "a second dial while the first tries";
  // A dial that ends for its caller's sake lets the next one try at once.
  b.Abandoned(*probe);
  auto again = b.Begin(now);
  ASSERT_TRUE(again);
  b.Succeeded(*again);
  // A server that is well is dialled by everyone who needs to.
  EXPECT_TRUE(b.Begin(now));
  EXPECT_TRUE(b.Begin(now));
}

TEST(DialBackoff, DialsBegunSideBySideBeforeAFailureAddNoPause) {
  DialBackoff b({.first = 50ms, .most = 2s});
  Clock::time_point now{};
  auto a = b.Begin(now), c = b.Begin(now), d = b.Begin(now);
  ASSERT_TRUE(a && c && d);
  b.Failed(*a, errors::Error::New("refused a"), now);
  b.Failed(*c, errors::Error::New("refused c"), now);
  b.Failed(*d, errors::Error::New("refused d"), now);
  EXPECT_EQ(b.Failures(), 1u);
  EXPECT_LE(b.NextDial() - now, 50ms);
  EXPECT_EQ(b.LastError().Text(), "refused d");
}

}  // namespace
}  // namespace tav::net
