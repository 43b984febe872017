#include "pkg/qsync/detail_queue.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tav::qsync {

std::shared_ptr<DetailQueue> DetailQueue::New(std::size_t capacity) {
  return std::shared_ptr<DetailQueue>(new DetailQueue(capacity));
}

namespace {
// The posted completion, move-only for the reason given at Waiter.
struct Delivery {
  asio::any_completion_handler<void(std::optional<TaskDetail>)> handler;
  std::optional<TaskDetail> value;
  Delivery(asio::any_completion_handler<void(std::optional<TaskDetail>)> h, std::optional<TaskDetail> v)
      : handler(std::move(h)), value(std::move(v)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery(const Delivery&) = delete;
  void operator()() { std::move(handler)(std::move(value)); }
};
}  // namespace

void DetailQueue::Complete(Waiter waiter, std::optional<TaskDetail> value) {
  // Resume the receiver on its own executor, never inside the offering job.
  asio::post(waiter.ex, Delivery{std::move(waiter.handler), std::move(value)});
}

bool DetailQueue::TryPush(TaskDetail detail) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (waiters_.empty()) {
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(detail));
      return true;
    }
    waiter.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  Complete(std::move(*waiter), std::move(detail));
  return true;
}

asio::awaitable<std::optional<TaskDetail>> DetailQueue::Receive() {
  auto ex = co_await asio::this_coro::executor;
  // A named initiation moved in, not a temporary in the co_await expression: GCC 12 destroys such a
  // temporary twice, releasing the executor it holds twice (a strand's reference count then drops
  // to zero while the strand is still in use).
  auto initiation = [this, ex](auto handler) {
    Waiter waiter{ex, std::move(handler)};
    std::optional<TaskDetail> value;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        value = std::move(items_.front());
        items_.pop_front();
      } else if (!closed_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
    }
    Complete(std::move(waiter), std::move(value));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<TaskDetail>)>(
      std::move(initiation), asio::use_awaitable);
}

void DetailQueue::Close() {
  std::deque<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) Complete(std::move(w), std::nullopt);
}

bool DetailQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t DetailQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace tav::qsync
