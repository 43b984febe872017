#pragma once
// Runs short jobs handed off by requests (relays of terminal data to backends, counters) on the shared
// worker pool, outside the request that submitted them. Each job gets a name, a bounded number of
// attempts under one deadline, and when it ends a detail record of the run is offered to every
// subscriber. A job's errors never reach the submitter; they show only in the detail.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "core/pool/worker_pool.h"
#include "pkg/qsync/detail_queue.h"
#include "pkg/qsync/task_detail.h"

namespace tav::qsync {

namespace asio = boost::asio;

// The `Sync` block of the configuration.
struct SyncTaskManagerConfig {
  int64_t Retry = 1;  // retries after the first attempt, 0..10
  // One deadline for all attempts of a job together.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  // Only copied into the details: attempts follow each other without a pause.
  std::chrono::nanoseconds RetryInterval = std::chrono::milliseconds(5);
};

// What a job is given: the deadline shared by all of its attempts.
struct TaskContext {
  std::chrono::steady_clock::time_point Deadline;
  bool Expired() const { return std::chrono::steady_clock::now() >= Deadline; }
  std::chrono::nanoseconds Remaining() const {
    auto left = Deadline - std::chrono::steady_clock::now();
    return left > left.zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                              : std::chrono::nanoseconds(0);
  }
};

// A job: no error means success.
using SyncTask = std::function<asio::awaitable<errors::Error>(const TaskContext&)>;
// A job that does not look at its deadline.
using PlainSyncTask = std::function<asio::awaitable<errors::Error>()>;

// The error of a submission to a closed manager.
extern const errors::Error ErrManagerClosed;

class SyncTaskManager {
 public:
  virtual ~SyncTaskManager() = default;

  // Hands the job to the worker pool, waiting for a free worker until wait_until (the submitting
  // request's deadline), and returns without waiting for the job, which then runs under its own
  // deadline. The job's name is the name parts joined with ".". Fails with "manager is closed" or
  // with the pool's refusal (closed, or no worker free in time).
  virtual asio::awaitable<errors::Error> Submit(SyncTask task, std::vector<std::string> names,
                                                opctx::Clock::time_point wait_until = opctx::kNoDeadline) = 0;
  asio::awaitable<errors::Error> Submit(PlainSyncTask task, std::vector<std::string> names,
                                        opctx::Clock::time_point wait_until = opctx::kNoDeadline) {
    return Submit(SyncTask([task = std::move(task)](const TaskContext&) { return task(); }), std::move(names),
                  wait_until);
  }

  // Adds the queue to the subscribers (an unbuffered one when none is given) and returns it. On a
  // closed manager the queue is closed at once.
  virtual std::shared_ptr<DetailQueue> SubscribeDetail(std::shared_ptr<DetailQueue> queue = nullptr) = 0;

  // Marks the manager closed and closes every subscriber queue; later calls do nothing. Always
  // returns no error. Jobs already handed over run on.
  virtual errors::Error Close() = 0;

  // Blocks (call it off the I/O threads) until every job handed over has ended or until passes.
  // True when none is left. At shutdown: close, then let the jobs finish within the grace time.
  virtual bool WaitIdle(std::chrono::steady_clock::time_point until) = 0;
};

std::shared_ptr<SyncTaskManager> NewSyncTaskManager(const SyncTaskManagerConfig& cfg,
                                                    std::shared_ptr<pool::WorkerPool> pool);

// The start-up subscriber: a queue of 50 details, read after a 200 ms pause until the manager closes
// it, each detail logged at info level. Runs as a task on the pool.
errors::Error SubmitDetailLogger(const std::shared_ptr<SyncTaskManager>& mgr,
                                 const std::shared_ptr<pool::WorkerPool>& pool);
// The log text of one detail.
std::string DetailLogText(const TaskDetail& detail);

// Makes the gauge of pending jobs, at zero, so that it is in the first scrape. (The job counters are
// by name family, made at a family's first job.)
void DeclareMetrics();

}  // namespace tav::qsync
