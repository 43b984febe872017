#pragma once
// The local task scheduler: periodic jobs inside the process, added with an interval and a number of
// runs and run one after another, when they fall due, on the scheduler's own thread (a job may
// block; a long job delays the others). Callers hand new jobs and cancellations over to that thread
// and wait until it has taken them; a closed scheduler, or a call from a job on the scheduler's own
// thread, never leaves a caller waiting.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/errors/error.h"
#include "pkg/qtask/task_list.h"

namespace tav::qtask {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Adds a job that first runs interval from now, times runs in all (0: without end). Errors, in
  // this order: "interval must greater than zero", "times must greater or equal than zero",
  // "task is nil", "scheduler closed". The id is the time of the call in Unix nanoseconds, made
  // larger when needed so that no two jobs share one.
  virtual errors::Result<int64_t> AddTask(Task task, Duration interval, int64_t times) = 0;
  // Removes the job; an unknown id changes nothing; on a closed scheduler it does nothing.
  virtual void CancelTask(int64_t id) = 0;
  // Ends the scheduler's thread (after the job it is running) and waits for it, unless called from
  // that thread; jobs still listed never run again. Later calls do nothing. Always succeeds.
  virtual errors::Error Close() = 0;
};

// The handed-out scheduler; it closes itself when destroyed.
class LocalTaskScheduler : public Scheduler {
 public:
  LocalTaskScheduler();
  ~LocalTaskScheduler() override;
  LocalTaskScheduler(const LocalTaskScheduler&) = delete;
  LocalTaskScheduler& operator=(const LocalTaskScheduler&) = delete;

  errors::Result<int64_t> AddTask(Task task, Duration interval, int64_t times) override;
  void CancelTask(int64_t id) override;
  errors::Error Close() override;

 private:
  struct HandOver {
    bool is_add = false;
    taskEntry entry;  // is_add
    int64_t id = 0;   // otherwise
    bool taken = false;
  };
  void doCron();
  // Queues h and waits until the scheduler's thread has taken it or the scheduler closes; whether
  // it was taken.
  bool Hand(const std::shared_ptr<HandOver>& h);
  bool OnOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  TaskList list_;  // the scheduler's thread only
  std::mutex mu_;
  std::condition_variable cv_;      // wakes the scheduler's thread
  std::condition_variable handed_;  // wakes callers waiting for a hand-over
  std::deque<std::shared_ptr<HandOver>> queue_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// An empty scheduler whose thread runs at once.
std::shared_ptr<Scheduler> NewLocalTaskScheduler();

}  // namespace tav::qtask
