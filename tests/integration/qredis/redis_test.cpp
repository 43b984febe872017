// The client against a real redis-server started for each test, and against small fakes where the
// server itself is the fault.
#include "pkg/qredis/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "support/io_runner.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::qredis {
namespace {

using namespace std::chrono_literals;

using support::IoRunner;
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

TEST_F(RedisTest, StringsAndKeys) {
  auto redis = Connect();
  auto& r = *redis;
  auto missing = io_.Run(r.Get("k"));
  EXPECT_TRUE(!missing && IsNil(missing.error()));
  EXPECT_EQ(io_.Run(r.Ping()).value(), "PONG");

  EXPECT_TRUE(io_.Run(r.Set("k", std::string("v\r\n\0x", 5))));
  EXPECT_EQ(io_.Run(r.Get("k")).value(), std::string("v\r\n\0x", 5));
  EXPECT_EQ(io_.Run(r.TTL("k")).value(), -1s);
  EXPECT_EQ(io_.Run(r.TTL("none")).value(), -2s);

  EXPECT_TRUE(io_.Run(r.Set("e", "1", 100s)));
  auto ttl = io_.Run(r.TTL("e")).value();
  EXPECT_TRUE(ttl > 90s && ttl <= 100s) << ttl.count();

  EXPECT_TRUE(io_.Run(r.SetNX("nx", "first", 60s)).value());
  EXPECT_FALSE(io_.Run(r.SetNX("nx", "second", 60s)).value());
  EXPECT_EQ(io_.Run(r.Get("nx")).value(), "first");
  EXPECT_GT(io_.Run(r.TTL("nx")).value(), 0s);

  EXPECT_TRUE(io_.Run(r.Expire("k", 50s)).value());
  EXPECT_FALSE(io_.Run(r.Expire("none", 50s)).value());
  EXPECT_GT(io_.Run(r.TTL("k")).value(), 0s);

  EXPECT_EQ(io_.Run(r.Incr("n")).value(), 1);
  EXPECT_EQ(io_.Run(r.IncrBy("n", 41)).value(), 42);
  EXPECT_EQ(io_.Run(r.IncrBy("n", -50)).value(), -8);

  EXPECT_EQ(io_.Run(r.Exists({"k", "n", "none"})).value(), 2);
  EXPECT_EQ(io_.Run(r.Del({"k", "n", "none"})).value(), 2);
  EXPECT_EQ(io_.Run(r.Exists({"k"})).value(), 0);

  // A command on the wrong type carries the server's own text.
  EXPECT_TRUE(io_.Run(r.Set("s", "text")));
  auto wrong = io_.Run(r.HGet("s", "f"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(IsServerError(wrong.error()));
  EXPECT_EQ(wrong.error().Text().rfind("WRONGTYPE", 0), 0u) << wrong.error().Text();
  auto not_int = io_.Run(r.Incr("s"));
  ASSERT_FALSE(not_int);
  EXPECT_EQ(not_int.error().Text(), "ERR value is not an integer or out of range");
}

TEST_F(RedisTest, Hashes) {
  auto redis = Connect();
  auto& r = *redis;
  EXPECT_TRUE(io_.Run(r.HGetAll("h")).value().empty());
  EXPECT_EQ(io_.Run(r.HSet("h", {{"devsn", "D1"}, {"status", "3"}})).value(), 2);
  EXPECT_EQ(io_.Run(r.HSet("h", {{"status", "4"}, {"extra", ""}})).value(), 1);
  EXPECT_EQ(io_.Run(r.HGet("h", "status")).value(), "4");
  auto missing = io_.Run(r.HGet("h", "nope"));
  EXPECT_TRUE(!missing && IsNil(missing.error()));
  EXPECT_FALSE(io_.Run(r.HSetNX("h", "devsn", "D2")).value());
  EXPECT_TRUE(io_.Run(r.HSetNX("h", "timestamp", "1700000000")).value());
  EXPECT_EQ(io_.Run(r.HIncrBy("h", "all", 1)).value(), 1);
  EXPECT_EQ(io_.Run(r.HIncrBy("h", "all", 5)).value(), 6);
  EXPECT_EQ(io_.Run(r.HGetAll("h")).value(),
            (std::map<std::string, std::string>{
                {"devsn", "D1"}, {"status", "4"}, {"extra", ""}, {"timestamp", "1700000000"}, {"all", "6"}}));
  EXPECT_EQ(io_.Run(r.HDel("h", {"extra", "nope", "all"})).value(), 2);
  EXPECT_EQ(io_.Run(r.HGetAll("h")).value().size(), 3u);
}

TEST_F(RedisTest, Sets) {
  auto redis = Connect();
  auto& r = *redis;
  EXPECT_TRUE(io_.Run(r.SMembers("s")).value().empty());
  EXPECT_EQ(io_.Run(r.SAdd("s", {"{\"id\":1}", "b", "b", "c"})).value(), 3);
  auto members = io_.Run(r.SMembers("s")).value();
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"b", "c", "{\"id\":1}"}));
  EXPECT_TRUE(io_.Run(r.SIsMember("s", "b")).value());
  EXPECT_FALSE(io_.Run(r.SIsMember("s", "z")).value());
  EXPECT_EQ(io_.Run(r.SRem("s", {"b", "z"})).value(), 1);
  EXPECT_FALSE(io_.Run(r.SIsMember("s", "b")).value());
}

TEST_F(RedisTest, SortedSets) {
  auto redis = Connect();
  auto& r = *redis;
  EXPECT_EQ(
      io_.Run(r.ZAdd("z", {{1700000000.5, "t1:R"}, {1700000001, "t2:R"}, {1700000002.25, "t3:R"}})).value(),
      3);
  EXPECT_EQ(io_.Run(r.ZAdd("z", {{1700000003, "t1:R"}})).value(), 0);  // re-adding updates the score
  EXPECT_EQ(io_.Run(r.ZCard("z")).value(), 3);
  EXPECT_EQ(io_.Run(r.ZCount("z", "0", "1700000002.250000")).value(), 2);
  EXPECT_EQ(io_.Run(r.ZCount("z", "(1700000001", "+inf")).value(), 2);
  EXPECT_EQ(io_.Run(r.ZRange("z", 0, -1)).value(), (std::vector<std::string>{"t2:R", "t3:R", "t1:R"}));
  EXPECT_EQ(io_.Run(r.ZRevRangeWithScores("z", 0, 1)).value(),
            (std::vector<ZMember>{{1700000003, "t1:R"}, {1700000002.25, "t3:R"}}));
  EXPECT_EQ(io_.Run(r.ZRemRangeByRank("z", 0, 0)).value(), 1);  // the lowest score goes
  EXPECT_EQ(io_.Run(r.ZRange("z", 0, -1)).value(), (std::vector<std::string>{"t3:R", "t1:R"}));
  EXPECT_EQ(io_.Run(r.ZRemRangeByScore("z", "0", "1700000002.25")).value(), 1);
  EXPECT_EQ(io_.Run(r.ZCard("z")).value(), 1);
  EXPECT_TRUE(io_.Run(r.ZRevRangeWithScores("none", 0, -1)).value().empty());
}

TEST_F(RedisTest, ScriptsAndGenericDo) {
  auto redis = Connect();
  auto& r = *redis;
  // The locker's release: delete the key only while it holds our value.
  const std::string release =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";
  EXPECT_TRUE(io_.Run(r.Set("qlocker:x", "mine")));
  EXPECT_EQ(io_.Run(r.Eval(release, {"qlocker:x"}, {"theirs"})).value(), Reply::Integer(0));
  EXPECT_EQ(io_.Run(r.Eval(release, {"qlocker:x"}, {"mine"})).value(), Reply::Integer(1));

  auto sha = io_.Run(r.ScriptLoad("return {KEYS[1], ARGV[1]}")).value();
  EXPECT_EQ(sha.size(), 40u);
  EXPECT_EQ(io_.Run(r.EvalSha(sha, {"k"}, {"a"})).value(),
            Reply::Array({Reply::String("k"), Reply::String("a")}));
  auto unknown = io_.Run(r.EvalSha(std::string(40, '0'), {}, {}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text().rfind("NOSCRIPT", 0), 0u) << unknown.error().Text();
  auto raised = io_.Run(r.Eval("return redis.error_reply('MY failure')", {}, {}));
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().Text(), "MY failure");

  EXPECT_EQ(io_.Run(r.Do({"ECHO", "hi"})).value(), Reply::String("hi"));
  EXPECT_TRUE(io_.Run(r.Do({"GET", "absent"})).value().IsNil());
  auto bad = io_.Run(r.Do({"NOSUCHCOMMAND"}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsServerError(bad.error()));
}

TEST_F(RedisTest, ScanWalksEveryMatchingKeyAndFlushDBEmpties) {
  auto redis = Connect();
  auto& r = *redis;
  auto empty = io_.Run(r.Scan(0, "*", 10)).value();
  EXPECT_TRUE(empty.Keys.empty());
  EXPECT_EQ(empty.Cursor, 0u);

  Pipeline fill;
  for (int i = 0; i < 250; ++i) fill.Add(cmd::Set("RedisRegulator|30s|" + std::to_string(i), "x"));
  for (int i = 0; i < 20; ++i) fill.Add(cmd::Set("other:" + std::to_string(i), "x"));
  EXPECT_TRUE(io_.Run(r.Exec(fill)));

  std::set<std::string> seen;
  uint64_t cursor = 0;
  int steps = 0;
  do {
    auto page = io_.Run(r.Scan(cursor, "RedisRegulator|30s|*", 100)).value();
    seen.insert(page.Keys.begin(), page.Keys.end());
    cursor = page.Cursor;
    ++steps;
  } while (cursor != 0);
  EXPECT_EQ(seen.size(), 250u);
  EXPECT_GT(steps, 1);

  EXPECT_TRUE(io_.Run(r.FlushDB()));
  EXPECT_TRUE(io_.Run(r.Scan(0, "", 0)).value().Keys.empty());
}

TEST_F(RedisTest, PipelineRepliesInCallerOrderWithErrorsInPlace) {
  auto redis = Connect();
  auto& r = *redis;
  EXPECT_TRUE(io_.Run(r.Set("str", "v")));
  Pipeline pipe;
  pipe.Add(cmd::HIncrBy("w", "all", 1))
      .Add(cmd::HIncrBy("w", "7", 1))
      .Add(cmd::Get("RedisRegulatorOption|30s|limit"))
      .Add(cmd::HGet("str", "f"))
      .Add(cmd::HIncrBy("w", "all", 1));
  auto replies = io_.Run(r.Exec(pipe));
  ASSERT_TRUE(replies);
  ASSERT_TRUE(replies->size() == 5u);
  EXPECT_EQ((*replies)[0], Reply::Integer(1));
  EXPECT_EQ((*replies)[1], Reply::Integer(1));
  EXPECT_TRUE((*replies)[2].IsNil());
  EXPECT_TRUE((*replies)[3].IsError());
  EXPECT_EQ((*replies)[4], Reply::Integer(2));
  auto first = FirstError(*replies);
  EXPECT_EQ(first.Text().rfind("WRONGTYPE", 0), 0u);

  auto none = io_.Run(r.Exec(Pipeline()));
  EXPECT_TRUE(none && none->empty());
}

// Many coroutines on two threads share a pool of two connections: every answer must be its own.
TEST_F(RedisTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  auto conf = ConfigFor(server_.Address());
  conf.PoolSize = 2;
  auto redis = Connect(conf);
  constexpr int kCallers = 200;
  constexpr int kRounds = 20;
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  io_.Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto caller = [&](int id) -> asio::awaitable<void> {
      for (int round = 0; round < kRounds; ++round) {
        std::string key = fmt::format("c:{}", id);
        std::string value = fmt::format("{}:{}", id, round);
        if (round % 2 == 0) {
          Pipeline pipe;
          pipe.Add(cmd::Set(key, value)).Add(cmd::Get(key)).Add(cmd::Incr(fmt::format("n:{}", id)));
          auto replies = co_await redis->Exec(pipe);
          if (!replies) {
            ++failures;
            continue;
          }
          if ((*replies)[1] != Reply::String(value) || (*replies)[2] != Reply::Integer(round / 2 + 1))
            ++mismatches;
        } else {
          if (!co_await redis->Set(key, value)) ++failures;
          auto got = co_await redis->Get(key);
          if (!got) {
            ++failures;
          } else if (*got != value) {
            ++mismatches;
          }
        }
      }
    };
    using namespace asio::experimental;
    std::vector<decltype(asio::co_spawn(ex, caller(0), asio::deferred))> ops;
    for (int i = 0; i < kCallers; ++i) ops.push_back(asio::co_spawn(ex, caller(i), asio::deferred));
    co_await make_parallel_group(std::move(ops)).async_wait(wait_for_all(), asio::use_awaitable);
  }());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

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
    for (int i = 0; i < 100 && !waiting; ++i) io.run_for(20ms);
    io.run_for(100ms);  // the BLPOP reaches the server and the call waits for its reply
    ASSERT_TRUE(waiting);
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
