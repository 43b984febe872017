// The slots mode of the Redis driver against a real redis-server: a script call per batch of
// heartbeats that decides exactly as the in-process table does, whether the heartbeats come one by
// one or in batches; seconds shared by two and four instances under concurrent heartbeats sent to
// any instance (no second over its room, kept seconds kept); the window statistics added up over the
// parts of a second; and Redis going away or hanging.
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
#include <set>
#include <string>
#include <vector>

#include "pkg/qredis/key_slot.h"
#include "pkg/qredis/redis.h"
#include "pkg/regulator/regulator_redis.h"
#include "pkg/regulator/slot_claim_redis.h"
#include "pkg/regulator/slot_table.h"
#include "support/io_runner.h"
#include "support/redis_client.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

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
  // Next on each regulator at once.
  std::vector<std::future<int64_t>> StartAtOnce(const std::vector<std::shared_ptr<RedisRegulator>>& regs) {
    std::vector<std::future<int64_t>> done;
    for (const auto& r : regs) {
      auto one = [r]() -> asio::awaitable<int64_t> { co_return co_await r->Next(); };
      done.push_back(asio::co_spawn(io_.Executor(), std::move(one), asio::use_future));
    }
    return done;
  }
  // The same, waiting for the delays (in the same order).
  std::vector<int64_t> NextAtOnce(const std::vector<std::shared_ptr<RedisRegulator>>& regs) {
    std::vector<int64_t> out;
    for (auto& f : StartAtOnce(regs)) out.push_back(f.get());
    return out;
  }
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

TEST_F(RedisSlotsTest, EachPartHasAHashTagInItsShareOfTheClusterSlots) {
  const int64_t width = qredis::kSlotCount / kRedisSlotParts;
  std::set<int64_t> slots;
  for (int p = 0; p < kRedisSlotParts; ++p) {
    SCOPED_TRACE(p);
    const std::string key = SlotsKey("p:", p);
    EXPECT_EQ(key, "p:{" + SlotPartTag(p) + "}");
    EXPECT_EQ(SlotPartTag(p).rfind("RedisRegulatorSlots:" + std::to_string(p) + ".", 0), 0u);
    const int64_t slot = qredis::KeySlot(key);
    EXPECT_GE(slot, p * width + width / 4);
    EXPECT_LT(slot, p * width + 3 * width / 4);
    const std::string w = SlotWindowKey(key, 30, 56789012);
    EXPECT_EQ(w, key + "|30s|56789012");
    EXPECT_EQ(qredis::KeySlot(w), slot);  // one script may use both
    EXPECT_EQ(SlotWindowOf(w), 56789012);
    slots.insert(slot);
  }
  EXPECT_EQ(slots.size(), static_cast<size_t>(kRedisSlotParts));
  EXPECT_EQ(SlotWindowPattern("p:", 30), "p:{RedisRegulatorSlots:*}|30s|*");
  EXPECT_EQ(SlotWindowOf("p:{RedisRegulatorSlots:1.2}|30s|x"), -1);
}

// One second's heartbeats: terminal and millisecond, in the order they arrive.
using Arrivals = std::vector<std::pair<size_t, int64_t>>;

// A fleet that comes back exactly when told, each terminal at its own millisecond of the second: a
// herd, then half of it leaves, then joins again, in one second or spread over a cycle from two
// seconds into a window (new arrivals that keep up, which the slots read as a spread fleet).
// take(a second's arrivals) gives their delays, in order.
std::vector<int64_t> RunFleet(const std::function<std::vector<int64_t>(const Arrivals&)>& take, int64_t start,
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
    Arrivals arrivals;
    for (size_t i : now) arrivals.emplace_back(i, s * 1000 + static_cast<int64_t>(i * 37 % 1000));
    std::vector<int64_t> got = take(arrivals);
    for (size_t j = 0; j < now.size(); ++j) {
      delays.push_back(got[j]);
      due[now[j]] = s + got[j];
    }
  }
  return delays;
}

TEST_F(RedisSlotsTest, ScriptDecidesAsTheInProcessTableOneByOneAndInBatches) {
  constexpr int64_t kCycle = 5;
  for (bool spread_rejoin : {false, true}) {
    SCOPED_TRACE(spread_rejoin ? "rejoining spread over a cycle" : "rejoining in one second");
    SlotTable table(kMaxSlotCycle, kRedisSlotParts);
    auto expected = RunFleet(
        [&](const Arrivals& a) {
          std::vector<int64_t> out;
          for (auto [terminal, ms] : a) out.push_back(table.Take(ms, kCycle).delay);
          return out;
        },
        kStart, kCycle, spread_rejoin);

    // Heartbeat by heartbeat, through two instances.
    Cli({"FLUSHALL"});
    std::shared_ptr<RedisRegulator> regs[2] = {Make(kCycle), Make(kCycle)};
    auto got = RunFleet(
        [&](const Arrivals& a) {
          std::vector<int64_t> out;
          for (auto [terminal, ms] : a) {
            AtMs(ms);
            out.push_back(Next(*regs[terminal % 2]));
          }
          return out;
        },
        kStart, kCycle, spread_rejoin);
    EXPECT_EQ(got, expected);
    ASSERT_FALSE(got.empty());
    // From the second cycle on the fleet keeps its seconds: most delays are the bare cycle.
    EXPECT_GT(std::count(got.begin(), got.end(), kCycle), static_cast<long>(got.size() / 2));
    // The share follows the fleet back to 200 (each part as of its last batch, some of them with
    // part of their second's heartbeats still to claim).
    EXPECT_GE(regs[1]->GetLimitPerSecond(), SlotRoom(180, kCycle));
    EXPECT_LE(regs[1]->GetLimitPerSecond(), SlotRoom(200, kCycle));
    if (spread_rejoin) {
      // The rejoining half kept up for longer than the span: the script counted it as new and read
      // its rate.
      bool read = false;
      for (int p = 0; p < kRedisSlotParts; ++p)
        read = read || !Cli({"HGET", SlotsKey("t:", p), "rv"}).empty();
      EXPECT_TRUE(read);
    }

    // Each part's heartbeats of a second in batches of random sizes: the script's decisions within a
    // batch are the same as one by one.
    Cli({"FLUSHALL"});
    std::mt19937 rng(11);
    auto batched = RunFleet(
        [&](const Arrivals& a) {
          std::vector<int64_t> out(a.size());
          std::vector<size_t> mine[kRedisSlotParts];
          for (size_t j = 0; j < a.size(); ++j)
            mine[SlotTable::PhaseOf(a[j].second, kRedisSlotParts)].push_back(j);
          for (int p = 0; p < kRedisSlotParts; ++p) {
            for (size_t from = 0; from < mine[p].size();) {
              const size_t to = std::min(mine[p].size(), from + 1 + rng() % 12);
              std::vector<SlotAsk> asks;
              for (size_t k = from; k < to; ++k) asks.push_back(SlotAsk{a[mine[p][k]].second, 0});
              auto claimed = io_.Run(
                  ClaimSlots(*redis_, SlotsKey("t:", p), kCycle, asks, 1, kKeepHistoryCount, std::nullopt));
              EXPECT_TRUE(claimed) << claimed.error().Text();
              for (size_t k = from; k < to; ++k) out[mine[p][k]] = claimed ? claimed->delays[k - from] : -1;
              from = to;
            }
          }
          return out;
        },
        kStart, kCycle, spread_rejoin);
    EXPECT_EQ(batched, expected);
  }
}

TEST_F(RedisSlotsTest, ConcurrentHerdOverTwoInstancesGetsOneSecondEach) {
  auto a = Make();
  auto b = Make();
  std::vector<std::shared_ptr<RedisRegulator>> regs;
  for (int i = 0; i < 600; ++i) regs.push_back(i % 2 ? a : b);
  At(kStart + 11);  // the first part of the second
  std::map<int64_t, int> per_second;
  int delayed = 0;
  for (int64_t d : NextAtOnce(regs)) {
    ASSERT_GE(d, 1);
    ASSERT_LT(d, 60);
    ++per_second[kStart + 11 + d];
    if (d != 30) ++delayed;
  }
  // 600 over the 30 seconds of the next window: 20 in each, counted the same in Redis.
  ASSERT_EQ(per_second.size(), 30u);
  EXPECT_EQ(per_second.begin()->first, kStart + 30);
  const std::string slots = SlotsKey("t:", 0);
  for (auto [s, n] : per_second) {
    EXPECT_EQ(n, 20) << s;
    EXPECT_EQ(Num({"HGET", slots, std::to_string(s)}), 20) << s;
  }
  EXPECT_EQ(Num({"HGET", slots, "f"}), 600);
  EXPECT_EQ(Num({"HGET", slots, "a" + std::to_string(kStart + 11)}), 600);
  // Far fewer script calls than heartbeats.
  EXPECT_LT(a->Inner().slotQueues[0]->Batches() + b->Inner().slotQueues[0]->Batches(), 600);

  const std::string w = SlotWindowKey(slots, 30, kWindow);
  EXPECT_EQ(Num({"HGET", w, "all"}), 600);
  EXPECT_EQ(Num({"HGET", w, "11"}), 600);
  EXPECT_EQ(Num({"HGET", w, "delay"}), delayed);
  EXPECT_EQ(Num({"HGET", w, "limit"}), 1);  // the share before the window's first heartbeat
  EXPECT_EQ(Num({"HGET", w, "timestamp"}), kStart);
  int64_t ttl = Num({"TTL", w});
  EXPECT_TRUE(ttl > 620 && ttl <= 630) << ttl;
  ttl = Num({"TTL", slots});
  EXPECT_TRUE(ttl > 90 && ttl <= 100) << ttl;
  // None of the step mode's keys, and no other part's.
  EXPECT_EQ(Cli({"KEYS", "t:RedisRegulator*"}), "");
  EXPECT_EQ(Cli({"EXISTS", SlotsKey("t:", 1)}), "0");
}

// Terminals at fixed milliseconds of the second, each heartbeat sent to an instance drawn at random,
// all the heartbeats due in one part of a second at once: a herd, then half the fleet leaves (window
// 4), then joins again in one second (window 8). Over two and four instances: no second of any part
// holds more than its room, ceil(terminals of the part ÷ cycle), from the first window of claims on,
// and from the second window on every terminal keeps its second; but for the windows in which the
// fleet changes and, after it shrank, the next two, in which the seconds left uneven are evened out
// (the first second of the next window still counts the claims of those that left in the second
// before, which a late terminal could yet meet).
TEST_F(RedisSlotsTest, GuaranteesHoldOverTwoAndFourInstances) {
  constexpr int64_t kCycle = 10;
  constexpr size_t kFleet = 1200;
  for (size_t instances : {2u, 4u}) {
    SCOPED_TRACE(testing::Message() << instances << " instances");
    Cli({"FLUSHALL"});
    std::vector<std::shared_ptr<RedisRegulator>> regs;
    for (size_t i = 0; i < instances; ++i) regs.push_back(Make(kCycle));
    auto part_of = [](size_t terminal) {
      return static_cast<int>(terminal * 7919 % 1000 * kRedisSlotParts / 1000);
    };
    std::vector<int64_t> due(kFleet, kStart + 3);
    std::mt19937 rng(static_cast<unsigned>(instances));
    for (int64_t w = 0; w < 12; ++w) {
      if (w == 4) due.resize(kFleet / 2);
      if (w == 8) due.resize(kFleet, kStart + 8 * kCycle + 3);
      int64_t fleet[kRedisSlotParts] = {};
      for (size_t i = 0; i < due.size(); ++i) ++fleet[part_of(i)];
      int64_t kept = 0, heartbeats = 0;
      for (int64_t s = kStart + w * kCycle; s < kStart + (w + 1) * kCycle; ++s) {
        for (int p = 0; p < kRedisSlotParts; ++p) {
          std::vector<size_t> now;
          std::vector<std::shared_ptr<RedisRegulator>> to;
          for (size_t i = 0; i < due.size(); ++i) {
            if (due[i] == s && part_of(i) == p) {
              now.push_back(i);
              to.push_back(regs[rng() % instances]);
            }
          }
          AtMs(s * 1000 + p * 1000 / kRedisSlotParts + 1);
          std::vector<int64_t> delays = NextAtOnce(to);
          for (size_t j = 0; j < now.size(); ++j) {
            ASSERT_GE(delays[j], 1);
            ASSERT_LT(delays[j], 2 * kCycle);
            due[now[j]] = s + delays[j];
            kept += delays[j] == kCycle ? 1 : 0;
          }
          heartbeats += static_cast<int64_t>(now.size());
          if (w >= 1 && (w < 4 || w > 6) && w != 8) {
            EXPECT_LE(static_cast<int64_t>(now.size()), SlotRoom(fleet[p], kCycle))
                << "window " << w << ", second " << s - kStart << ", part " << p;
          }
        }
      }
      if (w >= 2 && w != 5 && w != 6 && w != 8) {
        EXPECT_EQ(kept, heartbeats) << "window " << w;
      }
    }
  }
}

TEST_F(RedisSlotsTest, MetricsAddUpThePartsOfEachWindowAndNoLimitIsComputed) {
  auto r = Make(10);
  int64_t delayed = 0;
  std::set<int> parts;
  for (int64_t i = 0; i < 25; ++i) {
    AtMs((kStart + 3) * 1000 + i * 40);  // over every part of the second
    parts.insert(SlotTable::PhaseOf(i * 40, kRedisSlotParts));
    delayed += Next(*r) != 10 ? 1 : 0;
  }
  ASSERT_EQ(parts.size(), static_cast<size_t>(kRedisSlotParts));
  EXPECT_EQ(delayed, 25 - kRedisSlotParts);  // each part's first keeps its own second
  EXPECT_EQ(r->GetLimitPerSecond(), 3);      // 25 claims over the next 10 seconds
  At(kStart + 10 + 4);
  Next(*r);

  auto m = io_.Run(r->Metrics(std::nullopt));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->LimitPerSecond, r->GetLimitPerSecond());
  ASSERT_EQ(m->CycleHistories.size(), 2u);
  EXPECT_EQ(m->CycleHistories[0].Timestamp, kStart + 10);
  EXPECT_EQ(m->CycleHistories[0].Total, 1);
  EXPECT_EQ(m->CycleHistories[1].Timestamp, kStart);
  EXPECT_EQ(m->CycleHistories[1].Total, 25);
  EXPECT_EQ(m->CycleHistories[1].EverySeconds[3], 25);
  EXPECT_EQ(m->CycleHistories[1].Delays, delayed);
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
  // Long after every claimed second: the table starts afresh, a newcomer gets the bare cycle.
  At(kStart + 100);
  EXPECT_EQ(Next(*r), 10);
  EXPECT_EQ(r->GetLimitPerSecond(), 1);
  EXPECT_EQ(Num({"HGET", SlotsKey("t:", 0), "f"}), 1);
}

TEST_F(RedisSlotsTest, RedisDownOrHungGivesTheBareCycle) {
  auto r = Make(10);
  At(kStart);
  Next(*r);
  EXPECT_EQ(Next(*r), 11);
  std::vector<std::shared_ptr<RedisRegulator>> crowd(40, r);
  // Hung: the heartbeats out wait for their deadline, those queued behind them for theirs.
  server_.Pause();
  auto hung = StartAtOnce(crowd);
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        return std::all_of(hung.begin(), hung.end(),
                           [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
      },
      10s, "every heartbeat answered while Redis hangs"));
  for (auto& f : hung) EXPECT_EQ(f.get(), 10);
  server_.Resume();
  server_.Stop();
  EXPECT_EQ(Next(*r), 10);
  for (int64_t d : NextAtOnce(crowd)) EXPECT_EQ(d, 10);
}

}  // namespace
}  // namespace tav::regulator
