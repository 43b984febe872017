/*
 * Runs a bounded pool of coroutine tasks on an io_context served by two threads, and checks its
 * limit, its release, throwing tasks and submission deadlines. Most tests hold workers with a
 * gate, wait until the pool's and their own counters show the expected state, then open the gate
 * and wait for the tasks to end. Tasks capture test locals by reference, so a test must see its
 * tasks through before it returns.
 */
#include "core/pool/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "support/wait_until.h"

namespace tav::pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::WaitUntil;

class WorkerPoolTest : public ::testing::Test {
 protected:
  // The guard keeps run() from returning while there is no work, so the threads can start before
  // anything is spawned. With two threads, handlers may run in parallel, which is why the tests
  // count with atomics.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even with timers pending. The joins must come before the members go:
  // destroying a joinable std::thread terminates the process.
  void TearDown() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Blocks the calling thread until the coroutine ends, and get() rethrows what it threw. Call it
  // from the test thread, since on an io_ thread it would hold up the coroutines it waits for.
  template <class T>
  T Run(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }

  asio::io_context io_;
  // Built from io_, so it must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// A task that holds its worker until released.
struct Gate {
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::atomic<bool> open{false};
  // The task keeps this and io by reference, so the gate must outlive every task made from it.
  Task Make(asio::io_context& io) {
    return [this, &io]() -> asio::awaitable<void> {
      int now = ++running;
      int p = peak.load();
      // Raises the peak without losing a parallel update. A failed exchange reloads p: with now =
      // 2 and p = 1, finding that another task stored 3 sets p to 3 and ends the loop.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      asio::steady_timer t(io);
      // Polls on a timer instead of blocking, because a blocked task would take one of the two io
      // threads and fifty tasks could never be running together.
      while (!open.load()) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      --running;
      // Counted last, so whoever sees the new count also sees running already lowered.
      ++finished;
    };
  }
};

// Submit returns once its task has a worker, not when the task ends: with the gate shut, five
// submissions to two workers settle at two returned and three waiting.
TEST_F(WorkerPoolTest, RunsAtMostSizeTasksAtOnceAndEveryTaskEventually) {
  auto pool = WorkerPool::New(io_.get_executor(), 2);
  Gate gate;
  std::atomic<int> submitted{0};
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // Named first: GCC 12 destroys a temporary written inside co_await twice.
          Task task = gate.Make(io_);
          errors::Error err = co_await pool->Submit(std::move(task));
          EXPECT_FALSE(err);
          ++submitted;
        },
        asio::detached);
  }
  // Two run; the other submissions wait for a free worker.
  ASSERT_TRUE(
      WaitUntil([&] { return gate.running.load() == 2 && submitted.load() == 2 && pool->Waiting() == 3; }, 5s,
                "two tasks running and three submissions waiting"));
  gate.open = true;
  ASSERT_TRUE(WaitUntil([&] { return gate.finished.load() == 5; }, 5s, "five tasks finished"));
  EXPECT_EQ(submitted.load(), 5);
  EXPECT_LE(gate.peak.load(), 2);
}

TEST_F(WorkerPoolTest, ReleaseFailsWaitingAndLaterSubmissionsButLetsRunningTasksFinish) {
  auto pool = WorkerPool::New(io_.get_executor(), 1);
  Gate gate;
  EXPECT_FALSE(Run(pool->Submit(gate.Make(io_))));
  std::atomic<int> refused{0};
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        Task task = gate.Make(io_);
        errors::Error err = co_await pool->Submit(std::move(task));
        if (err) ++refused;
      },
      asio::detached);
  // Releasing before the submission is queued would test a late submission instead of a waiting
  // one.
  ASSERT_TRUE(WaitUntil([&] { return pool->Waiting() == 1; }, 5s, "the second submission waiting"));
  pool->Release();
  ASSERT_TRUE(WaitUntil([&] { return refused.load() == 1; }, 5s, "the waiting submission refused"));
  errors::Error later = Run(pool->Submit(gate.Make(io_)));
  ASSERT_TRUE(later);
  EXPECT_EQ(later.Text(), "this pool has been closed");
  // True here means an error came back: the detached form is refused after the release too.
  EXPECT_TRUE(pool->SubmitDetached(gate.Make(io_)));
  gate.open = true;
  ASSERT_TRUE(WaitUntil([&] { return gate.finished.load() == 1; }, 5s, "the running task finished"));
}

TEST_F(WorkerPoolTest, SizeZeroHasNoBound) {
  auto pool = WorkerPool::New(io_.get_executor(), 0);
  Gate gate;
  // Each Run returns while the gate is shut; with a bound of 1 the second would block here for
  // good.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(Run(pool->Submit(gate.Make(io_))));
  ASSERT_TRUE(WaitUntil([&] { return gate.running.load() == 50; }, 5s, "fifty tasks running at once"));
  gate.open = true;
  ASSERT_TRUE(WaitUntil([&] { return gate.finished.load() == 50; }, 5s, "fifty tasks finished"));
}

TEST_F(WorkerPoolTest, AThrowingTaskFreesItsWorker) {
  auto pool = WorkerPool::New(io_.get_executor(), 1);
  // The unreachable co_return makes the lambda a coroutine, so the exception is thrown when the
  // task runs and not when it is called.
  EXPECT_FALSE(Run(pool->Submit([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  })));
  std::atomic<bool> ran{false};
  EXPECT_FALSE(Run(pool->Submit([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  })));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, 5s, "the next task to run"));
}

// A submission waits for a worker no longer than its deadline: it then fails with the deadline error
// and its task never runs; submissions in time still get their turn.
TEST_F(WorkerPoolTest, ASubmissionGivesUpAtItsDeadline) {
  auto pool = WorkerPool::New(io_.get_executor(), 1);
  Gate gate;
  ASSERT_FALSE(Run(pool->Submit(gate.Make(io_))));
  ASSERT_TRUE(WaitUntil([&] { return gate.running == 1; }, 5s, "the task holding the worker"));

  std::atomic<bool> late_ran{false};
  Task late = [&late_ran]() -> asio::awaitable<void> {
    late_ran = true;
    co_return;
  };
  const auto begin = std::chrono::steady_clock::now();
  // Passed as an lvalue, so the same task can be submitted again below with a deadline already
  // past.
  errors::Error err = Run(pool->Submit(late, begin + 50ms));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, opctx::ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(pool->Waiting(), 0);
  // A deadline already past fails at once.
  EXPECT_TRUE(errors::Is(Run(pool->Submit(late, begin)), opctx::ErrDeadlineExceeded));

  std::atomic<bool> in_time_ran{false};
  Task in_time = [&in_time_ran]() -> asio::awaitable<void> {
    in_time_ran = true;
    co_return;
  };
  // Spawned with a future rather than through Run, which would block before the gate could be
  // opened.
  auto waiting =
      asio::co_spawn(io_, pool->Submit(in_time, std::chrono::steady_clock::now() + 10s), asio::use_future);
  ASSERT_TRUE(WaitUntil([&] { return pool->Waiting() == 1; }, 5s, "the submission in time waiting"));
  gate.open = true;
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(WaitUntil([&] { return in_time_ran.load(); }, 5s, "the submission in time to run"));
  // Checked only after the worker came free and ran another task, so a wrongly kept submission
  // would have had its chance.
  EXPECT_FALSE(late_ran);
}

// Submissions with deadlines started straight on an executor that several threads run (no strand),
// while workers free up on the other thread, so that the wait for a permit races its own deadline:
// every submission ends exactly once, run or refused at its deadline, and the pool ends idle.
TEST_F(WorkerPoolTest, DeadlinedSubmissionsFromSeveralThreadsEachEndOnce) {
  auto pool = WorkerPool::New(io_.get_executor(), 2);
  constexpr int kSubmissions = 2000;
  std::atomic<int> ran{0}, refused{0}, ended{0};
  for (int i = 0; i < kSubmissions; ++i) {
    // Even submissions get 1ms and may expire while queued; odd ones get 10s and should find a
    // worker in time.
    const auto deadline = std::chrono::steady_clock::now() + (i % 2 == 0 ? 1ms : 10s);
    asio::co_spawn(
        io_,
        [&, deadline]() -> asio::awaitable<void> {
          Task task = [&ran]() -> asio::awaitable<void> {
            ++ran;
            co_return;
          };
          errors::Error err = co_await pool->Submit(std::move(task), deadline);
          if (err) {
            EXPECT_TRUE(errors::Is(err, opctx::ErrDeadlineExceeded)) << err.Text();
            ++refused;
          }
          ++ended;
        },
        asio::detached);
  }
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == kSubmissions; }, 10s, "every submission ended"));
  // A submission both run and refused would push the sum above 2000.
  EXPECT_EQ(ran.load() + refused.load(), kSubmissions);
  // Waited for, since a submission can end before its task has.
  EXPECT_TRUE(WaitUntil([&] { return pool->Running() == 0; }, 5s, "the pool idle"));
  EXPECT_EQ(pool->Waiting(), 0);
}

}  // namespace
}  // namespace tav::pool
