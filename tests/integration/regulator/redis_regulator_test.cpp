// The Redis driver against a real redis-server, with a clock the test moves: the pipelined Next and
// its follow-up writes, the limit shared with other instances, the locked limit computation and its
// history, statistics, many callers at once, and Redis going away.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/qredis/redis.h"
#include "pkg/regulator/regulator_redis.h"
#include "support/io_runner.h"
#include "support/redis_client.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::regulator {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using support::RedisCli;

// Each test sets the clock with At, sends heartbeats through Next or writes finished windows with
// Seed, then compares the regulator's answers with the keys redis-cli sees. The per-second and
// total counts are in Redis when Next returns, but timestamp, limit and delay follow after the
// reply, so those are polled for with WaitFor. Regulators made in one test share the clock, the
// server and the key prefix, so two of them behave as two instances of one fleet.
constexpr int64_t kWindow = 56789012;
// The first second of window kWindow under a 30 s cycle, since a window's number is its start time
// divided by the cycle. kStart + 4 is therefore second 4 of that window, counted in hash field
// "4".
constexpr int64_t kStart = kWindow * 30;

// Cuts line ends at the tail only; those between the lines of a longer reply, such as ZRANGE with
// scores, stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class RedisRegulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = support::ConnectRedis(io_, server_.Address());
    ASSERT_TRUE(redis_);
  }
  std::shared_ptr<RedisRegulator> Make(std::vector<Option> extra = {}) {
    std::vector<Option> o{WithCycleTime(30), WithInitializeLimitPerSeconds(100), WithMinLimitPerSeconds(1),
                          WithRedisKeyPrefix("t:"), WithClock([now = now_] { return now->load(); })};
    // Extras go last so that they override the defaults: a test passing a minimum limit of 50 gets
    // 50, not 1.
    o.insert(o.end(), extra.begin(), extra.end());
    return NewRedisRegulator(redis_, io_.Executor(), o);
  }
  int64_t Next(Regulator& r) { return io_.Run(r.Next()); }
  std::string Cli(std::vector<std::string> args) { return Trim(RedisCli(server_.Port(), args)); }
  // The prefix has to be the one Make configures, or the tests would look at keys the regulator
  // does not use.
  std::string W(int64_t window, int64_t cycle = 30) { return WindowKey("t:", cycle, window); }
  // Waits for the follow-up writes that run after the reply.
  static ::testing::AssertionResult WaitFor(const std::function<bool()>& cond) {
    return support::WaitUntil(cond, 5s, "the regulator's writes after the reply");
  }
  void At(int64_t t) { now_->store(t); }
  // The hash of window w as n completed heartbeats (what Next leaves behind).
  void Seed(int64_t window, int64_t n) {
    // No per-second fields and no expiry are written; the limit computation works from the totals
    // and the window numbers.
    Cli({"HSET", W(window), "all", std::to_string(n), "timestamp", std::to_string(window * 30), "limit",
         "100"});
  }

  support::RedisServer server_;
  support::IoRunner io_{2};
  std::shared_ptr<qredis::Redis> redis_;
  // Shared because each regulator's clock closure holds its own reference, and atomic because
  // coroutines may read it while the test moves it.
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(kStart);
};

TEST_F(RedisRegulatorTest, KeyNames) {
  // Instances meet only through these names, so they are pinned letter by letter. The cycle is
  // part of each, which keeps windows and limits of different cycles apart.
  EXPECT_EQ(WindowKey("", 30, 56789012), "RedisRegulator|30s|56789012");
  EXPECT_EQ(LimitOptionKey("p:", 30), "p:RedisRegulatorOption|30s|limit");
  EXPECT_EQ(LimitHistoryKey("p:", 30), "p:RedisRegulatorHistory|30s");
}

TEST_F(RedisRegulatorTest, HundredthGetsTheCycleAndHundredFirstADelayUnderEveryAlgorithm) {
  int64_t second = 0;
  for (const char* name : {"one", "fast1", "fast2"}) {
    SCOPED_TRACE(name);
    auto r = Make({WithRegulatorAlgorithm(AlgorithmByName(name))});
    // All three regulators count in the same window hash, so each gets a second of its own;
    // otherwise the second one would start at 101.
    At(kStart + ++second);
    for (int i = 1; i < 100; ++i) ASSERT_EQ(Next(*r), 30);
    EXPECT_EQ(Next(*r), 30);
    EXPECT_EQ(Next(*r), 31);
    EXPECT_EQ(Cli({"HGET", W(kWindow), std::to_string(second)}), "101");
  }
}

TEST_F(RedisRegulatorTest, FirstHeartbeatOfAWindowSetsExpiryTimestampAndLimitOnlyOnce) {
  auto r = Make();
  At(kStart + 4);
  EXPECT_EQ(Next(*r), 30);  // no option key yet: that is normal, not a failure
  // The expiry and timestamp are read below without a wait of their own, so they have to be in
  // place once limit is.
  ASSERT_TRUE(WaitFor([&] { return Cli({"HEXISTS", W(kWindow), "limit"}) == "1"; }));
  EXPECT_EQ(Cli({"HGET", W(kWindow), "timestamp"}), std::to_string(kStart));
  EXPECT_EQ(Cli({"HGET", W(kWindow), "limit"}), "100");
  EXPECT_EQ(Cli({"HGET", W(kWindow), "all"}), "1");
  EXPECT_EQ(Cli({"HGET", W(kWindow), "4"}), "1");
  EXPECT_EQ(Cli({"HEXISTS", W(kWindow), "delay"}), "0");
  // 630 s is 21 cycles of 30 s; the lower bound leaves room for slow test steps.
  int ttl = std::stoi(Cli({"TTL", W(kWindow)}));
  EXPECT_TRUE(ttl > 620 && ttl <= 630) << ttl;

  // Later heartbeats, a delayed one among them, leave the three alone.
  Cli({"HSET", W(kWindow), "timestamp", "5", "limit", "7"});
  // With the expiry removed, a TTL of -1 at the end proves that no later heartbeat set it again.
  Cli({"PERSIST", W(kWindow)});
  Cli({"SET", LimitOptionKey("t:", 30), "1"});
  // This is the 2nd heartbeat of the second: over the new limit of 1, but far under the old 100,
  // which would have given 30.
  EXPECT_EQ(Next(*r), 31);  // the shared limit is adopted before the step is taken
  EXPECT_EQ(r->GetLimitPerSecond(), 1);
  EXPECT_EQ(Next(*r), 31);
  // Once both delays are written, the follow-up work of these heartbeats has run, so the unchanged
  // fields below mean something.
  ASSERT_TRUE(WaitFor([&] { return Cli({"HGET", W(kWindow), "delay"}) == "2"; }));
  EXPECT_EQ(Cli({"HGET", W(kWindow), "timestamp"}), "5");
  EXPECT_EQ(Cli({"HGET", W(kWindow), "limit"}), "7");
  EXPECT_EQ(Cli({"TTL", W(kWindow)}), "-1");
}

TEST_F(RedisRegulatorTest, LimitFromTheOptionKeyIsAdopted) {
  auto r = Make();
  At(kStart + 9);
  // A value that is not a positive number is ignored and the current limit kept. These three
  // heartbeats still count towards the second.
  for (const char* bad : {"0", "-4", "abc"}) {
    Cli({"SET", LimitOptionKey("t:", 30), bad});
    EXPECT_EQ(Next(*r), 30);
    EXPECT_EQ(r->GetLimitPerSecond(), 100) << bad;
  }
  Cli({"SET", LimitOptionKey("t:", 30), "5"});
  EXPECT_EQ(Next(*r), 30);  // 4th of the second
  EXPECT_EQ(r->GetLimitPerSecond(), 5);
  // The 5th just meets the limit of 5; the 6th exceeds it.
  EXPECT_EQ(Next(*r), 30);
  EXPECT_EQ(Next(*r), 31);
}

TEST_F(RedisRegulatorTest, TwentyCompletedWindowsOfThreeThousandGive106AndReachOtherInstances) {
  auto a = Make({WithInitializeLimitPerSeconds(100)});
  auto b = Make();
  for (int64_t w = kWindow; w < kWindow + 20; ++w) Seed(w, 3000);
  Seed(kWindow + 20, 9000);  // the current window is not counted
  At((kWindow + 20) * 30 + 3);
  io_.Run(a->RunLimitOptimize());
  // 60000 over (19 × 30 + 1) seconds is 105.08.
  EXPECT_EQ(a->GetLimitPerSecond(), 106);
  ASSERT_TRUE(WaitFor([&] { return Cli({"GET", LimitOptionKey("t:", 30)}) == "106"; }));
  std::string history = LimitHistoryKey("t:", 30);
  // The member is the old and new limit joined by a comma, and its score is the time of the
  // computation.
  EXPECT_EQ(Cli({"ZRANGE", history, "0", "-1", "WITHSCORES"}),
            "100,106\n" + std::to_string((kWindow + 20) * 30 + 3));
  int ttl = std::stoi(Cli({"TTL", history}));
  // The history lasts 30 days from the write, while the limit itself, checked next, has no expiry.
  EXPECT_TRUE(ttl > 30 * 86400 - 10 && ttl <= 30 * 86400) << ttl;
  EXPECT_EQ(Cli({"TTL", LimitOptionKey("t:", 30)}), "-1");
  EXPECT_EQ(Cli({"EXISTS", "qlocker:redis_regulator_optimize"}), "0");  // released

  auto records = io_.Run(b->LimitHistory(std::nullopt, 10));
  ASSERT_TRUE(records) << records.error().Text();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0], (LimitOptimizeRecord{(kWindow + 20) * 30 + 3, 100, 106}));

  // The other instance learns the new limit at its next heartbeat.
  EXPECT_EQ(b->GetLimitPerSecond(), 100);
  // An instance keeps its own copy of the limit and reads the shared one only as part of a
  // heartbeat.
  Next(*b);
  EXPECT_EQ(b->GetLimitPerSecond(), 106);
}

TEST_F(RedisRegulatorTest, LimitHistoryNewestFirstAtMostNSkippingBadMembers) {
  auto r = Make();
  At(kStart + 1000);
  std::string history = LimitHistoryKey("t:", 30);
  // ZADD takes each score before its member. With the clock at kStart + 1000, the last entry lies
  // in the future.
  Cli({"ZADD", history, std::to_string(kStart + 10), "100,120", std::to_string(kStart + 20), "120,90",
       std::to_string(kStart + 30), "bad", std::to_string(kStart + 40), "1,2,3",
       std::to_string(kStart + 2000), "90,80"});
  auto two = io_.Run(r->LimitHistory(std::nullopt, 2));
  ASSERT_TRUE(two);
  // The future member is past now; the two malformed ones take places in the window of 2 but are skipped.
  EXPECT_TRUE(two->empty());
  auto all = io_.Run(r->LimitHistory(std::nullopt, 10));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (LimitOptimizeRecord{kStart + 20, 120, 90}));
  EXPECT_EQ((*all)[1], (LimitOptimizeRecord{kStart + 10, 100, 120}));
}

TEST_F(RedisRegulatorTest, TwoCompletedWindowsNeverChangeTheLimit) {
  // Had these two windows counted, 60000 over 31 seconds would have raised the limit to 1936. The
  // missing option key shows that nothing was published either.
  auto r = Make();
  Seed(kWindow, 30000);
  Seed(kWindow + 1, 30000);
  Seed(kWindow + 2, 30000);  // current
  At((kWindow + 2) * 30 + 1);
  io_.Run(r->RunLimitOptimize());
  EXPECT_EQ(r->GetLimitPerSecond(), 100);
  EXPECT_EQ(Cli({"EXISTS", LimitOptionKey("t:", 30)}), "0");
}

TEST_F(RedisRegulatorTest, ComputedLimitKeepsTheFloorAndWindowsPastTwentyAreDeleted) {
  // The 20 newest windows hold 600 heartbeats over 571 seconds, which rounds up to 2, so the floor
  // of 50 decides.
  auto r = Make({WithMinLimitPerSeconds(50)});
  for (int64_t w = kWindow; w < kWindow + 25; ++w) Seed(w, 30);
  // The clock stands at the start of the next window, so all 25 seeded ones are complete.
  At((kWindow + 25) * 30);
  io_.Run(r->RunLimitOptimize());
  EXPECT_EQ(r->GetLimitPerSecond(), 50);
  // The 20 newest are kept, the 5 oldest deleted.
  EXPECT_EQ(Cli({"EXISTS", W(kWindow + 5)}), "1");
  EXPECT_EQ(Cli({"EXISTS", W(kWindow + 4)}), "0");
  EXPECT_EQ(Cli({"EXISTS", W(kWindow)}), "0");
}

TEST_F(RedisRegulatorTest, NoComputationWhileAnotherInstanceHoldsTheLock) {
  auto r = Make();
  for (int64_t w = kWindow; w < kWindow + 5; ++w) Seed(w, 3000);
  At((kWindow + 5) * 30);
  // Plays another instance in the middle of its computation. The regulator has to give up without
  // touching a lock it does not own.
  Cli({"SET", "qlocker:redis_regulator_optimize", "other", "EX", "60"});
  io_.Run(r->RunLimitOptimize());
  EXPECT_EQ(r->GetLimitPerSecond(), 100);
  EXPECT_EQ(Cli({"GET", "qlocker:redis_regulator_optimize"}), "other");
  Cli({"DEL", "qlocker:redis_regulator_optimize"});
  io_.Run(r->RunLimitOptimize());
  EXPECT_EQ(r->GetLimitPerSecond(), 124);  // 15000 ÷ (4 × 30 + 1) = 123.97
}

TEST_F(RedisRegulatorTest, MetricsNewestFirstWithEverySecond) {
  auto r = Make();
  At(kStart + 2);
  for (int i = 0; i < 3; ++i) Next(*r);
  // The last second of the next window, to check the upper end of the per-second list.
  At(kStart + 30 + 29);
  Next(*r);
  ASSERT_TRUE(WaitFor([&] { return Cli({"HEXISTS", W(kWindow + 1), "timestamp"}) == "1"; }));
  // No heartbeat here went over the limit, so the delay count is written by hand.
  Cli({"HSET", W(kWindow), "delay", "2", "99", "5", "x", "y"});  // out-of-range and foreign fields
  Cli({"HSET", W(kWindow, 31), "all", "4"});                     // another cycle's window

  auto m = io_.Run(r->Metrics(std::nullopt));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->CycleTime, 30);
  EXPECT_EQ(m->LimitPerSecond, 100);
  ASSERT_EQ(m->CycleHistories.size(), 2u);
  const Metric& newest = m->CycleHistories[0];
  EXPECT_EQ(newest.Timestamp, kStart + 30);
  EXPECT_EQ(newest.Total, 1);
  // One entry for each second of the cycle, with zeros where no heartbeat came.
  ASSERT_EQ(newest.EverySeconds.size(), 30u);
  EXPECT_EQ(newest.EverySeconds[29], 1);
  const Metric& older = m->CycleHistories[1];
  EXPECT_EQ(older.Timestamp, kStart);
  EXPECT_EQ(older.Total, 3);
  EXPECT_EQ(older.Delays, 2);
  EXPECT_EQ(older.LimitPerSecond, 100);
  std::vector<int64_t> every(30, 0);
  every[2] = 3;
  EXPECT_EQ(older.EverySeconds, every);
}

// Many heartbeats at once from many coroutines: each is counted once, and exactly those past the
// limit are delayed.
int64_t Burst(support::IoRunner& io, std::vector<std::shared_ptr<RedisRegulator>> regs, int per_reg) {
  // Atomic because the coroutines may finish on different threads. They hold it by reference, so
  // this function must not return before all of them are done.
  std::atomic<int64_t> delayed{0};
  std::vector<std::future<void>> done;
  for (auto& r : regs) {
    for (int i = 0; i < per_reg; ++i) {
      auto one = [r, &delayed]() -> asio::awaitable<void> {
        if (co_await r->Next() > 30) delayed.fetch_add(1);
      };
      // The lambda is handed over uncalled so that co_spawn keeps it, and with it the captures,
      // alive until the coroutine ends. Passing one() instead would leave the coroutine pointing
      // into a lambda destroyed at the end of the loop pass.
      done.push_back(asio::co_spawn(io.Executor(), std::move(one), asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  return delayed.load();
}

TEST_F(RedisRegulatorTest, ConcurrentHeartbeatsAreCountedOnce) {
  auto r = Make();
  At(kStart + 11);
  // 400 heartbeats less the 100 allowed in the second; a lost or doubled count would shift this
  // number.
  EXPECT_EQ(Burst(io_, {r}, 400), 300);
  EXPECT_EQ(Cli({"HGET", W(kWindow), "all"}), "400");
  EXPECT_EQ(Cli({"HGET", W(kWindow), "11"}), "400");
  ASSERT_TRUE(WaitFor([&] { return Cli({"HGET", W(kWindow), "delay"}) == "300"; }));
}

TEST_F(RedisRegulatorTest, TwoInstancesShareOnePerSecondLimit) {
  auto a = Make();
  auto b = Make();
  At(kStart + 12);
  // 120 heartbeats in one second over two instances: only the fleet's first 100 pass undelayed.
  EXPECT_EQ(Burst(io_, {a, b}, 60), 20);
  ASSERT_TRUE(WaitFor([&] { return Cli({"HGET", W(kWindow), "delay"}) == "20"; }));
}

TEST_F(RedisRegulatorTest, RedisDownGivesTheBareCycle) {
  auto r = Make();
  // With a limit of 1, the second heartbeat would be delayed if the counts could be read, so a
  // plain 30 after the stop shows the fallback.
  Cli({"SET", LimitOptionKey("t:", 30), "1"});
  At(kStart + 1);
  EXPECT_EQ(Next(*r), 30);
  server_.Stop();
  EXPECT_EQ(Next(*r), 30);         // would be 31 with the counts
  io_.Run(r->RunLimitOptimize());  // fails quietly
  // The scan failure is printed and the windows found so far (none) are reported.
  auto m = io_.Run(r->Metrics(std::nullopt));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->CycleHistories.empty());
  // Unlike Metrics, this returns an error when Redis cannot be reached.
  EXPECT_FALSE(io_.Run(r->LimitHistory(std::nullopt, 5)));
}

TEST_F(RedisRegulatorTest, BackgroundComputationRunsEachPeriodAndStopsWhenTheHandleGoes) {
  // The period runs in real time even though the test clock stands still, so each run sees the
  // same five windows and arrives at 124 again.
  auto r = Make({WithOptimizeInterval(20ms)});
  for (int64_t w = kWindow; w < kWindow + 5; ++w) Seed(w, 3000);
  At((kWindow + 5) * 30);
  ASSERT_TRUE(WaitFor([&] { return r->GetLimitPerSecond() == 124; }));
  // A weak reference sees when the inner state is released. It can expire only after the
  // background task has let go of it too, which shows that the task does not keep the regulator
  // alive.
  std::weak_ptr<const void> inner = r->InnerRef();
  r.reset();
  EXPECT_TRUE(WaitFor([&] { return inner.expired(); }));
}

}  // namespace
}  // namespace tav::regulator
