// Next of the in-process driver (one and several threads on one second's counters) and of the Redis
// driver (one pipelined round trip to a loopback redis-server; one caller, and many coroutines at
// once sharing the client's connections).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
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

struct RedisFixture {
  support::RedisServer server;
  std::shared_ptr<qredis::Redis> client;
  std::shared_ptr<regulator::RedisRegulator> reg;
  RedisFixture() {
    qredis::Config conf;
    conf.Host = server.Address();
    conf.PoolSize = 2;
    client = *Io().Run(qredis::NewRedis(conf, Io().Executor()));
    reg = regulator::NewRedisRegulator(
        client, Io().Executor(),
        {regulator::WithCycleTime(30), regulator::WithInitializeLimitPerSeconds(100)});
  }
};

RedisFixture& Redis() {
  static RedisFixture f;
  return f;
}

void BM_MemoryNext(benchmark::State& state) {
  auto r = MemoryDriver();
  for (auto _ : state) benchmark::DoNotOptimize(r->NextNow());
}
BENCHMARK(BM_MemoryNext)->Threads(1)->Threads(2)->Threads(4);

void BM_RedisNext(benchmark::State& state) {
  auto& f = Redis();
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

}  // namespace

BENCHMARK_MAIN();
