// The slots mode's batches: a lone heartbeat goes at once, heartbeats that arrive while the batches
// allowed are out leave together in the next one, each gets its own delay back, a failed batch fails
// only its own heartbeats, and under many threads every heartbeat is answered exactly once.
#include "pkg/regulator/slot_claim_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "support/io_runner.h"

namespace tav::regulator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A Redis stand-in: records each batch, holds it until the test lets one go (when gated), and
// answers each heartbeat with its own millisecond, or fails batches whose first millisecond is
// negative.
class FakeRedis {
 public:
  FakeRedis(asio::any_io_executor ex, bool gated) : gate_(ex, 1000), gated_(gated) {}

  SlotClaimQueue::Send Sender() {
    return
        [this](
            std::vector<SlotClaimQueue::Ask> asks) -> asio::awaitable<errors::Result<std::vector<int64_t>>> {
          const int out = ++out_;
          int most = most_.load();
          while (out > most && !most_.compare_exchange_weak(most, out)) {
          }
          {
            std::lock_guard lock(mu_);
            sizes_.push_back(asks.size());
          }
          if (gated_) co_await gate_.async_receive(asio::use_awaitable);
          --out_;
          if (asks.front().now_ms < 0) co_return errors::Fail("redis down");
          std::vector<int64_t> delays;
          for (const auto& a : asks) delays.push_back(a.now_ms);
          co_return delays;
        };
  }
  // Lets one held batch go.
  void Release() { gate_.try_send(boost::system::error_code{}); }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  int MostOut() const { return most_.load(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
  bool gated_;
  std::atomic<int> out_{0};
  std::atomic<int> most_{0};
  std::mutex mu_;
  std::vector<size_t> sizes_;
};

std::future<errors::Result<int64_t>> Ask(support::IoRunner& io, std::shared_ptr<SlotClaimQueue> q,
                                         int64_t ms) {
  auto one = [q, ms]() -> asio::awaitable<errors::Result<int64_t>> {
    co_return co_await q->Claim(SlotClaimQueue::Ask{ms, 30, 0, std::nullopt});
  };
  return asio::co_spawn(io.Executor(), std::move(one), asio::use_future);
}

// The heartbeat's answer, or a failure when none comes within the bound (a lost answer fails the
// test instead of hanging it).
errors::Result<int64_t> Got(std::future<errors::Result<int64_t>>& f) {
  if (f.wait_for(10s) != std::future_status::ready) return errors::Fail("no answer within 10 s");
  return f.get();
}

// Runs after everything posted to the single-threaded context before it: every heartbeat spawned
// earlier is then waiting in the queue or in a batch.
void Settle(support::IoRunner& io) {
  std::promise<void> done;
  asio::post(io.Executor(), [&] { done.set_value(); });
  done.get_future().wait();
}

TEST(SlotClaimQueue, HeartbeatsArrivingWhileBatchesAreOutLeaveTogether) {
  support::IoRunner io(1);
  FakeRedis redis(io.Executor(), true);
  auto q = SlotClaimQueue::New(io.Executor(), redis.Sender(), /*max_flights=*/2, /*max_batch=*/256);
  std::vector<std::future<errors::Result<int64_t>>> got;
  for (int64_t i = 0; i < 102; ++i) got.push_back(Ask(io, q, 1000 + i));
  Settle(io);
  // The first two went alone at once; the hundred others wait for one of them to come back.
  EXPECT_EQ(redis.Sizes(), (std::vector<size_t>{1, 1}));
  redis.Release();
  ASSERT_TRUE(got[0].wait_for(5s) == std::future_status::ready ||
              got[1].wait_for(5s) == std::future_status::ready);
  Settle(io);
  EXPECT_EQ(redis.Sizes(), (std::vector<size_t>{1, 1, 100}));
  redis.Release();
  redis.Release();
  for (int64_t i = 0; i < 102; ++i) {
    auto r = Got(got[static_cast<size_t>(i)]);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, 1000 + i);  // each its own answer
  }
  EXPECT_EQ(q->Batches(), 3);
  EXPECT_EQ(q->Sent(), 102);
  EXPECT_EQ(redis.MostOut(), 2);
}

TEST(SlotClaimQueue, ALargeCrowdIsSplitIntoBatchesSentAtOnce) {
  support::IoRunner io(1);
  FakeRedis redis(io.Executor(), true);
  auto q = SlotClaimQueue::New(io.Executor(), redis.Sender(), /*max_flights=*/1, /*max_batch=*/10);
  std::vector<std::future<errors::Result<int64_t>>> got;
  for (int64_t i = 0; i < 36; ++i) got.push_back(Ask(io, q, i));
  Settle(io);
  redis.Release();
  ASSERT_EQ(got[0].wait_for(5s), std::future_status::ready);
  Settle(io);
  // The 35 that waited go in batches of at most ten, all out together.
  EXPECT_EQ(redis.Sizes(), (std::vector<size_t>{1, 10, 10, 10, 5}));
  for (int i = 0; i < 4; ++i) redis.Release();
  for (int64_t i = 0; i < 36; ++i) ASSERT_EQ(Got(got[static_cast<size_t>(i)]).value_or(-1), i);
}

TEST(SlotClaimQueue, AFailedBatchFailsOnlyItsOwnHeartbeats) {
  support::IoRunner io(1);
  FakeRedis redis(io.Executor(), true);
  auto q = SlotClaimQueue::New(io.Executor(), redis.Sender(), /*max_flights=*/1, /*max_batch=*/256);
  auto first = Ask(io, q, 7);
  Settle(io);
  std::vector<std::future<errors::Result<int64_t>>> failing;
  for (int i = 0; i < 5; ++i) failing.push_back(Ask(io, q, -1 - i));
  Settle(io);
  redis.Release();
  EXPECT_EQ(Got(first).value_or(-1), 7);
  redis.Release();
  for (auto& f : failing) {
    auto r = Got(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "redis down");
  }
  auto after = Ask(io, q, 9);
  Settle(io);
  redis.Release();
  EXPECT_EQ(Got(after).value_or(-1), 9);
  EXPECT_EQ(redis.Sizes(), (std::vector<size_t>{1, 5, 1}));
}

TEST(SlotClaimQueue, ManyThreadsGetEveryAnswerOnceWithinTheBatchesAllowed) {
  support::IoRunner io(4);
  FakeRedis redis(io.Executor(), false);
  auto q = SlotClaimQueue::New(io.Executor(), redis.Sender(), /*max_flights=*/2, /*max_batch=*/64);
  std::vector<std::future<errors::Result<int64_t>>> got;
  for (int64_t i = 0; i < 5000; ++i) got.push_back(Ask(io, q, i));
  for (int64_t i = 0; i < 5000; ++i) ASSERT_EQ(Got(got[static_cast<size_t>(i)]).value_or(-1), i);
  size_t sum = 0;
  for (size_t n : redis.Sizes()) {
    EXPECT_LE(n, 64u);
    sum += n;
  }
  EXPECT_EQ(sum, 5000u);
  EXPECT_EQ(q->Sent(), 5000);
  // A crowd beyond max_batch goes out at once in several batches; the allowance holds otherwise.
  EXPECT_LT(q->Batches(), 5000);
}

}  // namespace
}  // namespace tav::regulator
