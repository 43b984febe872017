// The Redis driver on a cluster (its keys fall in different slots, and a scan lists a key once per
// node that holds it; the slots mode's parts fall on different masters, each script using keys of
// one hash tag) and behind sentinels.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pkg/qredis/key_slot.h"
#include "pkg/qredis/redis.h"
#include "pkg/regulator/regulator_redis.h"
#include "pkg/regulator/slot_claim_redis.h"
#include "support/io_runner.h"
#include "support/redis_client.h"
#include "support/redis_cluster.h"
#include "support/redis_sentinel.h"
#include "support/wait_until.h"

namespace tav::regulator {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kWindow = 56789012;
constexpr int64_t kStart = kWindow * 30;

class ModesTest : public ::testing::Test {
 protected:
  std::shared_ptr<qredis::Redis> Connect(qredis::Config conf) { return support::ConnectRedis(io_, conf); }
  std::shared_ptr<RedisRegulator> Make(std::shared_ptr<qredis::Redis> redis, const std::string& prefix) {
    return NewRedisRegulator(
        redis, io_.Executor(),
        {WithCycleTime(30), WithInitializeLimitPerSeconds(100), WithMinLimitPerSeconds(1),
         WithRedisKeyPrefix(prefix), WithClock([now = now_] { return now->load(); })});
  }
  std::string HGet(qredis::Redis& redis, const std::string& key, const std::string& field) {
    auto v = io_.Run(redis.HGet(key, field));
    return v ? *v : "";
  }
  // Waits for the follow-up writes that run after the reply.
  static ::testing::AssertionResult WaitFor(const std::function<bool()>& cond) {
    return support::WaitUntil(cond, 5s, "the regulator's writes after the reply");
  }

  support::IoRunner io_{2};
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(kStart);
};

TEST_F(ModesTest, ClusterNextFollowUpAndComputation) {
  auto& cluster = support::RedisCluster::Shared();
  qredis::Config conf;
  conf.Host = cluster.Hosts();
  auto redis = Connect(conf);
  ASSERT_TRUE(redis);
  const std::string prefix = "cluster-regulator:";
  auto r = Make(redis, prefix);

  now_->store(kStart + 5);
  io_.Run(redis->Set(LimitOptionKey(prefix, 30), "2"));
  EXPECT_EQ(io_.Run(r->Next()), 30);
  EXPECT_EQ(io_.Run(r->Next()), 30);
  EXPECT_EQ(io_.Run(r->Next()), 31);
  std::string w = WindowKey(prefix, 30, kWindow);
  ASSERT_TRUE(WaitFor([&] { return HGet(*redis, w, "delay") == "1"; }));
  EXPECT_EQ(HGet(*redis, w, "timestamp"), std::to_string(kStart));
  EXPECT_EQ(HGet(*redis, w, "limit"), "2");

  // Twenty completed windows spread over the shards; a scan may see a key on its master and on its
  // replica, and each must count once.
  for (int64_t win = kWindow + 1; win <= kWindow + 20; ++win) {
    std::vector<std::pair<std::string, std::string>> fields{{"all", "3000"}};
    io_.Run(redis->HSet(WindowKey(prefix, 30, win), fields));
  }
  io_.Run(redis->HSet(WindowKey(prefix, 30, kWindow + 21), {{"all", "1"}}));
  now_->store((kWindow + 21) * 30 + 1);
  io_.Run(r->RunLimitOptimize());
  EXPECT_EQ(r->GetLimitPerSecond(), 106);
  ASSERT_TRUE(WaitFor([&] {
    auto v = io_.Run(redis->Get(LimitOptionKey(prefix, 30)));
    return v && *v == "106";
  }));
  // The oldest window (kWindow, 3 heartbeats) was the 21st completed one: deleted.
  EXPECT_EQ(io_.Run(redis->Exists({w})).value_or(-1), 0);

  auto m = io_.Run(r->Metrics(std::nullopt));
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->CycleHistories.size(), 21u);  // each window once
  EXPECT_EQ(m->CycleHistories.front().Total, 1);
  EXPECT_EQ(m->CycleHistories.back().Total, 3000);
}

TEST_F(ModesTest, ClusterSlotsModeSpreadsThePartsOverTheMasters) {
  auto& cluster = support::RedisCluster::Shared();
  qredis::Config conf;
  conf.Host = cluster.Hosts();
  auto redis = Connect(conf);
  ASSERT_TRUE(redis);
  const std::string prefix = "cluster-slots:";
  auto now_ms = std::make_shared<std::atomic<int64_t>>(0);
  auto r = NewRedisRegulator(redis, io_.Executor(),
                             {WithCycleTime(30), WithRedisKeyPrefix(prefix), WithRegulateMode(Mode::kSlots),
                              WithMilliClock([now_ms] { return now_ms->load(); })});
  // Ten heartbeats in each part of one second. A refused script (keys on two nodes) would give the
  // bare cycle every time.
  int64_t delayed = 0;
  for (int64_t i = 0; i < 10 * kRedisSlotParts; ++i) {
    now_ms->store((kStart + 5) * 1000 + i / 10 * 1000 / kRedisSlotParts + 1 + i % 10);
    delayed += io_.Run(r->Next()) != 30 ? 1 : 0;
  }
  EXPECT_EQ(delayed, 9 * kRedisSlotParts);
  // Each part's table is on the master of its hash tag, which holds its claims: two parts on each of
  // the three masters.
  std::map<int, int> parts_on;
  for (int p = 0; p < kRedisSlotParts; ++p) {
    const std::string key = SlotsKey(prefix, p);
    const int port = cluster.SlotOwnerPort(qredis::KeySlot(key));
    ++parts_on[port];
    EXPECT_EQ(support::RedisCli(port, {"HGET", key, "f"}), "10\n") << "part " << p;
  }
  ASSERT_EQ(parts_on.size(), 3u);
  for (auto [port, n] : parts_on) EXPECT_EQ(n, 2) << port;

  auto m = io_.Run(r->Metrics(std::nullopt));
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->CycleHistories.size(), 1u);  // the parts of one window, each listed once
  EXPECT_EQ(m->CycleHistories[0].Total, 10 * kRedisSlotParts);
  EXPECT_EQ(m->CycleHistories[0].EverySeconds[5], 10 * kRedisSlotParts);
  EXPECT_EQ(m->CycleHistories[0].Delays, delayed);
}

TEST_F(ModesTest, SentinelNextAndFollowUp) {
  auto& set = support::RedisSentinelSet::Shared();
  qredis::Config conf;
  conf.Host = set.SentinelHosts();
  conf.MasterName = set.MasterName();
  auto redis = Connect(conf);
  ASSERT_TRUE(redis);
  const std::string prefix = "sentinel-regulator:";
  auto r = Make(redis, prefix);
  now_->store(kStart + 6);
  EXPECT_EQ(io_.Run(r->Next()), 30);
  std::string w = WindowKey(prefix, 30, kWindow);
  ASSERT_TRUE(WaitFor([&] { return HGet(*redis, w, "timestamp") == std::to_string(kStart); }));
  EXPECT_EQ(HGet(*redis, w, "6"), "1");
}

}  // namespace
}  // namespace tav::regulator
