/*
 * Checks the exact argument lists built for Redis commands, the key reported for each, and the
 * text form of sorted-set scores. No server is involved.
 */
#include "pkg/qredis/command.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tav::qredis {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(Command, ArgumentsAndKey) {
  struct Case {
    Command cmd;
    Args args;
    std::optional<std::string> key;
  };
  // Whole seconds are sent as seconds and other durations as milliseconds: 30s gives EX 30, 1500ms
  // gives PX 1500. A script has a key only when its key count is above zero, and an empty pattern
  // or zero count leaves its SCAN option out.
  std::vector<Case> cases = {
      {cmd::Ping(), {"PING"}, std::nullopt},
      {cmd::Set("k", "v"), {"SET", "k", "v"}, "k"},
      {cmd::Set("k", "v", 30s), {"SET", "k", "v", "EX", "30"}, "k"},
      {cmd::Set("k", "v", 1500ms), {"SET", "k", "v", "PX", "1500"}, "k"},
      {cmd::SetNX("lock", "me", 60s), {"SET", "lock", "me", "NX", "EX", "60"}, "lock"},
      {cmd::Expire("k", 2s), {"EXPIRE", "k", "2"}, "k"},
      {cmd::Expire("k", 250ms), {"PEXPIRE", "k", "250"}, "k"},
      {cmd::Del({"a", "b"}), {"DEL", "a", "b"}, "a"},
      {cmd::HSet("h", {{"f1", "v1"}, {"f2", "v2"}}), {"HSET", "h", "f1", "v1", "f2", "v2"}, "h"},
      {cmd::ZAdd("z", {{1700000000.5, "t:a"}, {2, "t:b"}}),
       {"ZADD", "z", "1700000000.5", "t:a", "2", "t:b"},
       "z"},
      {cmd::ZRevRangeWithScores("z", 0, -1), {"ZREVRANGE", "z", "0", "-1", "WITHSCORES"}, "z"},
      {cmd::Eval("return 1", {}, {"x"}), {"EVAL", "return 1", "0", "x"}, std::nullopt},
      {cmd::Eval("return 1", {"k1", "k2"}, {"x"}), {"EVAL", "return 1", "2", "k1", "k2", "x"}, "k1"},
      {cmd::EvalSha("abc", {"k"}, {}), {"EVALSHA", "abc", "1", "k"}, "k"},
      {cmd::ScriptLoad("return 1"), {"SCRIPT", "LOAD", "return 1"}, std::nullopt},
      {cmd::Scan(0, "p*", 100), {"SCAN", "0", "MATCH", "p*", "COUNT", "100"}, std::nullopt},
      {cmd::Scan(17, "", 0), {"SCAN", "17"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.cmd.args, c.args);
    auto key = c.cmd.Key();
    // Copied into a std::string so that both branches have the type of the expected key.
    EXPECT_EQ(key ? std::optional<std::string>(std::string(*key)) : std::nullopt, c.key) << c.args[0];
  }
}

TEST(FormatScore, ReadsBackExactly) {
  // Values such as 0.1 have no exact binary form, so the text needs enough digits to parse back to
  // the same double.
  for (double d : {0.0, 1.0, -3.25, 1700000000.5, 0.1, 1e-7, 123456789.123456}) {
    std::string text = FormatScore(d);
    EXPECT_EQ(std::stod(text), d) << text;
  }
  // A whole score has neither a fraction nor an exponent, even at ten digits.
  EXPECT_EQ(FormatScore(1700000000.0), "1700000000");
  EXPECT_EQ(FormatScore(INFINITY), "+inf");
  EXPECT_EQ(FormatScore(-INFINITY), "-inf");
}

}  // namespace
}  // namespace tav::qredis
