/*
 * Checks how lock options are layered over their defaults and read back by key and type, and the
 * form of the text stored as a lock's value.
 */
#include "pkg/qlocker/options.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/qlocker/locker.h"

namespace tav::qlocker {
namespace {

using namespace std::chrono_literals;

TEST(Options, DefaultsThenOptionsInOrder) {
  options o = options::Defaults();
  // The fallbacks differ from the expected values, so a missing default cannot pass unnoticed.
  EXPECT_FALSE(o.Get(kOptionBlock, true));
  EXPECT_EQ(o.Get(kOptionTimeout, Duration()), 5s);
  EXPECT_EQ(o.Get(kOptionRetryInterval, Duration()), 200ms);
  EXPECT_EQ(o.Get(kOptionBlockTimeout, Duration()), 5s);

  o.Apply({WithTimeout(60s), WithBlock(), WithRetryInterval(50ms), WithBlockTimeout(1s), WithTimeout(30s)});
  EXPECT_TRUE(o.Get(kOptionBlock, false));
  EXPECT_EQ(o.Get(kOptionTimeout, Duration()), 30s);  // the later option wins
  EXPECT_EQ(o.Get(kOptionRetryInterval, Duration()), 50ms);
  EXPECT_EQ(o.Get(kOptionBlockTimeout, Duration()), 1s);
}

TEST(Options, AValueOfAnotherTypeOrAMissingKeyGivesTheDefault) {
  options o;
  // Stored under a known key but with the wrong type, so the read falls back to 3s.
  o.Set(kOptionTimeout, 7);  // an int, not a duration
  EXPECT_EQ(o.Get(kOptionTimeout, Duration(3s)), 3s);
  EXPECT_EQ(o.Get("no.such.key", Duration(4s)), 4s);
}

TEST(LockValue, RandomThenLocalDateTimeWithFractionAndZone) {
  std::string v = LockValue("123456");
  // The whole text must match: nine fraction digits, a numeric offset, then a zone name left open
  // because it depends on the machine.
  EXPECT_TRUE(
      std::regex_match(v, std::regex(R"(123456\|\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{9} [+-]\d{4} \S+)")))
      << v;
}

}  // namespace
}  // namespace tav::qlocker
