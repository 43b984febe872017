// The texts the heartbeat's Redis-held settings are written and compared in.
#include <gtest/gtest.h>

#include "logic/heartbeat_settings.h"

namespace tav::logic {
namespace {

// Scores never use an exponent, unlike numbers in the reply JSON: 1e21 is written out as 22 digits
// and 1.25e-7 as 0.000000125.
TEST(HeartbeatSettings, ScoresAreShortestDecimalsWithoutExponent) {
  const struct {
    double score;
    const char* text;
  } cases[] = {
      {1700000000.5, "1700000000.5"},   {1700000000, "1700000000"}, {300, "300"}, {0.1, "0.1"},
      {1e21, "1000000000000000000000"}, {1.25e-7, "0.000000125"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScoreText(c.score), c.text) << c.score;
}

// The whole name must match, so "localadmin2" is refused. An empty name equals only another empty
// one.
TEST(HeartbeatSettings, LocalAccountIgnoresLetterCase) {
  EXPECT_TRUE(IsLocalAccount("LocalAdmin", "localadmin"));
  EXPECT_TRUE(IsLocalAccount("", ""));
  EXPECT_FALSE(IsLocalAccount("localadmin2", "localadmin"));
  EXPECT_FALSE(IsLocalAccount("alice", ""));
}

}  // namespace
}  // namespace tav::logic
