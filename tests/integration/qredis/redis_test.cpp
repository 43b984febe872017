// The client against a real redis-server of its own, for what takes a server to stop, restart or
// configure (the commands themselves are the Commands suite of modes_test.cpp, run on every kind of
// deployment), and against small fakes where the server itself is the fault.
#include "pkg/qredis/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "support/io_runner.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::qredis {
namespace {

using namespace std::chrono_literals;

using support::IoRunner;
using support::RedisCli;
using support::RedisServer;

Config ConfigFor(const std::string& address) {
  Config conf;
  conf.Host = address;
  conf.Timeout = 2s;
  return conf;
}

// A TCP server on loopback that answers every chunk it reads with a fixed text: a "server" that is
// not Redis, or a Redis that has stopped answering (empty answer).
class FakeServer {
 public:
  explicit FakeServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("fake server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : clients_) ::close(c);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      clients_.push_back(c);
      char buf[4096];
      // One client at a time is all the tests need; the connection stays open after answering.
      while (!stop_) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        if (!answer_.empty() && ::write(c, answer_.data(), answer_.size()) < 0) break;
      }
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

class RedisTest : public ::testing::Test {
 protected:
  std::shared_ptr<Redis> Connect(Config conf) {
    auto r = io_.Run(NewRedis(conf, io_.Executor()));
    if (!r) ADD_FAILURE() << r.error().Text();
    return r ? *r : nullptr;
  }
  std::shared_ptr<Redis> Connect() { return Connect(ConfigFor(server_.Address())); }

  RedisServer server_;
  IoRunner io_{2};
};

TEST_F(RedisTest, RestartFailsWhileDownAndRecoversWithTheSameClient) {
  auto conf = ConfigFor(server_.Address());
  conf.PoolSize = 2;
  auto redis = Connect(conf);
  ASSERT_TRUE(io_.Run(redis->Set("k", "before")));

  server_.Stop();
  for (int i = 0; i < 4; ++i) {  // every slot of the pool, old connections and fresh dials alike
    auto down = io_.Run(redis->Get("k"));
    ASSERT_FALSE(down);
    EXPECT_TRUE(IsConnError(down.error())) << down.error().Text();
  }

  server_.Start();  // no persistence: the data is gone, the client is not
  // Dials to a server that refused them are paced: the client is back after the pause.
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        auto up = io_.Run(redis->Get("k"));
        return !up && IsNil(up.error());
      },
      5s, "the client to reach the restarted server"));
  for (int i = 0; i < 4; ++i) {
    auto up = io_.Run(redis->Get("k"));
    EXPECT_TRUE(!up && IsNil(up.error())) << (up ? *up : up.error().Text());
  }
  EXPECT_TRUE(io_.Run(redis->Set("k", "after")));
  EXPECT_EQ(io_.Run(redis->Get("k")).value(), "after");
}

// A connection that went stale while idle (server restarted between two commands) is replaced
// within the same call thanks to the retry.
TEST_F(RedisTest, StaleConnectionIsRetriedOnAFreshOne) {
  auto conf = ConfigFor(server_.Address());
  conf.PoolSize = 1;
  conf.Retries = 1;
  auto redis = Connect(conf);
  ASSERT_TRUE(io_.Run(redis->Set("k", "v")));
  server_.Stop();
  server_.Start();
  auto got = io_.Run(redis->Get("k"));
  EXPECT_TRUE(!got && IsNil(got.error())) << (got ? *got : got.error().Text());
}

TEST_F(RedisTest, SelectsTheConfiguredDatabase) {
  auto conf = ConfigFor(server_.Address());
  conf.DB = 3;
  auto db3 = Connect(conf);
  auto db0 = Connect();
  ASSERT_TRUE(io_.Run(db3->Set("k", "in three")));
  EXPECT_TRUE(IsNil(io_.Run(db0->Get("k")).error()));
  EXPECT_EQ(io_.Run(db3->Get("k")).value(), "in three");
}

TEST_F(RedisTest, DeadlineEndsTheCallButNotTheConnection) {
  auto conf = ConfigFor(server_.Address());
  conf.PoolSize = 1;
  auto redis = Connect(conf);
  auto past = std::chrono::steady_clock::now() - 1ms;
  auto late = io_.Run(redis->Get("k", past));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "context deadline exceeded");
  // A blocking command that outlives its deadline: the caller gives up, the connection stays usable
  // and the late reply is dropped rather than handed to the next caller.
  auto soon = std::chrono::steady_clock::now() + 100ms;
  auto blocked = io_.Run(redis->Do({"BLPOP", "empty-list", "1"}, soon));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(io_.Run(redis->Set("after", "ok")));
  EXPECT_EQ(io_.Run(redis->Get("after")).value(), "ok");
}

TEST(RedisTeardown, ContextEndedWithACallWaitingLeavesNothingBehind) {
  // An io_context destroyed while a call still waits on its connection (a test ending, a program
  // tearing down without closing its clients): the client, its connection and the coroutine waiting
  // go with the context, rather than keeping one another alive through the connection's queue.
  RedisServer server;
  std::weak_ptr<Redis> weak;
  std::atomic<bool> waiting{false};
  {
    asio::io_context io;
    auto conf = ConfigFor(server.Address());
    conf.Timeout = 60s;
    const std::vector<std::string> blpop{"BLPOP", "never-filled", "0"};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto redis = co_await NewRedis(conf, io.get_executor());
          if (!redis) co_return;
          weak = *redis;
          waiting = true;
          co_await (*redis)->Do(blpop);
        },
        asio::detached);
    // The BLPOP reaches the server, and the call waits for its reply.
    auto blocked = [&] {
      io.run_for(10ms);
      return waiting &&
             RedisCli(server.Port(), {"INFO", "clients"}).find("blocked_clients:1") != std::string::npos;
    };
    ASSERT_TRUE(support::WaitUntil(blocked, 5s, "the BLPOP blocked at the server", 0ms));
    ASSERT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

class AuthRedisTest : public ::testing::Test {
 protected:
  RedisServer server_{{"--requirepass", "s3cret"}};
  IoRunner io_{2};
};

TEST_F(AuthRedisTest, PasswordAndUser) {
  auto conf = ConfigFor(server_.Address());
  auto none = io_.Run(NewRedis(conf, io_.Executor()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unreachable redis host");

  conf.Password = "wrong";
  EXPECT_FALSE(io_.Run(NewRedis(conf, io_.Executor())));

  conf.Password = "s3cret";
  auto ok = io_.Run(NewRedis(conf, io_.Executor()));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(io_.Run((*ok)->Set("k", "v")));

  conf.Username = "default";  // the ACL form: AUTH user password
  auto user = io_.Run(NewRedis(conf, io_.Executor()));
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(io_.Run((*user)->Get("k")).value(), "v");
}

TEST(NewRedis, UnreachableHost) {
  IoRunner io;
  FakeServer pang("+PANG\r\n");
  FakeServer silent("");
  int closed_port = support::FreeLoopbackPort();
  struct Case {
    std::string name;
    std::string host;
  };
  std::vector<Case> cases = {
      {"answers PANG", pang.Address()},
      {"connection refused", "127.0.0.1:" + std::to_string(closed_port)},
      {"never answers", silent.Address()},
      {"no port", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Config conf = ConfigFor(c.host);
    conf.Timeout = 300ms;
    auto r = io.Run(NewRedis(conf, io.Executor()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "unreachable redis host") << c.name;
  }
}

TEST(MustRedis, ReturnsAClientFromANonIoThread) {
  RedisServer server;
  IoRunner io;
  auto redis = MustRedis(ConfigFor(server.Address()), io.Executor());
  ASSERT_NE(redis, nullptr);
  EXPECT_EQ(io.Run(redis->Ping()).value(), "PONG");
}

TEST(MustRedisDeathTest, ExitsWithStatusOneAndADatedLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int closed_port = support::FreeLoopbackPort();
  EXPECT_EXIT(
      {
        IoRunner io;
        Config conf = ConfigFor("127.0.0.1:" + std::to_string(closed_port));
        MustRedis(conf, io.Executor());
      },
      ::testing::ExitedWithCode(1),
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} unreachable redis host)");
}

}  // namespace
}  // namespace tav::qredis
