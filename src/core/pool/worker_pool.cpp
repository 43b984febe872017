/*
 * Admits tasks through a channel used as a counting semaphore: Submit sends one message to take a
 * permit, Launch spawns the task, and Done receives one message to hand the permit on. With size
 * 2, two sends fill the buffer and a third waits until a task ends. Release sets released_ and
 * then closes the channel, and Submit reads that flag both before and after it gets a permit.
 * Spawned coroutines hold a shared_ptr to the pool, so it outlives its tasks.
 */
#include "core/pool/worker_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/logger/logger.h"
#include "core/metrics/registry.h"
#include "core/runtime/on_strand.h"

namespace tav::pool {

const errors::Error ErrPoolClosed = errors::Error::New("this pool has been closed");

namespace {
// Built on each call: ErrDeadlineExceeded is a global whose initialization order against the
// globals here is not fixed.
errors::Error ErrNoWorkerInTime() {
  return errors::Wrap(opctx::ErrDeadlineExceeded, "wait for a free worker");
}

metrics::GaugeFamily& BusyGauge() {
  static auto& f = metrics::Registry::Default().Gauge("tav_pool_workers_busy",
                                                      "Worker pool permits in use (tasks running).");
  return f;
}

metrics::GaugeFamily& WaitingGauge() {
  static auto& f = metrics::Registry::Default().Gauge("tav_pool_waiters",
                                                      "Submissions waiting for a free worker.");
  return f;
}

metrics::CounterFamily& Refusals() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_pool_submissions_refused_total",
      "Submissions the worker pool refused, by reason: closed (released at shutdown), deadline (no worker "
      "free in time).",
      {"reason"});
  return f;
}

// Counts a refused submission by its reason and gives back the error.
errors::Error Refuse(errors::Error err) {
  // The label has to be one of those DeclareMetrics creates; an error other than ErrPoolClosed
  // counts as deadline.
  Refusals().Inc({err.Is(ErrPoolClosed) ? "closed" : "deadline"});
  return err;
}
}  // namespace

void DeclareMetrics() {
  BusyGauge().With({});
  WaitingGauge().With({});
  for (std::string_view reason : {"closed", "deadline"}) Refusals().With({reason});
}

std::shared_ptr<WorkerPool> WorkerPool::New(asio::any_io_executor ex, int64_t size) {
  return std::shared_ptr<WorkerPool>(new WorkerPool(std::move(ex), size));
}

WorkerPool::WorkerPool(asio::any_io_executor ex, int64_t size) : ex_(std::move(ex)), size_(size) {
  // Without a bound permits_ stays null, and each use of it must check for that.
  if (size_ > 0) permits_ = std::make_unique<Permits>(ex_, static_cast<std::size_t>(size_));
}

asio::awaitable<errors::Error> WorkerPool::Submit(Task task, opctx::Clock::time_point deadline) {
  // For an unbounded pool this is the only check of the flag.
  if (released_.load()) co_return Refuse(ErrPoolClosed);
  // A permit is a slot in the channel's buffer: sending waits while the buffer is full.
  if (permits_ && !permits_->try_send(boost::system::error_code{})) {
    // Reached only when no permit was free at once, so a submission past its deadline still runs
    // if a worker is idle.
    if (opctx::Clock::now() >= deadline) co_return Refuse(ErrNoWorkerInTime());
    waiting_.fetch_add(1);
    WaitingGauge().Add({}, 1);
    // A guard, so that the gauge falls on each way out of this block, the early returns included.
    struct Waited {
      ~Waited() { WaitingGauge().Add({}, -1); }
    } waited;
    boost::system::error_code ec;
    if (deadline == opctx::kNoDeadline) {
      std::tie(ec) =
          co_await permits_->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    } else {
      bool timed_out = false;
      // timed_out tells which operation ended first, ec whether the send failed; only ec decides
      // if a permit is held.
      std::tie(timed_out, ec) = co_await runtime::OnStrand(WaitPermit(deadline));
      // The send was cancelled when the deadline came first; a send that completed anyway holds
      // its permit and runs the task.
      if (ec && timed_out && !released_.load()) {
        waiting_.fetch_sub(1);
        co_return Refuse(ErrNoWorkerInTime());
      }
    }
    waiting_.fetch_sub(1);
    // What is left is a send ended by Release, also when the deadline passed at the same moment.
    if (ec) co_return Refuse(ErrPoolClosed);
  }
  // Release may come between getting the permit and this line. The task must not start then, but
  // the permit is already held and has to go back.
  if (permits_ && released_.load()) {
    running_.fetch_add(1);  // Done gives back the permit and this count
    BusyGauge().Add({}, 1);
    Done();
    co_return Refuse(ErrPoolClosed);
  }
  Launch(std::move(task));
  co_return errors::Error{};
}

asio::awaitable<std::pair<bool, boost::system::error_code>> WorkerPool::WaitPermit(
    opctx::Clock::time_point deadline) {
  // Submit handles kNoDeadline itself, so the timer gets a real instant.
  asio::steady_timer timer(ex_, deadline);
  auto [order, send_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          permits_->async_send(boost::system::error_code{}, asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  // order lists the operations as they completed: index 0 is the send, 1 the timer. wait_for_one
  // cancels the loser, yet both results are in before this line.
  co_return std::make_pair(order[0] == 1, send_ec);
}

errors::Error WorkerPool::SubmitDetached(Task task) {
  if (released_.load()) return ErrPoolClosed;
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, task = std::move(task)]() mutable -> asio::awaitable<void> {
        errors::Error err = co_await self->Submit(std::move(task));
        if (err) logger::Errorf("submit task to worker pool failed: {}", err);
      },
      asio::detached);
  return {};
}

void WorkerPool::Launch(Task task) {
  // Counted before the spawn, so Running includes a task that has its permit but has not begun.
  running_.fetch_add(1);
  BusyGauge().Add({}, 1);
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, task = std::move(task)]() -> asio::awaitable<void> {
        // An exception must not skip Done below: the permit would be lost, and a pool of size 1
        // would admit nothing more.
        try {
          co_await task();
        } catch (const std::exception& e) {
          logger::Errorf("worker pool task failed: {}", e.what());
        } catch (...) {
          logger::Errorf("worker pool task failed with an unknown exception");
        }
        self->Done();
      },
      asio::detached);
}

void WorkerPool::Done() {
  // The count falls before the permit is free, so the next task cannot push Running above the size
  // of a bounded pool.
  running_.fetch_sub(1);
  BusyGauge().Add({}, -1);
  if (permits_) permits_->try_receive([](boost::system::error_code) {});
}

void WorkerPool::Release() {
  // The flag is set before the channel closes, so a submission woken by the cancel already sees it
  // and reports ErrPoolClosed.
  if (released_.exchange(true)) return;
  if (permits_) {
    permits_->close();
    permits_->cancel();  // waiting submissions end now
  }
}

}  // namespace tav::pool
