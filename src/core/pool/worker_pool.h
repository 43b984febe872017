#pragma once
// The worker pool bounds how many submitted tasks run at once. It is not a set of threads: a task is
// a coroutine on the I/O executor, and a submission waits (asynchronously) while every permit is
// taken, at most until the submitter's deadline. Releasing the pool at shutdown makes every later
// and every waiting submission fail; tasks already running go on.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/errors/error.h"
#include "core/opctx/context.h"

namespace tav::pool {

namespace asio = boost::asio;

using Task = std::function<asio::awaitable<void>()>;

// Makes the pool's gauges and refusal counters, at zero, so that they are in the first scrape.
void DeclareMetrics();

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // size 0: no bound.
  static std::shared_ptr<WorkerPool> New(asio::any_io_executor ex, int64_t size);

  // Waits for a free worker until deadline, then starts the task beside the caller. Fails with
  // ErrPoolClosed once the pool is released, and with an error wrapping opctx::ErrDeadlineExceeded
  // when no worker came free in time (the task is then not run).
  asio::awaitable<errors::Error> Submit(Task task, opctx::Clock::time_point deadline = opctx::kNoDeadline);
  // For callers outside a coroutine (start-up): the wait for a worker happens in the background;
  // fails at once only when the pool is already released.
  errors::Error SubmitDetached(Task task);

  void Release();
  bool Released() const { return released_.load(); }
  int64_t Cap() const { return size_; }
  int64_t Running() const { return running_.load(); }
  // Submissions waiting for a worker now.
  int64_t Waiting() const { return waiting_.load(); }

 private:
  WorkerPool(asio::any_io_executor ex, int64_t size);
  void Launch(Task task);
  // Waits for a permit until the deadline; true when the deadline came first. A parallel group, so it
  // runs on a strand (runtime::OnStrand).
  asio::awaitable<std::pair<bool, boost::system::error_code>> WaitPermit(opctx::Clock::time_point deadline);
  void Done();

  using Permits = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::any_io_executor ex_;
  int64_t size_;
  std::unique_ptr<Permits> permits_;
  std::atomic<bool> released_{false};
  std::atomic<int64_t> running_{0};
  std::atomic<int64_t> waiting_{0};
};

// The error of a submission to a released pool.
extern const errors::Error ErrPoolClosed;

}  // namespace tav::pool
