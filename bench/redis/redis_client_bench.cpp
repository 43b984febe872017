// Commands per second of our Redis client against one server: C callers issuing SET key value one at
// a time (each waits for its reply), or in pipelines of P commands. Prints one number: commands/s.
//   bench_redis_client HOST:PORT plain|pipeline REQUESTS CLIENTS [PIPELINE] [POOL]
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/qredis/parallel.h"
#include "pkg/qredis/redis.h"

namespace asio = boost::asio;
using namespace tav::qredis;

namespace {

asio::awaitable<int> Caller(Redis& redis, int requests, int depth, std::atomic<int>& failures) {
  const std::string value(3, 'x');  // redis-benchmark's default payload size
  for (int done = 0; done < requests;) {
    if (depth <= 1) {
      if (!co_await redis.Set("key:__rand_int__", value)) ++failures;
      ++done;
    } else {
      Pipeline pipe;
      int n = std::min(depth, requests - done);
      for (int i = 0; i < n; ++i) pipe.Add(cmd::Set("key:__rand_int__", value));
      if (!co_await redis.Exec(pipe)) ++failures;
      done += n;
    }
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST:PORT plain|pipeline REQUESTS CLIENTS [PIPELINE] [POOL]\n", argv[0]);
    return 2;
  }
  Config conf;
  conf.Host = argv[1];
  const bool pipelined = std::string(argv[2]) == "pipeline";
  const int requests = std::atoi(argv[3]);
  const int clients = std::atoi(argv[4]);
  const int depth = pipelined ? (argc > 5 ? std::atoi(argv[5]) : 16) : 1;
  conf.PoolSize = argc > 6 ? std::atoi(argv[6]) : 2;

  // One thread, as redis-benchmark runs on one.
  asio::io_context io(1);
  std::atomic<int> failures{0};
  double seconds = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto made = co_await NewRedis(conf, co_await asio::this_coro::executor);
        if (!made) {
          std::fprintf(stderr, "%s\n", made.error().Text().c_str());
          std::exit(1);
        }
        auto redis = *made;
        std::vector<asio::awaitable<int>> callers;
        for (int c = 0; c < clients; ++c)
          callers.push_back(Caller(*redis, requests / clients, depth, failures));
        auto start = std::chrono::steady_clock::now();
        co_await RunAll(std::move(callers));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      asio::detached);
  io.run();
  if (failures > 0) std::fprintf(stderr, "%d failed calls\n", failures.load());
  std::printf("%.0f\n", (requests / clients) * clients / seconds);
  return failures > 0 ? 1 : 0;
}
