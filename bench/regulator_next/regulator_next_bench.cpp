// Next of the in-process driver (one and several threads on one second's counters) and of the Redis
// driver (one pipelined round trip to a loopback redis-server; one caller, and many coroutines at
// once sharing the client's connections), in the step mode and in the slots mode. The slots mode
// under two loads: a herd (every call a new terminal in one second, so each searches the whole
// next window for the second with the fewest claims) and a fleet of 3000 terminals on a 30 s cycle
// that come back when told (nearly every call keeps its second; the loop that orders the terminals
// by their next time is included). The single-caller Redis runs also give the server's own time per
// Next ("server_us", from INFO commandstats).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "pkg/qredis/redis.h"
#include "pkg/regulator/regulator_memory.h"
#include "pkg/regulator/regulator_redis.h"
#include "support/io_runner.h"
#include "support/redis_server.h"

namespace {

using namespace tav;
using namespace std::chrono_literals;
namespace asio = boost::asio;

support::IoRunner& Io() {
  static support::IoRunner io(2);
  return io;
}

std::shared_ptr<regulator::MemoryRegulator> MemoryDriver() {
  // A limit no second reaches: the delay path costs the same plus one increment.
  static auto r = regulator::NewMemoryRegulator(
      Io().Executor(), {regulator::WithCycleTime(30), regulator::WithInitializeLimitPerSeconds(1000000000)});
  return r;
}

std::shared_ptr<regulator::MemoryRegulator> SlotsDriver(regulator::MilliClock clock) {
  return regulator::NewMemoryRegulator(
      Io().Executor(),
      {regulator::WithCycleTime(30), regulator::WithInitializeLimitPerSeconds(100),
       regulator::WithRegulateMode(regulator::Mode::kSlots), regulator::WithMilliClock(std::move(clock))});
}

// 3000 terminals on a 30 s cycle, each at its own millisecond; the clock is the due time of the
// terminal whose turn it is, and the terminal is due again after the delay it was given.
class Fleet {
 public:
  Fleet() {
    for (int64_t i = 0; i < 3000; ++i) due_.push({kStartMs + i * 10, i});
  }
  // The next terminal's turn: sets the clock, then after ask() gives the delay, schedules it again.
  template <class Ask>
  int64_t Turn(Ask&& ask) {
    auto [at, id] = due_.top();
    due_.pop();
    now_->store(at);
    int64_t delay = ask();
    due_.push({at + delay * 1000, id});
    return delay;
  }
  std::shared_ptr<std::atomic<int64_t>> Now() const { return now_; }

 private:
  static constexpr int64_t kStartMs = int64_t{1700000010} * 1000;
  using Due = std::pair<int64_t, int64_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(kStartMs);
};

struct RedisFixture {
  support::RedisServer server;
  std::shared_ptr<qredis::Redis> client;
  std::shared_ptr<regulator::RedisRegulator> reg;
  std::shared_ptr<regulator::RedisRegulator> herd;  // slots mode, every call in one second
  Fleet fleet;
  std::shared_ptr<regulator::RedisRegulator> settled;  // slots mode, clock of the fleet
  RedisFixture() {
    qredis::Config conf;
    conf.Host = server.Address();
    conf.PoolSize = 2;
    client = *Io().Run(qredis::NewRedis(conf, Io().Executor()));
    reg = regulator::NewRedisRegulator(
        client, Io().Executor(),
        {regulator::WithCycleTime(30), regulator::WithInitializeLimitPerSeconds(100)});
    herd =
        regulator::NewRedisRegulator(client, Io().Executor(),
                                     {regulator::WithCycleTime(30), regulator::WithRedisKeyPrefix("herd:"),
                                      regulator::WithRegulateMode(regulator::Mode::kSlots),
                                      regulator::WithMilliClock([] { return int64_t{1700000010} * 1000; })});
    settled = regulator::NewRedisRegulator(
        client, Io().Executor(),
        {regulator::WithCycleTime(30), regulator::WithRedisKeyPrefix("fleet:"),
         regulator::WithRegulateMode(regulator::Mode::kSlots),
         regulator::WithMilliClock([now = fleet.Now()] { return now->load(); })});
  }
};

RedisFixture& Redis() {
  static RedisFixture f;
  return f;
}

// Microseconds the server spent in the given commands so far (INFO commandstats).
double ServerMicros(const std::vector<std::string>& commands) {
  auto info = Io().Run(Redis().client->Do(std::vector<std::string>{"INFO", "commandstats"}));
  if (!info) return 0;
  double total = 0;
  for (const std::string& c : commands) {
    auto at = info->Str().find("cmdstat_" + c + ":");
    if (at == std::string::npos) continue;
    auto usec = info->Str().find("usec=", at);
    if (usec != std::string::npos) total += std::stod(info->Str().substr(usec + 5));
  }
  return total;
}

// Reports the server's time per Next in the given commands as the counter "server_us".
class ServerTime {
 public:
  ServerTime(benchmark::State& state, std::vector<std::string> commands)
      : state_(state), commands_(std::move(commands)), before_(ServerMicros(commands_)) {}
  ~ServerTime() {
    double spent = ServerMicros(commands_) - before_;
    if (state_.iterations() > 0)
      state_.counters["server_us"] = spent / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::vector<std::string> commands_;
  double before_;
};

void BM_MemoryNext(benchmark::State& state) {
  auto r = MemoryDriver();
  for (auto _ : state) benchmark::DoNotOptimize(r->NextNow());
}
BENCHMARK(BM_MemoryNext)->Threads(1)->Threads(2)->Threads(4);

void BM_MemoryNextSlotsHerd(benchmark::State& state) {
  // Every call in the same second: each one a new terminal.
  static auto r = SlotsDriver([] { return int64_t{1700000010} * 1000; });
  for (auto _ : state) benchmark::DoNotOptimize(r->NextNow());
}
BENCHMARK(BM_MemoryNextSlotsHerd)->Threads(1)->Threads(2)->Threads(4);

void BM_MemoryNextSlotsFleet(benchmark::State& state) {
  Fleet fleet;
  auto r = SlotsDriver([now = fleet.Now()] { return now->load(); });
  for (int i = 0; i < 3 * 3000; ++i) fleet.Turn([&] { return r->NextNow(); });  // spread, then settled
  int64_t kept = 0;
  for (auto _ : state) kept += fleet.Turn([&] { return r->NextNow(); }) == 30 ? 1 : 0;
  state.counters["kept"] =
      benchmark::Counter(static_cast<double>(kept) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MemoryNextSlotsFleet);

void BM_RedisNext(benchmark::State& state) {
  auto& f = Redis();
  ServerTime server(state, {"hincrby", "get", "expire", "hsetnx"});
  for (auto _ : state) benchmark::DoNotOptimize(Io().Run(f.reg->Next()));
}
BENCHMARK(BM_RedisNext)->UseRealTime();

// A batch of concurrent Next calls per iteration; items per second is heartbeats per second.
void BM_RedisNextConcurrent(benchmark::State& state) {
  auto& f = Redis();
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    std::vector<std::future<int64_t>> done;
    done.reserve(static_cast<size_t>(batch));
    for (int64_t i = 0; i < batch; ++i) {
      auto one = [reg = f.reg]() -> asio::awaitable<int64_t> { co_return co_await reg->Next(); };
      done.push_back(asio::co_spawn(Io().Executor(), std::move(one), asio::use_future));
    }
    for (auto& d : done) benchmark::DoNotOptimize(d.get());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RedisNextConcurrent)->Arg(64)->Arg(512)->UseRealTime();

void BM_RedisNextSlotsHerd(benchmark::State& state) {
  auto& f = Redis();
  ServerTime server(state, {"evalsha", "eval"});
  for (auto _ : state) benchmark::DoNotOptimize(Io().Run(f.herd->Next()));
}
BENCHMARK(BM_RedisNextSlotsHerd)->UseRealTime();

void BM_RedisNextSlotsFleet(benchmark::State& state) {
  auto& f = Redis();
  static bool warm = false;
  if (!warm) {
    for (int i = 0; i < 3 * 3000; ++i) f.fleet.Turn([&] { return Io().Run(f.settled->Next()); });
    warm = true;
  }
  int64_t kept = 0;
  ServerTime server(state, {"evalsha", "eval"});
  for (auto _ : state) kept += f.fleet.Turn([&] { return Io().Run(f.settled->Next()); }) == 30 ? 1 : 0;
  state.counters["kept"] =
      benchmark::Counter(static_cast<double>(kept) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RedisNextSlotsFleet)->UseRealTime();

// As BM_RedisNextConcurrent, in the slots mode's herd.
void BM_RedisNextSlotsHerdConcurrent(benchmark::State& state) {
  auto& f = Redis();
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    std::vector<std::future<int64_t>> done;
    done.reserve(static_cast<size_t>(batch));
    for (int64_t i = 0; i < batch; ++i) {
      auto one = [reg = f.herd]() -> asio::awaitable<int64_t> { co_return co_await reg->Next(); };
      done.push_back(asio::co_spawn(Io().Executor(), std::move(one), asio::use_future));
    }
    for (auto& d : done) benchmark::DoNotOptimize(d.get());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RedisNextSlotsHerdConcurrent)->Arg(64)->Arg(512)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
