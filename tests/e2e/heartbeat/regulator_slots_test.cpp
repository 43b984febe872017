// The slots mode seen from a terminal: heartbeats posted in one second get the seconds of the next
// window one after the other in their replies' flushInterval, with either driver.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;

int64_t NowMs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// The reply's flushInterval; absent when the reply is not a 200 that carries one.
std::optional<int64_t> FlushInterval(const HttpReply& r) {
  if (r.status != 200) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* configs = v.as_object().if_contains("configs");
  if (!configs || !configs->is_object()) return std::nullopt;
  const auto* flush = configs->as_object().if_contains("flushInterval");
  if (!flush || !flush->is_int64()) return std::nullopt;
  return flush->as_int64();
}

TEST(HeartbeatRegulatorSlots, RepliesGiveTheNextWindowsSecondsInTurn) {
  constexpr int64_t kCycle = 7;
  for (const char* driver : {"memory", "redis"}) {
    SCOPED_TRACE(driver);
    Gateway gw(std::string("HeartbeatRegulate:\n  Enable: true\n  Driver: ") + driver +
                   "\n  RegulateMode: slots\n  RedisKeyPrefix: \"e2e:\"\n",
               [](Gateway& g) { (void)g.RedisCli("SET ClientHeartbeatCycleTimeSeconds 7"); });
    // The companion task adopts the cycle key shortly after start.
    ASSERT_TRUE(gw.proc().WaitForStderr("update heartbeat regulator cycle from redis change 30 to 7"));
    bool checked = false;
    for (int attempt = 0; attempt < 6 && !checked; ++attempt) {
      // Start just after a second begins, in a window whose next one no earlier attempt claimed in.
      int64_t now = NowMs();
      int64_t start = (now / 1000 + 1 + (attempt == 0 ? 0 : 2 * kCycle)) * 1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(start - now));
      const int64_t t = start / 1000;
      std::vector<std::optional<int64_t>> got;
      for (int i = 0; i < 3; ++i) {
        std::string devsn = "slot-" + std::to_string(i);
        json::object packet{{"RegisterInfo", json::object{{"RegisterCode", devsn}, {"Devsn", devsn}}}};
        got.push_back(FlushInterval(gw.Post(json::serialize(packet), "/monit/server/" + devsn)));
      }
      for (const auto& g : got) ASSERT_TRUE(g) << "a heartbeat failed";
      // All three within the first part of second t (a quarter with the memory driver, a sixth with
      // the redis one): new terminals, so each takes the second of the next window with the fewest
      // claims, from its own second on.
      if (NowMs() >= t * 1000 + (std::string(driver) == "redis" ? 166 : 250)) continue;
      const int64_t index = t % kCycle;
      for (int64_t k = 0; k < 3; ++k) {
        EXPECT_EQ(*got[static_cast<size_t>(k)], kCycle + (index + k) % kCycle - index) << "heartbeat " << k;
      }
      checked = true;
    }
    EXPECT_TRUE(checked) << "no attempt fitted in one part of a second";
    if (std::string(driver) == "redis") {
      EXPECT_NE(gw.RedisCli("KEYS 'e2e:{RedisRegulatorSlots:0.*}'").find("e2e:{RedisRegulatorSlots:0."),
                std::string::npos);
      // None of the step mode's keys.
      EXPECT_EQ(gw.RedisCli("KEYS 'e2e:RedisRegulator*'").find("RedisRegulator"), std::string::npos);
    }
  }
}

// A heartbeat whose reply leaves seconds after the regulator was asked (a slow backend): the
// terminal waits its flushInterval from the reply, so the reply's second plus flushInterval must
// still be the second claimed for it.
TEST(HeartbeatRegulatorSlots, FlushIntervalCountsFromTheReply) {
  constexpr int64_t kCycle = 7;
  for (const char* driver : {"memory", "redis"}) {
    SCOPED_TRACE(driver);
    Gateway gw(std::string("HeartbeatRegulate:\n  Enable: true\n  Driver: ") + driver +
                   "\n  RegulateMode: slots\n  RedisKeyPrefix: \"e2e:\"\n",
               [](Gateway& g) { (void)g.RedisCli("SET ClientHeartbeatCycleTimeSeconds 7"); });
    ASSERT_TRUE(gw.proc().WaitForStderr("update heartbeat regulator cycle from redis change 30 to 7"));
    gw.Script(std::string(R"({"method":")") + M("QueryClientInfo") + R"(","delay_ms":1300})");
    bool checked = false;
    for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
      int64_t now = NowMs();
      const int64_t start = (now / 1000 + 1) * 1000 + 20;
      std::this_thread::sleep_for(std::chrono::milliseconds(start - now));  // to just after a second begins
      const int64_t t = start / 1000;
      const std::string devsn = "slow-" + std::to_string(attempt);
      json::object packet{{"RegisterInfo", json::object{{"RegisterCode", devsn}, {"Devsn", devsn}}}};
      std::optional<int64_t> got = FlushInterval(gw.Post(json::serialize(packet), "/monit/server/" + devsn));
      const int64_t replied_ms = NowMs();
      ASSERT_TRUE(got) << "the heartbeat failed";
      // The reply's second is read after the reply: near a second's start it may be the one before.
      if (replied_ms % 1000 < 100) continue;
      const int64_t replied = replied_ms / 1000;
      ASSERT_GE(replied, t + 1) << "the slow lookup did not hold the reply past its second";
      // Alone in its second, the terminal takes its own second of the next window: t + cycle.
      EXPECT_EQ(replied + *got, t + kCycle) << "replied " << replied - t << " s after the heartbeat";
      checked = true;
    }
    EXPECT_TRUE(checked) << "every reply came too near a second's start";
  }
}

}  // namespace
}  // namespace tav::e2e
