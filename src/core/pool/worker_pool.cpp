#include "core/pool/worker_pool.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger/logger.h"

namespace tav::pool {

const errors::Error ErrPoolClosed = errors::Error::New("this pool has been closed");

std::shared_ptr<WorkerPool> WorkerPool::New(asio::any_io_executor ex, int64_t size) {
  return std::shared_ptr<WorkerPool>(new WorkerPool(std::move(ex), size));
}

WorkerPool::WorkerPool(asio::any_io_executor ex, int64_t size) : ex_(std::move(ex)), size_(size) {
  if (size_ > 0) permits_ = std::make_unique<Permits>(ex_, static_cast<std::size_t>(size_));
}

asio::awaitable<errors::Error> WorkerPool::Submit(Task task) {
  if (released_.load()) co_return ErrPoolClosed;
  if (permits_) {
    // A permit is a slot in the channel's buffer: sending waits while the buffer is full.
    auto [ec] = co_await permits_->async_send(boost::system::error_code{},
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ErrPoolClosed;
    if (released_.load()) {
      Done();
      co_return ErrPoolClosed;
    }
  }
  Launch(std::move(task));
  co_return errors::Error{};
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
  running_.fetch_add(1);
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, task = std::move(task)]() -> asio::awaitable<void> {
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
  running_.fetch_sub(1);
  if (permits_) permits_->try_receive([](boost::system::error_code) {});
}

void WorkerPool::Release() {
  if (released_.exchange(true)) return;
  if (permits_) {
    permits_->close();
    permits_->cancel();  // waiting submissions end now
  }
}

}  // namespace tav::pool
