// Redis going away under a busy client: its dials are paced while commands keep failing at once, a
// dial that lands on the server's own port (a port of the kernel's ephemeral range, which the kernel
// may hand to the dialling side) is a refused dial and never a connection to itself, and the client
// comes back to the restarted server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/metrics/registry.h"
#include "pkg/qredis/node_router.h"
#include "pkg/qredis/redis.h"
#include "pkg/qredis/redis_error.h"
#include "support/io_runner.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::qredis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The figure of one series in the process's metrics ("name{labels}"), 0 when absent.
double Sample(const std::string& series) {
  const std::string text = metrics::Registry::Default().Expose();
  for (size_t at = text.find(series + " "); at != std::string::npos; at = text.find(series + " ", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
  }
  return 0;
}

double FailedDials() { return Sample("tav_redis_dials_total{outcome=\"failed\"}"); }

// The calling thread moves into a network namespace of its own with its loopback up, where it may
// choose the ports the kernel hands to dialling sockets without touching anyone else's. False (and
// why) when the process may not.
bool OwnNetwork(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (fd >= 0) ::close(fd);
  if (!up) *why = std::string("loopback up: ") + std::strerror(errno);
  return up;
}

// The ports the kernel hands to dialling sockets of this thread's network namespace.
void EphemeralPorts(int first, int last) {
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << first << " " << last << "\n";
}

// Runs task on io from this thread, to its end.
template <class T>
T RunHere(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (done.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
  return done.get();
}

// The fault seen from outside: nothing listens on a port of the ephemeral range, and every dial of
// the client is given that very port (the namespace's range holds nothing else), so each one meets
// its own SYN and would connect to itself. Each is a refused dial instead, its socket closed: the
// port stays free for the server, which starts on it, and the client finds it.
TEST(RedisOutage, ADialGivenTheServersOwnPortIsRefusedAndLeavesThePortFree) {
  std::string skipped;
  std::thread own([&] {
    if (!OwnNetwork(&skipped)) return;
    constexpr int kPort = 40000;
    EphemeralPorts(kPort, kPort);
    asio::io_context io;
    auto redis = std::make_shared<Redis>(std::make_unique<NodeRouter>(
        io.get_executor(), ConnOptions{"127.0.0.1:" + std::to_string(kPort), "", "", 0, 2s}, 2, 1));
    std::string last;
    for (int i = 0; i < 20; ++i) {
      auto down = RunHere(io, redis->Ping());
      ASSERT_FALSE(down) << "answered " << *down;
      last = down.error().Text();
      EXPECT_TRUE(IsConnError(down.error())) << last;
      // Never its own command read back as a reply.
      EXPECT_EQ(last.find("unexpected reply"), std::string::npos) << last;
    }
    EXPECT_NE(last.find("connected to itself"), std::string::npos) << last;

    // The client dials from other ports again (the port of a listening server is never handed out).
    EphemeralPorts(kPort + 1, kPort + 10);
    try {
      support::RedisServer server({}, {}, kPort);
      EXPECT_TRUE(support::WaitUntil(
          [&] {
            auto pong = RunHere(io, redis->Ping());
            return pong && *pong == "PONG";
          },
          10s, "the client to reach the server"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the server could not take its port: " << e.what();
    }
    redis->router().Close();
  });
  own.join();
  if (!skipped.empty()) GTEST_SKIP() << "needs a network namespace of its own: " << skipped;
}

// A busy client against a server that is down for six seconds: its callers fail at once with the
// refused dial's error (never a time-out), all along, while the dials themselves are paced to a few
// dozen; when the server is back, so is the client.
TEST(RedisOutage, DialsDuringASixSecondOutageAreFewAndCallsFailAtOnce) {
  metrics::SetEnabled(true);
  support::RedisServer server;
  support::IoRunner io(2);
  Config conf;
  conf.Host = server.Address();
  conf.Timeout = 2s;
  conf.PoolSize = 4;
  auto redis = io.Run(NewRedis(conf, io.Executor())).value();
  ASSERT_TRUE(io.Run(redis->Set("k", "v")));

  server.Stop();
  const double dials_before = FailedDials();
  std::atomic<int64_t> calls{0}, other_failures{0};
  std::string other;
  const auto until = std::chrono::steady_clock::now() + 6s;
  auto caller = [&]() -> asio::awaitable<void> {
    while (std::chrono::steady_clock::now() < until) {
      auto got = co_await redis->Get("k");
      ++calls;
      if (got || !IsConnError(got.error()) || IsTimeout(got.error())) {
        if (other_failures++ == 0) other = got ? *got : got.error().Text();
      }
    }
  };
  io.Run([&]() -> asio::awaitable<void> {
    std::vector<decltype(asio::co_spawn(io.Executor(), caller(), asio::deferred))> ops;
    for (int i = 0; i < 16; ++i) ops.push_back(asio::co_spawn(io.Executor(), caller(), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }());
  const double dials = FailedDials() - dials_before;
  std::printf("outage of 6 s: %.0f failed dials, %lld calls\n", dials, static_cast<long long>(calls.load()));
  EXPECT_EQ(other_failures.load(), 0) << "first: " << other;
  // From 50 ms doubling to 2 s, each pause at least half its length: some ten dials in six seconds,
  // and the first ones of the callers that found their connections broken side by side.
  EXPECT_GT(dials, 0);
  EXPECT_LE(dials, 40) << calls.load() << " calls";
  EXPECT_GT(calls.load(), 10 * dials) << "the calls waited for dials";

  server.Start();
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        auto got = io.Run(redis->Get("k"));
        return !got && IsNil(got.error());
      },
      5s, "the client to reach the restarted server"));
  redis->router().Close();
}

}  // namespace
}  // namespace tav::qredis
