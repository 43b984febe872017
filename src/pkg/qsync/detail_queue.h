#pragma once
// A closable queue of task-detail records between the synchronous task manager and its subscribers.
// Offering never waits: a queue that is full (or, with capacity 0, one that nobody is waiting on)
// refuses the record, so a slow subscriber never holds up a job. Once closed, the records already
// queued are still handed out, and then every receive reports the end.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/qsync/task_detail.h"

namespace tav::qsync {

namespace asio = boost::asio;

class DetailQueue {
 public:
  // capacity 0: a record passes only straight to a receiver already waiting.
  static std::shared_ptr<DetailQueue> New(std::size_t capacity);

  // Hands the record to a waiting receiver or queues it; false when the queue is full or closed.
  bool TryPush(TaskDetail detail);
  // The next record; none once the queue is closed and drained. Several receivers may wait at once.
  asio::awaitable<std::optional<TaskDetail>> Receive();
  // Later offers are refused and waiting receivers get the end. Closing twice does nothing.
  void Close();
  bool Closed() const;
  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const;

 private:
  explicit DetailQueue(std::size_t capacity) : capacity_(capacity) {}
  using Handler = asio::any_completion_handler<void(std::optional<TaskDetail>)>;
  // Move-only on purpose: any_completion_handler takes a non-const lvalue of itself as a new handler
  // to wrap, so an accidental copy would nest it without end.
  struct Waiter {
    asio::any_io_executor ex;  // where the receiver resumes
    Handler handler;
    Waiter(asio::any_io_executor e, Handler h) : ex(std::move(e)), handler(std::move(h)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) noexcept = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
  };
  static void Complete(Waiter waiter, std::optional<TaskDetail> value);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<TaskDetail> items_;
  std::deque<Waiter> waiters_;
  bool closed_ = false;
};

}  // namespace tav::qsync
