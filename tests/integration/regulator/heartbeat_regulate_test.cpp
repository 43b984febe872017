// The regulator's construction from the configuration block and its companion task against a real
// redis-server: the cycle key created when missing, adopted when valid, followed while running.
#include "svc/heartbeat_regulate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "pkg/regulator/regulator_memory.h"
#include "pkg/regulator/regulator_redis.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/redis_client.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::svc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Each test edits conf_, builds a regulator from it through Make and, where the companion task
// matters, starts that task and watches it from outside. The task hands back nothing but its
// completion, so its effects are read through redis-cli, the regulator's getters and counts of
// captured log lines. Tests that start it wait for an effect first, then end it by a stop signal
// or by closing the regulator, and wait on the future. Settings have to be in conf_ before Make or
// Start is called.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class HeartbeatRegulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = support::ConnectRedis(io_, server_.Address());
    // A fatal failure here makes gtest skip the test body, so no test runs with a null redis_.
    ASSERT_TRUE(redis_);
    pool_ = pool::WorkerPool::New(io_.Executor(), 100);
    // Fields not set here keep their defaults, and several tests rely on those: a cycle of 30 s
    // and a limit of 100.
    conf_.Enable = true;
    conf_.Driver = "memory";
    conf_.StartDelay = 1ms;
  }
  // For configurations expected to be accepted; a test of a refused one calls
  // NewHeartbeatRegulator itself to look at the error.
  std::shared_ptr<regulator::Regulator> Make() {
    auto r = NewHeartbeatRegulator(conf_, redis_, pool_, io_.Executor());
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }
  // Starts the companion task; the future is ready when it has returned.
  std::future<void> Start(std::shared_ptr<regulator::Regulator> reg) {
    return asio::co_spawn(io_.Executor(), RunHeartbeatRegulate(reg, redis_, conf_, stop_), asio::use_future);
  }
  // redis-cli ends its reply with a newline; it is cut so that tests compare bare values.
  std::string Cli(std::vector<std::string> args) { return Trim(support::RedisCli(server_.Port(), args)); }
  // The regulator's reports (each begins with this line) written so far.
  int Reports() const { return log_.Lines("now regulator cycle "); }

  // Members are destroyed in reverse order, so the order matters: stop_, pool_ and redis_ are made
  // with io_ and go before it, and the server and the log capture outlast them all.
  support::LogCapture log_;
  support::RedisServer server_;
  support::IoRunner io_{2};
  std::shared_ptr<qredis::Redis> redis_;
  std::shared_ptr<pool::WorkerPool> pool_;
  config::AutomaticRegulateHeartbeat conf_;
  std::shared_ptr<regulator::StopSignal> stop_ = std::make_shared<regulator::StopSignal>(io_.Executor());
};

TEST_F(HeartbeatRegulateTest, DriverChoice) {
  conf_.Driver = "memory";
  EXPECT_TRUE(std::dynamic_pointer_cast<regulator::MemoryRegulator>(Make()));
  conf_.Driver = "redis";
  auto redis = Make();
  EXPECT_TRUE(std::dynamic_pointer_cast<regulator::RedisRegulator>(redis));
  EXPECT_EQ(redis->GetCycleTime(), 30);
  EXPECT_EQ(redis->GetLimitPerSecond(), 100);
  // Driver names are matched with case, and the error repeats the name as it was written.
  conf_.Driver = "Memory";
  auto bad = NewHeartbeatRegulator(conf_, redis_, pool_, io_.Executor());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown regulate driver: Memory");
}

TEST_F(HeartbeatRegulateTest, UnknownDriverStopsStartUp) {
  conf_.Driver = "disk";
  // The call runs in a child process, so its exit does not end the test run. Both the exit code
  // and the message on stderr have to match.
  EXPECT_EXIT(mustHeartbeatRegulate(conf_, redis_, pool_, io_.Executor()), testing::ExitedWithCode(1),
              "unknown regulate driver: disk");
}

TEST_F(HeartbeatRegulateTest, ConfiguredSettingsReachTheRegulator) {
  conf_.RegulateAlgorithm = "fast1";
  conf_.DefaultLimit = 200;
  conf_.DefaultCycle = 45;
  conf_.MinimumLimitPerSecond = 7;
  conf_.OptimizeInterval = 7s;
  auto r = std::dynamic_pointer_cast<regulator::MemoryRegulator>(Make());
  ASSERT_TRUE(r);
  // The algorithm is recognised by a result it gives, not by its name.
  EXPECT_EQ(r->Inner().algorithm(250, 100, 30), 2);
  EXPECT_EQ(r->Inner().minLimitPerSeconds, 7);
  EXPECT_EQ(r->Inner().optimizeInterval, 7s);
  EXPECT_EQ(r->GetLimitPerSecond(), 200);
  EXPECT_EQ(r->GetCycleTime(), 45);
  conf_.Driver = "redis";
  conf_.RedisKeyPrefix = "p:";
  auto redis = std::dynamic_pointer_cast<regulator::RedisRegulator>(Make());
  ASSERT_TRUE(redis);
  EXPECT_EQ(redis->Inner().prefix, "p:");
  EXPECT_EQ(redis->Inner().pool, pool_);
  // RegulateMode was left alone, so this is the default mode.
  EXPECT_EQ(redis->Inner().mode, regulator::Mode::kStep);
}

TEST_F(HeartbeatRegulateTest, SlotsModeReachesBothDrivers) {
  // Only the driver changes between the two halves; the mode has to survive the switch.
  conf_.RegulateMode = "slots";
  auto memory = std::dynamic_pointer_cast<regulator::MemoryRegulator>(Make());
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->Inner().mode, regulator::Mode::kSlots);
  conf_.Driver = "redis";
  auto redis = std::dynamic_pointer_cast<regulator::RedisRegulator>(Make());
  ASSERT_TRUE(redis);
  EXPECT_EQ(redis->Inner().mode, regulator::Mode::kSlots);
}

// A reading has three outcomes: absent, a positive value, or present but unusable, which is value
// 0 with absent false. The task creates the key only for the first, so mixing up the last two
// would overwrite what somebody stored.
TEST_F(HeartbeatRegulateTest, CycleKeyReadings) {
  EXPECT_TRUE(io_.Run(getRegulateCycleFromRedis(*redis_, "cycle")).absent);
  struct Case {
    const char* stored;
    // The whole text has to be a number: 12x gives 0, not 12. Negative values also become 0.
    int64_t value;
  } cases[] = {{"45", 45}, {"0", 0}, {"-3", 0}, {"abc", 0}, {"12x", 0}, {"1", 1}};
  for (const auto& c : cases) {
    Cli({"SET", "cycle", c.stored});
    RegulateCycle got = io_.Run(getRegulateCycleFromRedis(*redis_, "cycle"));
    EXPECT_FALSE(got.absent) << c.stored;
    EXPECT_EQ(got.value, c.value) << c.stored;
  }
  // GET on a hash is answered with a type error, which stands in for any failed read.
  Cli({"HSET", "hash", "a", "1"});
  RegulateCycle wrong = io_.Run(getRegulateCycleFromRedis(*redis_, "hash"));
  EXPECT_FALSE(wrong.absent);  // an error other than a missing key is no value, not absent
  EXPECT_EQ(wrong.value, 0);
  RegulateCycle none = io_.Run(getRegulateCycleFromRedis(*redis_, ""));
  EXPECT_FALSE(none.absent);
  EXPECT_EQ(none.value, 0);
}

TEST_F(HeartbeatRegulateTest, PollPeriodIsTheCycleBetweenOneAndSixtySeconds) {
  // The lower bound keeps a cycle of 0 from polling without a pause; the upper one keeps a long
  // cycle from hiding a changed key for more than a minute.
  const std::pair<int64_t, int64_t> cases[] = {{0, 1},   {1, 1},   {2, 2},    {30, 30},
                                               {60, 60}, {61, 60}, {9999, 60}};
  for (auto [cycle, want] : cases)
    EXPECT_EQ(RegulateCyclePollPeriod(cycle), std::chrono::seconds(want)) << cycle;
}

TEST_F(HeartbeatRegulateTest, MissingCycleKeyIsCreatedWithTheDefault) {
  conf_.RedisCycleKeyName = "ClientHeartbeatCycleTimeSeconds";
  auto reg = Make();
  auto done = Start(reg);
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        return Cli({"GET", "ClientHeartbeatCycleTimeSeconds"}) == "30";
      },
      5s, "the cycle key created"));
  // TTL answers -1 for a key that exists without an expiry, so the created cycle stays until
  // someone changes it.
  EXPECT_EQ(Cli({"TTL", "ClientHeartbeatCycleTimeSeconds"}), "-1");
  EXPECT_EQ(reg->GetCycleTime(), 30);
  stop_->Stop();
  // The wait is bounded so that a task that ignores the signal fails the test instead of hanging
  // it.
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(HeartbeatRegulateTest, InvalidCycleValuesChangeNothing) {
  // A report comes only after the task has read the key at its start.
  conf_.MetricReportInterval = 10ms;
  for (const char* stored : {"0", "abc"}) {
    Cli({"SET", conf_.RedisCycleKeyName, stored});
    auto reg = Make();
    // Each pass needs its own signal: stop_ would already be stopped when the second task starts.
    auto stop = std::make_shared<regulator::StopSignal>(io_.Executor());
    // The log capture spans both passes, so only reports beyond this count belong to the new task.
    const int reports = Reports();
    auto done =
        asio::co_spawn(io_.Executor(), RunHeartbeatRegulate(reg, redis_, conf_, stop), asio::use_future);
    EXPECT_TRUE(support::WaitUntil([&] { return Reports() > reports; }, 5s, "a report after the first read"));
    stop->Stop();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reg->GetCycleTime(), 30) << stored;
    EXPECT_EQ(Cli({"GET", conf_.RedisCycleKeyName}), stored);  // not overwritten
  }
}

TEST_F(HeartbeatRegulateTest, CycleFromRedisAdoptedAtStartAndFollowedWhileRunning) {
  Cli({"SET", conf_.RedisCycleKeyName, "1"});  // a 1 s cycle polls every second
  auto reg = Make();
  auto done = Start(reg);
  ASSERT_TRUE(support::WaitUntil([&] { return reg->GetCycleTime() == 1; }, 5s, "the cycle of 1 s adopted"));
  // Noticed at the next poll, about 1 s later. Under the default cycle of 30 s the poll would come
  // too late for the 5 s wait.
  Cli({"SET", conf_.RedisCycleKeyName, "2"});
  ASSERT_TRUE(support::WaitUntil([&] { return reg->GetCycleTime() == 2; }, 5s, "the cycle of 2 s followed"));
  // Closing the regulator ends the task too.
  reg->Close();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(HeartbeatRegulateTest, ReportingTaskReportsEachIntervalAndStopsOnSignal) {
  conf_.MetricReportInterval = 10ms;
  auto reg = Make();
  // One heartbeat opens one window, hence the "1 history" expected below.
  io_.Run(reg->Next());
  auto done = Start(reg);
  // Reports follow each other, each with the window the heartbeat above was counted in.
  EXPECT_TRUE(support::WaitUntil([&] { return Reports() >= 3; }, 5s, "three reports"));
  EXPECT_GE(log_.Lines("now regulator cycle 30 seconds limit 100 has 1 history"), 1) << log_.Text();
  stop_->Stop();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(RegulatorMetricsLinesTest, SummaryThenAtMostTenWindows) {
  regulator::Metrics m;
  m.CycleTime = 3;
  m.LimitPerSecond = 100;
  // Two windows more than are printed: the summary still counts 12, while the list stops at 10,
  // giving 11 lines.
  for (int i = 0; i < 12; ++i) {
    m.CycleHistories.push_back(regulator::Metric{1700000000 + 3 * i, 7, 2, {1, 0, 6}, 100});
  }
  auto lines = RegulatorMetricsLines(m);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "now regulator cycle 3 seconds limit 100 has 12 history");
  EXPECT_TRUE(lines[1].starts_with("regulator history: start_at ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" total 7 delays 2 limit 100 per seconds every second request [1 0 6]"))
      << lines[1];
}

}  // namespace
}  // namespace tav::svc
