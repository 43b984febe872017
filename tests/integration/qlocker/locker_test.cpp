// The locker against a real redis-server: exclusion, expiry, blocking and the release that only
// deletes its own value.
#include "pkg/qlocker/locker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>
#include <thread>

#include "support/io_runner.h"
#include "support/redis_client.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::qlocker {
namespace {

using namespace std::chrono_literals;
using support::IoRunner;
using support::RedisCli;
using support::RedisServer;
namespace asio = boost::asio;

// Every test has a server of its own, so locks left held at the end of one cannot affect another.
// Members are destroyed in reverse order: client, runner, then server.
class LockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = support::ConnectRedis(io_, server_.Address());
    ASSERT_TRUE(redis_);
  }
  // Blocks the test until the attempt is over and gives the release, whether the lock was taken,
  // and an error. The tests call the release in refused and failed cases too, where it must do
  // nothing.
  std::tuple<Release, bool, errors::Error> Lock(Locker& l, std::string name, std::vector<Option> opts = {}) {
    return io_.Run(l.Lock(std::move(name), std::move(opts)));
  }
  // Looks at the server without going through the client that the locker uses. Replies end in a
  // newline, hence the "\n" in the comparisons.
  std::string Cli(std::vector<std::string> args) { return RedisCli(server_.Port(), args); }

  RedisServer server_;
  IoRunner io_{2};
  std::shared_ptr<qredis::Redis> redis_;
};

TEST_F(LockerTest, SecondLockerOnTheSameNameIsRefusedUntilRelease) {
  auto first = NewRedisLocker(redis_);
  auto second = NewRedisLocker(redis_);
  auto [release1, ok1, err1] = Lock(*first, "redis_regulator_optimize", {WithTimeout(60s)});
  ASSERT_TRUE(ok1);
  EXPECT_FALSE(err1);
  std::string value = Cli({"GET", "qlocker:redis_regulator_optimize"});
  // Six digits, a bar and a time with nine decimals make the value particular to one holder, which
  // is how a release recognises its own lock.
  EXPECT_TRUE(
      std::regex_match(value, std::regex(R"(\d{6}\|\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{9} .+\n)")))
      << value;
  // TTL counts whole seconds, so a little under 60 is allowed. A key without expiry would give -1
  // and fail.
  int ttl = std::stoi(Cli({"TTL", "qlocker:redis_regulator_optimize"}));
  EXPECT_TRUE(ttl > 50 && ttl <= 60) << ttl;

  // Without WithBlock a held lock is refused at once, and that is no error: ok is false and err
  // stays empty.
  auto [release2, ok2, err2] = Lock(*second, "redis_regulator_optimize");
  EXPECT_FALSE(ok2);
  EXPECT_FALSE(err2) << err2.Text();
  io_.Run(release2());  // not acquired: does nothing
  EXPECT_EQ(Cli({"GET", "qlocker:redis_regulator_optimize"}), value);

  io_.Run(release1());
  EXPECT_EQ(Cli({"EXISTS", "qlocker:redis_regulator_optimize"}), "0\n");
  auto [release3, ok3, err3] = Lock(*second, "redis_regulator_optimize");
  EXPECT_TRUE(ok3);
  io_.Run(release3());
}

TEST_F(LockerTest, LockWithoutOptionsExpiresAfterFiveSeconds) {
  auto locker = NewRedisLocker(redis_);
  auto [release, ok, err] = Lock(*locker, "defaults");
  ASSERT_TRUE(ok);
  int ttl = std::stoi(Cli({"TTL", "qlocker:defaults"}));
  EXPECT_TRUE(ttl > 3 && ttl <= 5) << ttl;
}

TEST_F(LockerTest, BlockingGivesUpWithBlockTimeout) {
  // Set from outside and without expiry, so nothing can free the name while the locker waits.
  Cli({"SET", "qlocker:held", "someone else"});
  auto locker = NewRedisLocker(redis_);
  auto start = std::chrono::steady_clock::now();
  auto [release, ok, err] = Lock(*locker, "held", {WithBlock(), WithBlockTimeout(1s)});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ok);
  // Unlike a plain refusal, giving up after blocking is reported as an error.
  EXPECT_EQ(err.Text(), "block timeout");
  EXPECT_GE(waited, 1s);  // it kept trying for the whole block time-out
  io_.Run(release());
  EXPECT_EQ(Cli({"GET", "qlocker:held"}), "someone else\n");
}

TEST_F(LockerTest, BlockingTakesTheLockOnceTheHolderLetsGo) {
  auto holder = NewRedisLocker(redis_);
  auto waiter = NewRedisLocker(redis_);
  // The 10 s expiry outlasts the waiter's 5 s block time-out, so the waiter can get the lock only
  // through the release.
  auto [release, ok, err] = Lock(*holder, "job", {WithTimeout(10s)});
  ASSERT_TRUE(ok);
  // The lambda object holds the captures and lives until the end of this statement; Run blocks
  // until the coroutine is done, so they stay valid throughout.
  auto got = io_.Run([&]() -> asio::awaitable<std::tuple<Release, bool, errors::Error>> {
    auto ex = co_await asio::this_coro::executor;
    // The holder lets go while the waiter retries every 50 ms.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
          co_await t.async_wait(asio::use_awaitable);
          co_await release();
        },
        asio::detached);
    // GCC 12 rejects a braced list inside co_await: the options go first into a variable.
    std::vector<Option> opts{WithBlock(), WithRetryInterval(50ms), WithBlockTimeout(5s)};
    co_return co_await waiter->Lock("job", std::move(opts));
  }());
  EXPECT_TRUE(std::get<1>(got));
  EXPECT_FALSE(std::get<2>(got));
  io_.Run(std::get<0>(got)());
}

TEST_F(LockerTest, ReleaseAfterExpiryLeavesTheNewHoldersKey) {
  auto old_holder = NewRedisLocker(redis_);
  auto new_holder = NewRedisLocker(redis_);
  auto [old_release, old_ok, old_err] = Lock(*old_holder, "slow", {WithTimeout(200ms)});
  ASSERT_TRUE(old_ok);
  // The work outlasts the expiry: the key goes.
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        return Cli({"EXISTS", "qlocker:slow"}) == "0\n";
      },
      5s, "the old holder's key to expire"));
  auto [new_release, new_ok, new_err] = Lock(*new_holder, "slow", {WithTimeout(60s)});
  ASSERT_TRUE(new_ok);
  std::string theirs = Cli({"GET", "qlocker:slow"});

  // The old release finds a value that is not its own and leaves the key. Deleting it
  // unconditionally would free a lock that the new holder still relies on.
  io_.Run(old_release());
  EXPECT_EQ(Cli({"GET", "qlocker:slow"}), theirs);
  io_.Run(new_release());
  EXPECT_EQ(Cli({"EXISTS", "qlocker:slow"}), "0\n");
}

TEST_F(LockerTest, RedisErrorIsReturned) {
  auto locker = NewRedisLocker(redis_);
  // Stopped only after the client has connected, so the failure shows up in the lock attempt
  // itself.
  server_.Stop();
  auto [release, ok, err] = Lock(*locker, "down", {WithBlock(), WithBlockTimeout(5s)});
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err);
  // Even with WithBlock the caller gets the connection error, not "block timeout".
  EXPECT_TRUE(qredis::IsConnError(err)) << err.Text();
  io_.Run(release());
}

}  // namespace
}  // namespace tav::qlocker
