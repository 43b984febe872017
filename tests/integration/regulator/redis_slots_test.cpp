// The slots mode of the Redis driver against a real redis-server: one script call per heartbeat
// that decides exactly as the in-process table does, slots shared by several instances under many
// concurrent heartbeats, the window statistics, and Redis going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkg/qredis/redis.h"
#include "pkg/regulator/regulator_redis.h"
#include "pkg/regulator/slot_claim_redis.h"
#include "pkg/regulator/slot_table.h"
#include "support/io_runner.h"
#include "support/redis_client.h"
#include "support/redis_server.h"

namespace tav::regulator {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using support::RedisCli;

constexpr int64_t kWindow = 56789012;
constexpr int64_t kStart = kWindow * 30;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class RedisSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = support::ConnectRedis(io_, server_.Address());
    ASSERT_TRUE(redis_);
  }
  std::shared_ptr<RedisRegulator> Make(int64_t cycle = 30) {
    return NewRedisRegulator(
        redis_, io_.Executor(),
        {WithCycleTime(cycle), WithInitializeLimitPerSeconds(100), WithRedisKeyPrefix("t:"),
         WithRegulateMode(Mode::kSlots), WithMilliClock([now = now_ms_] { return now->load(); })});
  }
  int64_t Next(Regulator& r) { return io_.Run(r.Next()); }
  std::string Cli(std::vector<std::string> args) { return Trim(RedisCli(server_.Port(), args)); }
  int64_t Num(std::vector<std::string> args) {
    std::string v = Cli(std::move(args));
    return v.empty() ? 0 : std::stoll(v);
  }
  void At(int64_t t) { now_ms_->store(t * 1000); }
  void AtMs(int64_t ms) { now_ms_->store(ms); }

  support::RedisServer server_;
  support::IoRunner io_{2};
  std::shared_ptr<qredis::Redis> redis_;
  std::shared_ptr<std::atomic<int64_t>> now_ms_ = std::make_shared<std::atomic<int64_t>>(kStart * 1000);
};

TEST_F(RedisSlotsTest, KeyNamesShareOneHashTag) {
  EXPECT_EQ(SlotsKey("p:"), "p:{RedisRegulatorSlots}");
  EXPECT_EQ(SlotWindowKey("p:", 30, 56789012), "p:{RedisRegulatorSlots}|30s|56789012");
}

// A fleet that comes back exactly when told, each terminal at its own millisecond of the second: a
// herd, then half of it leaves, then joins again, in one second or spread over a cycle from two
// seconds into a window (new arrivals that keep up, which the slots read as a spread fleet).
// take(terminal, ms) gives the delay.
std::vector<int64_t> RunFleet(const std::function<int64_t(size_t, int64_t)>& take, int64_t start,
                              int64_t cycle, bool spread_rejoin = false) {
  std::vector<int64_t> due(200, start);
  std::vector<int64_t> delays;
  std::mt19937 rng(3);
  for (int64_t s = start; s < start + 12 * cycle; ++s) {
    if (s == start + 4 * cycle) due.resize(100);
    if (s == start + 8 * cycle) {
      due.resize(200, s);
      if (spread_rejoin) {
        for (size_t i = 100; i < 200; ++i) due[i] = s + 2 + static_cast<int64_t>(i) % cycle;
      }
    }
    std::vector<size_t> now;
    for (size_t i = 0; i < due.size(); ++i) {
      if (due[i] == s) now.push_back(i);
    }
    std::shuffle(now.begin(), now.end(), rng);
    for (size_t i : now) {
      int64_t d = take(i, s * 1000 + static_cast<int64_t>(i * 37 % 1000));
      delays.push_back(d);
      due[i] = s + d;
    }
  }
  return delays;
}

TEST_F(RedisSlotsTest, ScriptDecidesAsTheInProcessTableWithTwoInstances) {
  constexpr int64_t kCycle = 5;
  for (bool spread_rejoin : {false, true}) {
    SCOPED_TRACE(spread_rejoin ? "rejoining spread over a cycle" : "rejoining in one second");
    Cli({"FLUSHALL"});
    SlotTable table;
    auto expected = RunFleet([&](size_t, int64_t ms) { return table.Take(ms, kCycle).delay; }, kStart, kCycle,
                             spread_rejoin);

    std::shared_ptr<RedisRegulator> regs[2] = {Make(kCycle), Make(kCycle)};
    auto got = RunFleet(
        [&](size_t terminal, int64_t ms) {
          AtMs(ms);
          return Next(*regs[terminal % 2]);
        },
        kStart, kCycle, spread_rejoin);
    EXPECT_EQ(got, expected);
    ASSERT_FALSE(got.empty());
    // From the second cycle on the fleet keeps its seconds: most delays are the bare cycle.
    EXPECT_GT(std::count(got.begin(), got.end(), kCycle), static_cast<long>(got.size() / 2));
    EXPECT_EQ(regs[1]->GetLimitPerSecond(), SlotRoom(200, kCycle));
    if (spread_rejoin) {
      // The rejoining half kept up for longer than the span: the script counted it as new and read
      // its rate.
      EXPECT_NE(Cli({"HGET", SlotsKey("t:"), "rv0"}), "");
    }
  }
}

TEST_F(RedisSlotsTest, ConcurrentHerdOverTwoInstancesGetsOneSecondEach) {
  auto a = Make();
  auto b = Make();
  At(kStart + 11);
  std::vector<std::future<int64_t>> done;
  for (int i = 0; i < 600; ++i) {
    auto r = i % 2 ? a : b;
    auto one = [r]() -> asio::awaitable<int64_t> { co_return co_await r->Next(); };
    done.push_back(asio::co_spawn(io_.Executor(), std::move(one), asio::use_future));
  }
  std::map<int64_t, int> per_second;
  int delayed = 0;
  for (auto& f : done) {
    int64_t d = f.get();
    ASSERT_GE(d, 1);
    ASSERT_LT(d, 60);
    ++per_second[kStart + 11 + d];
    if (d != 30) ++delayed;
  }
  // 600 over the 30 seconds of the next window: 20 in each, counted the same in Redis.
  ASSERT_EQ(per_second.size(), 30u);
  EXPECT_EQ(per_second.begin()->first, kStart + 30);
  const std::string slots = SlotsKey("t:");
  for (auto [s, n] : per_second) {
    EXPECT_EQ(n, 20) << s;
    EXPECT_EQ(Num({"HGET", slots, "0:" + std::to_string(s)}), 20) << s;
  }
  EXPECT_EQ(Num({"HGET", slots, "f0"}), 600);
  EXPECT_EQ(Num({"HGET", slots, "a0:" + std::to_string(kStart + 11)}), 600);

  const std::string w = SlotWindowKey("t:", 30, kWindow);
  EXPECT_EQ(Num({"HGET", w, "all"}), 600);
  EXPECT_EQ(Num({"HGET", w, "11"}), 600);
  EXPECT_EQ(Num({"HGET", w, "delay"}), delayed);
  EXPECT_EQ(Num({"HGET", w, "limit"}), 1);  // the room at the window's first heartbeat
  EXPECT_EQ(Num({"HGET", w, "timestamp"}), kStart);
  int64_t ttl = Num({"TTL", w});
  EXPECT_TRUE(ttl > 620 && ttl <= 630) << ttl;
  ttl = Num({"TTL", slots});
  EXPECT_TRUE(ttl > 90 && ttl <= 100) << ttl;
  // None of the step mode's keys.
  EXPECT_EQ(Cli({"KEYS", "t:RedisRegulator*"}), "");
}

TEST_F(RedisSlotsTest, MetricsReadTheSlotWindowsAndNoLimitIsComputed) {
  auto r = Make(10);
  At(kStart + 3);
  for (int i = 0; i < 25; ++i) Next(*r);
  EXPECT_EQ(r->GetLimitPerSecond(), 3);  // 25 claims over the next 10 seconds
  At(kStart + 10 + 4);
  Next(*r);

  auto m = io_.Run(r->Metrics(std::nullopt));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->LimitPerSecond, r->GetLimitPerSecond());
  ASSERT_EQ(m->CycleHistories.size(), 2u);
  EXPECT_EQ(m->CycleHistories[0].Timestamp, kStart + 10);
  EXPECT_EQ(m->CycleHistories[0].Total, 1);
  EXPECT_EQ(m->CycleHistories[1].Total, 25);
  EXPECT_EQ(m->CycleHistories[1].EverySeconds[3], 25);
  EXPECT_EQ(m->CycleHistories[1].Delays, 22);  // all but the three given the bare cycle
  EXPECT_EQ(m->CycleHistories[1].LimitPerSecond, 1);

  int limit = r->GetLimitPerSecond();
  io_.Run(r->RunLimitOptimize());
  EXPECT_EQ(r->GetLimitPerSecond(), limit);
  EXPECT_EQ(Cli({"EXISTS", "qlocker:redis_regulator_optimize"}), "0");
  EXPECT_EQ(Cli({"EXISTS", LimitOptionKey("t:", 10)}), "0");
}

TEST_F(RedisSlotsTest, ClaimsOfTerminalsThatNeverCameBackExpire) {
  auto r = Make(10);
  At(kStart);
  for (int i = 0; i < 50; ++i) Next(*r);
  // Long after every claimed second: the hash starts afresh, a newcomer gets the bare cycle.
  At(kStart + 100);
  EXPECT_EQ(Next(*r), 10);
  EXPECT_EQ(r->GetLimitPerSecond(), 1);
  EXPECT_EQ(Num({"HGET", SlotsKey("t:"), "f0"}), 1);
}

TEST_F(RedisSlotsTest, RedisDownGivesTheBareCycle) {
  auto r = Make(10);
  At(kStart);
  Next(*r);
  EXPECT_EQ(Next(*r), 11);
  server_.Stop();
  EXPECT_EQ(Next(*r), 10);
}

}  // namespace
}  // namespace tav::regulator
