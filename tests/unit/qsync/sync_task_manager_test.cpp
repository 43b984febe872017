#include "pkg/qsync/sync_task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tav::qsync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> Sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class SyncTaskManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<SyncTaskManager> Make(SyncTaskManagerConfig cfg, int64_t pool_size = 4) {
    pool_ = pool::WorkerPool::New(io_.Executor(), pool_size);
    return NewSyncTaskManager(cfg, pool_);
  }
  errors::Error Submit(SyncTaskManager& mgr, SyncTask task, std::vector<std::string> names) {
    return io_.Run(mgr.Submit(std::move(task), std::move(names)));
  }
  std::optional<TaskDetail> Next(const std::shared_ptr<DetailQueue>& q) { return io_.Run(q->Receive()); }

  support::IoRunner io_{2};
  std::shared_ptr<pool::WorkerPool> pool_;
};

// A job that fails its first `failures` attempts, optionally taking some time per attempt.
SyncTask Failing(int failures, std::shared_ptr<std::atomic<int>> calls,
                 std::chrono::nanoseconds takes = 0ns) {
  return [=](const TaskContext&) -> asio::awaitable<errors::Error> {
    int n = calls->fetch_add(1);
    if (takes > 0ns) co_await Sleep(takes);
    if (n < failures) co_return errors::Errorf("attempt {} failed", n);
    co_return errors::Error{};
  };
}

TEST_F(SyncTaskManagerTest, AttemptsUnderRetryAndOneDeadline) {
  struct Case {
    const char* name;
    int64_t retry;
    std::chrono::nanoseconds timeout;
    int failures;
    std::chrono::nanoseconds takes;
    // expected
    int attempts;
    int64_t retries;
    int errs;
    bool is_timeout;
  };
  const Case cases[] = {
      {"retry 0, failing job: one attempt", 0, 30s, 99, 0ns, 1, 0, 1, false},
      {"retry 1, fails twice", 1, 30s, 99, 0ns, 2, 1, 2, false},
      {"first attempt succeeds", 1, 30s, 0, 0ns, 1, 0, 0, false},
      {"second attempt succeeds", 3, 30s, 1, 0ns, 2, 1, 1, false},
      {"timeout 0: no attempt", 2, 0ns, 99, 0ns, 0, 0, 0, true},
      // The deadline covers all attempts: the first one outlives it, so no further one starts.
      {"first attempt outlives the deadline", 3, 20ms, 99, 60ms, 1, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mgr = Make({.Retry = c.retry, .Timeout = c.timeout, .RetryInterval = 7ms});
    auto q = mgr->SubscribeDetail(DetailQueue::New(4));
    auto calls = std::make_shared<std::atomic<int>>(0);

    ASSERT_FALSE(Submit(*mgr, Failing(c.failures, calls, c.takes), {"server", "heartbeat", "op", "SN1"}));
    auto d = Next(q);
    ASSERT_TRUE(d.has_value());

    EXPECT_EQ(calls->load(), c.attempts);
    EXPECT_EQ(d->Name, "server.heartbeat.op.SN1");
    EXPECT_EQ(d->Retries, c.retries);
    EXPECT_EQ(d->Errs.size(), std::size_t(c.errs));
    EXPECT_EQ(d->Durations.size(), std::size_t(c.attempts));
    EXPECT_EQ(d->IsTimeout, c.is_timeout);
    EXPECT_EQ(d->RetryInterval, 7ms);
    EXPECT_GT(d->StartMilliTimestamp, 0);
    EXPECT_LE(d->StartMilliTimestamp, d->EndMilliTimestamp);
    for (int i = 0; i < c.errs; ++i) EXPECT_EQ(d->Errs[i].Text(), fmt::format("attempt {} failed", i));
    if (c.takes > 0ns) {
      EXPECT_GE(d->Durations[0], c.takes);
    }
  }
}

TEST_F(SyncTaskManagerTest, JobGetsTheDeadlineAndPlainJobsAreAccepted) {
  auto mgr = Make({.Retry = 0, .Timeout = 10s});
  auto q = mgr->SubscribeDetail(DetailQueue::New(4));
  auto remaining = std::make_shared<std::chrono::nanoseconds>(0ns);
  ASSERT_FALSE(Submit(*mgr,
                      [remaining](const TaskContext& ctx) -> asio::awaitable<errors::Error> {
                        *remaining = ctx.Remaining();
                        co_return errors::Error{};
                      },
                      {"a"}));
  ASSERT_TRUE(Next(q));
  EXPECT_GT(*remaining, 0ns);
  EXPECT_LE(*remaining, 10s);

  PlainSyncTask plain = []() -> asio::awaitable<errors::Error> { co_return errors::Error::New("no"); };
  ASSERT_FALSE(io_.Run(mgr->Submit(plain, {"b", "c"})));
  auto d = Next(q);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "b.c");
  ASSERT_EQ(d->Errs.size(), 1u);
  EXPECT_EQ(d->Errs[0].Text(), "no");
}

TEST_F(SyncTaskManagerTest, SubmitReturnsBeforeTheJobEnds) {
  auto mgr = Make({});
  auto gate = DetailQueue::New(1);
  auto q = mgr->SubscribeDetail(DetailQueue::New(1));
  ASSERT_FALSE(Submit(*mgr,
                      [gate](const TaskContext&) -> asio::awaitable<errors::Error> {
                        co_await gate->Receive();
                        co_return errors::Error{};
                      },
                      {"held"}));
  EXPECT_EQ(q->Size(), 0u);  // still held at the gate
  gate->Close();
  auto d = Next(q);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "held");
}

TEST_F(SyncTaskManagerTest, SubmissionRefusals) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    auto mgr = Make({});
    EXPECT_FALSE(mgr->Close());
    EXPECT_FALSE(mgr->Close());  // a second close does nothing
    auto err = Submit(*mgr, Failing(0, calls), {"x"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "manager is closed");
  }
  {
    auto mgr = Make({});
    pool_->Release();
    auto err = Submit(*mgr, Failing(0, calls), {"x"});
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, pool::ErrPoolClosed));
  }
  EXPECT_EQ(calls->load(), 0);
}

TEST_F(SyncTaskManagerTest, FullSubscriberLosesDetailsWithoutSlowingJobs) {
  auto mgr = Make({.Retry = 0}, 2);
  auto unread_unbuffered = mgr->SubscribeDetail();
  auto unread_small = mgr->SubscribeDetail(DetailQueue::New(1));
  auto reader = mgr->SubscribeDetail(DetailQueue::New(16));
  constexpr int kJobs = 8;
  auto calls = std::make_shared<std::atomic<int>>(0);
  // With a pool of 2, all submissions get through only if finished jobs free their workers, which
  // they do only if publishing never waits on the unread queues.
  for (int i = 0; i < kJobs; ++i) ASSERT_FALSE(Submit(*mgr, Failing(0, calls), {"job", std::to_string(i)}));
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(Next(reader));
  EXPECT_EQ(calls->load(), kJobs);
  EXPECT_EQ(unread_small->Size(), 1u);
  EXPECT_EQ(unread_unbuffered->Size(), 0u);
}

TEST_F(SyncTaskManagerTest, CloseEndsSubscribersAndDropsLaterDetails) {
  auto mgr = Make({});
  auto q = mgr->SubscribeDetail(DetailQueue::New(8));
  auto unbuffered = mgr->SubscribeDetail();
  auto gate = DetailQueue::New(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  ASSERT_FALSE(Submit(*mgr,
                      [gate, done](const TaskContext&) -> asio::awaitable<errors::Error> {
                        co_await gate->Receive();
                        done->store(true);
                        co_return errors::Error{};
                      },
                      {"running at close"}));
  EXPECT_FALSE(mgr->Close());
  EXPECT_TRUE(q->Closed());
  EXPECT_FALSE(Next(unbuffered).has_value());

  // The job already on the pool still runs; its detail goes nowhere.
  gate->Close();
  ASSERT_TRUE(support::WaitUntil([&] { return pool_->Running() == 0; }, 5s, "the running job to end"));
  EXPECT_TRUE(done->load());
  EXPECT_FALSE(Next(q).has_value());
}

TEST_F(SyncTaskManagerTest, SubscribeAfterCloseGivesAClosedQueue) {
  auto mgr = Make({});
  mgr->Close();
  auto made = mgr->SubscribeDetail();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->Closed());
  EXPECT_FALSE(Next(made).has_value());
  auto given = DetailQueue::New(5);
  EXPECT_EQ(mgr->SubscribeDetail(given), given);
  EXPECT_TRUE(given->Closed());
}

TEST_F(SyncTaskManagerTest, DetailOfAThrowingJobIsStillPublished) {
  auto mgr = Make({.Retry = 3});
  auto q = mgr->SubscribeDetail(DetailQueue::New(2));
  ASSERT_FALSE(Submit(*mgr,
                      [](const TaskContext&) -> asio::awaitable<errors::Error> {
                        throw std::runtime_error("fault");
                        co_return errors::Error{};
                      },
                      {"faulty"}));
  auto d = Next(q);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "faulty");
  EXPECT_EQ(d->Retries, 0);
  EXPECT_TRUE(d->Durations.empty());
}

TEST(DetailQueue, DrainsQueuedDetailsAfterClose) {
  support::IoRunner io{1};
  auto q = DetailQueue::New(2);
  TaskDetail a, b, c;
  a.Name = "a";
  b.Name = "b";
  c.Name = "c";
  EXPECT_TRUE(q->TryPush(a));
  EXPECT_TRUE(q->TryPush(b));
  EXPECT_FALSE(q->TryPush(c));  // full
  q->Close();
  EXPECT_FALSE(q->TryPush(c));
  EXPECT_EQ(io.Run(q->Receive())->Name, "a");
  EXPECT_EQ(io.Run(q->Receive())->Name, "b");
  EXPECT_FALSE(io.Run(q->Receive()).has_value());
}

// A receiver running on a strand, woken by pushes and by the close from the test's thread: the waiter
// keeps its own reference to the strand until the wake-up is posted. (A receiver whose executor copy
// was released twice freed the strand while it was still in use, which AddressSanitizer and
// ThreadSanitizer report here.)
TEST(DetailQueue, ReceiverOnAStrandWokenFromAnotherThread) {
  support::IoRunner io{2};
  for (int round = 0; round < 200; ++round) {
    auto q = DetailQueue::New(1);
    auto got = asio::co_spawn(
        asio::make_strand(io.Executor()),
        [q]() -> asio::awaitable<int> {
          int n = 0;
          while (co_await q->Receive()) ++n;
          co_return n;
        },
        asio::use_future);
    TaskDetail d;
    d.Name = "a";
    // Pushed while the receiver waits or before it does, as the timing falls; either way there is
    // room (a waiter takes it, or the empty buffer of one).
    EXPECT_TRUE(q->TryPush(d));
    q->Close();
    EXPECT_EQ(got.get(), 1);
  }
}

// The start-up logger: every finished job ends up as one info line, and closing the manager ends it.
TEST_F(SyncTaskManagerTest, DetailLoggerWritesEachDetailUntilClosed) {
  support::LogCapture log;
  auto mgr = Make({.Retry = 0});
  ASSERT_FALSE(SubmitDetailLogger(mgr, pool_));
  auto own = mgr->SubscribeDetail(DetailQueue::New(4));
  auto boom = [](const TaskContext&) -> asio::awaitable<errors::Error> {
    co_return errors::Error::New("boom");
  };
  auto lines_of = [&](const std::string& name) {
    return log.Lines("sync task run finish, named " + name +
                     " retries 0 times has 1 errors [boom] used durations [");
  };
  // The logger subscribes from its own task, so jobs that finish before that are not seen: probes
  // are submitted, one at a time, until one is logged.
  int probes = 0;
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        if (lines_of("probe") > 0) return true;
        EXPECT_FALSE(Submit(*mgr, boom, {"probe"}));
        EXPECT_TRUE(Next(own));
        ++probes;
        return false;
      },
      5s, "the logger's first line"));
  // From then on every job is logged, once.
  constexpr int kJobs = 5;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_FALSE(Submit(*mgr, boom, {"logged", "job" + std::to_string(i)}));
    ASSERT_TRUE(Next(own));
  }
  for (int i = 0; i < kJobs; ++i) {
    const std::string name = "logged.job" + std::to_string(i);
    EXPECT_TRUE(support::WaitUntil([&] { return lines_of(name) > 0; }, 5s, "the line of " + name))
        << log.Text();
    EXPECT_EQ(lines_of(name), 1) << log.Text();
  }
  EXPECT_LE(lines_of("probe"), probes);

  mgr->Close();
  EXPECT_TRUE(support::WaitUntil([&] { return pool_->Running() == 0; }, 5s, "the logger task to end"));
}

// A job that never succeeded is logged as given up, also when no subscriber reads its detail (a full
// queue misses details): an undelivered report is never lost without a line. A job that succeeds
// after a failure is not.
TEST_F(SyncTaskManagerTest, AJobThatNeverSucceededIsLoggedWithoutASubscriber) {
  support::LogCapture log;
  auto mgr = Make({.Retry = 1});
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto later = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(Submit(*mgr, Failing(5, calls), {"server", "heartbeat", "reportClientStatus", "t1"}));
  ASSERT_FALSE(Submit(*mgr, Failing(1, later), {"server", "heartbeat", "reportClientStatus", "t2"}));
  const std::string want =
      "sync task gave up, named server.heartbeat.reportClientStatus.t1 after 2 attempts, last error: attempt 1 "
      "failed";
  EXPECT_TRUE(support::WaitUntil([&] { return log.Lines(want) == 1 && *later == 2; }, 5s,
                                 "t1 given up and t2's second attempt"))
      << log.Text();
  // Both jobs have ended once the pool is idle: only then does the absence of t2's line mean anything.
  EXPECT_TRUE(support::WaitUntil([&] { return pool_->Running() == 0; }, 5s, "both jobs to end"));
  EXPECT_EQ(log.Lines("reportClientStatus.t2"), 0) << log.Text();
}

}  // namespace
}  // namespace tav::qsync
