// The local task scheduler: its list followed step by step on a clock of the test's own (run
// counts, delays, order, cancellation), and the threaded scheduler's hand-overs, which never leave
// a caller waiting on a closed scheduler or on its own thread.
#include "pkg/qtask/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/qtask/task_list.h"
#include "support/wait_until.h"

namespace tav::qtask {
namespace {

using namespace std::chrono_literals;

class TaskListTest : public ::testing::Test {
 protected:
  taskEntry Entry(int64_t id, Task task, Duration interval, int64_t times) {
    return taskEntry{id, std::move(task), interval, times, 0, now_ + interval};
  }
  // A job that records its id each time it runs and asks for wish.
  Task Recorder(int64_t id, Duration wish = Duration::zero()) {
    return [this, id, wish] {
      runs_.push_back(id);
      return wish;
    };
  }
  Clock::time_point now_{};
  TaskList list_{[this] { return now_; }};
  std::vector<int64_t> runs_;
};

TEST_F(TaskListTest, RunCounts) {
  EXPECT_EQ(list_.RunDue(), TaskList::kIdleWait) << "an empty list sleeps for the idle wait";
  list_.Add(Entry(1, Recorder(1), 1s, 1));
  list_.Add(Entry(2, Recorder(2), 1s, 0));
  list_.Add(Entry(3, Recorder(3), 1s, 3));
  for (int step = 0; step < 5; ++step) {
    now_ += 1s;
    while (list_.RunDue() <= Duration::zero()) {
    }
  }
  // The job of one run ran once, the one of three runs three times, the endless one every second.
  EXPECT_EQ(std::count(runs_.begin(), runs_.end(), 1), 1);
  EXPECT_EQ(std::count(runs_.begin(), runs_.end(), 3), 3);
  EXPECT_EQ(std::count(runs_.begin(), runs_.end(), 2), 5);
  EXPECT_EQ(list_.Ids(), (std::vector<int64_t>{2}));
}

TEST_F(TaskListTest, TheDelayAJobAsksForWinsOverItsInterval) {
  list_.Add(Entry(1, Recorder(1, 5s), 1s, 0));
  list_.Add(Entry(2, Recorder(2, -3s), 2s, 0));
  now_ += 1s;
  EXPECT_EQ(list_.RunDue(), 1s) << "job 2 is due one second later";
  EXPECT_EQ(list_.Left(), 1s);
  now_ += 1s;
  EXPECT_EQ(list_.RunDue(), 2s) << "job 2 asked for nothing: its interval; job 1 is due at 6s";
  EXPECT_EQ(list_.Ids(), (std::vector<int64_t>{2, 1}));
  now_ += 2s;
  list_.RunDue();
  now_ += 2s;
  EXPECT_EQ(list_.RunDue(), 0s) << "job 1 ran at 6s, and job 2 is due at 6s as well";
  EXPECT_EQ(runs_, (std::vector<int64_t>{1, 2, 2, 1}));
}

TEST_F(TaskListTest, JobsDueTogetherRunInTheOrderTheyWerePlaced) {
  for (int64_t id : {4, 2, 9}) list_.Add(Entry(id, Recorder(id), 1s, 0));
  now_ += 1s;
  while (list_.RunDue() <= Duration::zero()) {
  }
  now_ += 1s;
  while (list_.RunDue() <= Duration::zero()) {
  }
  EXPECT_EQ(runs_, (std::vector<int64_t>{4, 2, 9, 4, 2, 9}));
}

TEST_F(TaskListTest, CancelAndAJobWithRunsLeftGoingBackIntoItsPlace) {
  list_.Add(Entry(1, Recorder(1), 10s, 3));
  list_.Add(Entry(2, Recorder(2), 15s, 0));
  list_.Remove(12345);  // not listed: nothing changes
  EXPECT_EQ(list_.Ids(), (std::vector<int64_t>{1, 2}));
  now_ += 10s;
  EXPECT_EQ(list_.RunDue(), 5s) << "job 1 with runs left goes behind job 2, due at 15s";
  EXPECT_EQ(list_.Ids(), (std::vector<int64_t>{2, 1}));
  now_ += 5s;
  list_.RunDue();
  EXPECT_EQ(runs_, (std::vector<int64_t>{1, 2}));
  list_.Remove(2);
  EXPECT_EQ(list_.Ids(), (std::vector<int64_t>{1}));
}

TEST_F(TaskListTest, AThrowingJobCountsAsARunOfItsInterval) {
  list_.Add(Entry(
      1, []() -> Duration { throw std::runtime_error("boom"); }, 3s, 2));
  list_.Add(Entry(2, Recorder(2), 4s, 0));
  now_ += 3s;
  EXPECT_EQ(list_.RunDue(), 1s);
  EXPECT_EQ(list_.Ids(), (std::vector<int64_t>{2, 1}));
  now_ += 3s;
  while (list_.RunDue() <= Duration::zero()) {
  }
  EXPECT_EQ(list_.Ids(), (std::vector<int64_t>{2})) << "its second run was its last";
  EXPECT_EQ(runs_, (std::vector<int64_t>{2}));
}

TEST(LocalTaskScheduler, ArgumentsAreCheckedInOrder) {
  LocalTaskScheduler s;
  auto job = [] { return Duration::zero(); };
  EXPECT_EQ(s.AddTask(job, 0s, -1).error().Text(), "interval must greater than zero");
  EXPECT_EQ(s.AddTask(job, 1s, -1).error().Text(), "times must greater or equal than zero");
  EXPECT_EQ(s.AddTask(nullptr, 1s, 0).error().Text(), "task is nil");
  s.Close();
  EXPECT_EQ(s.AddTask(job, 1s, 0).error().Text(), "scheduler closed");
  s.CancelTask(1);  // returns at once
  EXPECT_FALSE(s.Close());
}

TEST(LocalTaskScheduler, RunsJobsTheirNumberOfTimesAndCancels) {
  LocalTaskScheduler s;
  std::atomic<int> twice{0}, endless{0};
  auto a = s.AddTask([&] { return ++twice, Duration::zero(); }, 10ms, 2);
  auto b = s.AddTask([&] { return ++endless, Duration::zero(); }, 10ms, 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(support::WaitUntil([&] { return endless >= 5; }, 10s, "five runs of the endless job"));
  EXPECT_EQ(twice.load(), 2);
  s.CancelTask(*b);
  s.CancelTask(424242);
  const int after_cancel = endless.load();
  // Not a wait for anything: the time of ten more runs, which must not come.
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(endless.load(), after_cancel + 1) << "at most a run that was under way";
}

TEST(LocalTaskScheduler, JobsCallingTheirOwnSchedulerAndFailingJobs) {
  LocalTaskScheduler s;
  std::atomic<int> child_runs{0}, survivor{0};
  std::atomic<int64_t> child{0};
  ASSERT_TRUE(s.AddTask(
      [&] {
        // Adds and cancels from the scheduler's own thread return at once.
        auto id = s.AddTask([&] { return ++child_runs, Duration::zero(); }, 5ms, 1);
        if (id) child = *id;
        s.CancelTask(999);
        return Duration::zero();
      },
      5ms, 1));
  ASSERT_TRUE(s.AddTask([]() -> Duration { throw std::runtime_error("job failed"); }, 5ms, 0));
  ASSERT_TRUE(s.AddTask([&] { return ++survivor, Duration::zero(); }, 5ms, 0));
  ASSERT_TRUE(support::WaitUntil([&] { return child_runs == 1 && survivor >= 5; }, 10s,
                                 "the child's run and five of the survivor's"));
  EXPECT_NE(child.load(), 0);

  // A job that closes its own scheduler ends it without waiting for itself.
  std::atomic<bool> closed{false};
  LocalTaskScheduler t;
  ASSERT_TRUE(t.AddTask(
      [&] {
        t.Close();
        closed = true;
        return Duration::zero();
      },
      5ms, 1));
  ASSERT_TRUE(support::WaitUntil([&] { return closed.load(); }, 10s, "the job that closes its scheduler"));
  EXPECT_EQ(t.AddTask([] { return Duration::zero(); }, 1s, 0).error().Text(), "scheduler closed");
}

// Callers adding and cancelling from many threads while the scheduler is closed, and while a long
// job holds its thread: every call returns, with an id or "scheduler closed".
TEST(LocalTaskScheduler, CloseRacingHandOvers) {
  for (int round = 0; round < 20; ++round) {
    auto s = std::make_unique<LocalTaskScheduler>();
    // A job that takes its time (20 ms each run), holding the scheduler's thread.
    ASSERT_TRUE(s->AddTask([] { return std::this_thread::sleep_for(20ms), Duration::zero(); }, 1ms, 0));
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::future<void>> callers;
    for (int i = 0; i < 4; ++i) {
      callers.push_back(std::async(std::launch::async, [&] {
        for (int k = 0; k < 50; ++k) {
          auto id = s->AddTask([] { return Duration::zero(); }, 1h, 0);
          if (id) {
            ++ok;
            s->CancelTask(*id);
          } else {
            EXPECT_EQ(id.error().Text(), "scheduler closed");
            ++refused;
          }
        }
      }));
    }
    // Not a wait: the close comes at a different moment of the callers' work in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    s->Close();
    for (auto& c : callers) {
      ASSERT_EQ(c.wait_for(10s), std::future_status::ready) << "a caller was left waiting";
    }
    EXPECT_EQ(ok + refused, 200);
  }
}

}  // namespace
}  // namespace tav::qtask
