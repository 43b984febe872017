#include "pkg/regulator/slot_claim_queue.h"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace tav::regulator {

namespace asio = boost::asio;

using Handler = asio::any_completion_handler<void(errors::Result<int64_t>)>;

struct SlotClaimQueue::Waiter {
  Ask ask;
  asio::any_io_executor ex;  // the waiting coroutine's
  Handler handler;
  Waiter* next = nullptr;
};

namespace {
// The posted completion; move-only, as any_completion_handler is.
struct Delivery {
  Handler handler;
  errors::Result<int64_t> value;
  Delivery(Handler h, errors::Result<int64_t> v) : handler(std::move(h)), value(std::move(v)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery(const Delivery&) = delete;
  void operator()() { std::move(handler)(std::move(value)); }
};
}  // namespace

std::shared_ptr<SlotClaimQueue> SlotClaimQueue::New(asio::any_io_executor ex, Send send, int max_flights,
                                                    size_t max_batch) {
  return std::shared_ptr<SlotClaimQueue>(
      new SlotClaimQueue(std::move(ex), std::move(send), max_flights, max_batch));
}

SlotClaimQueue::SlotClaimQueue(asio::any_io_executor ex, Send send, int max_flights, size_t max_batch)
    : ex_(std::move(ex)),
      send_(std::move(send)),
      max_flights_(std::max(max_flights, 1)),
      max_batch_(std::max<size_t>(max_batch, 1)) {}

SlotClaimQueue::~SlotClaimQueue() {
  // Only when the executor is gone with heartbeats still waiting: their coroutines go with them.
  Waiter* w = waiting_.exchange(nullptr);
  while (w != nullptr) {
    std::unique_ptr<Waiter> gone(w);
    w = w->next;
  }
}

asio::awaitable<errors::Result<int64_t>> SlotClaimQueue::Claim(Ask ask) {
  auto ex = co_await asio::this_coro::executor;
  // A named initiation moved in, not a temporary in the co_await expression (GCC 12 destroys such a
  // temporary twice).
  auto initiation = [self = shared_from_this(), ex, ask](auto handler) {
    auto w = std::make_unique<Waiter>();
    w->ask = ask;
    w->ex = ex;
    // swap, not move assignment: Boost 1.81's move assignment of any_completion_handler wraps the
    // source again instead of taking it over.
    Handler(std::move(handler)).swap(w->handler);
    // Once pushed, the heartbeat may be answered on another thread, and its coroutine, which holds
    // this initiation, may end before the push returns: nothing of the initiation is used after it.
    std::shared_ptr<SlotClaimQueue> queue = self;
    queue->Push(w.release());
    queue->Pump();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(errors::Result<int64_t>)>(
      std::move(initiation), asio::use_awaitable);
}

void SlotClaimQueue::Push(Waiter* w) {
  Waiter* top = waiting_.load();
  do {
    w->next = top;
  } while (!waiting_.compare_exchange_weak(top, w));
}

void SlotClaimQueue::Pump() {
  for (;;) {
    if (waiting_.load() == nullptr) return;
    int out = flights_.load();
    // A batch that comes back pumps again.
    if (out >= max_flights_) return;
    if (!flights_.compare_exchange_weak(out, out + 1)) continue;
    Waiter* taken = waiting_.exchange(nullptr);
    if (taken == nullptr) {
      flights_.fetch_sub(1);
      continue;
    }
    // Oldest first, in batches of at most max_batch_ (each beyond the first one more flight).
    std::vector<std::unique_ptr<Waiter>> all;
    for (Waiter* w = taken; w != nullptr;) {
      Waiter* next = w->next;
      all.emplace_back(w);
      w = next;
    }
    std::reverse(all.begin(), all.end());
    for (size_t from = 0; from < all.size(); from += max_batch_) {
      if (from > 0) flights_.fetch_add(1);
      const size_t to = std::min(all.size(), from + max_batch_);
      std::vector<std::unique_ptr<Waiter>> batch;
      batch.reserve(to - from);
      for (size_t i = from; i < to; ++i) batch.push_back(std::move(all[i]));
      auto fly = Fly(shared_from_this(), std::move(batch));
      asio::co_spawn(ex_, std::move(fly), asio::detached);
    }
  }
}

asio::awaitable<void> SlotClaimQueue::Fly(std::shared_ptr<SlotClaimQueue> self,
                                          std::vector<std::unique_ptr<Waiter>> batch) {
  std::vector<Ask> asks;
  asks.reserve(batch.size());
  for (const auto& w : batch) asks.push_back(w->ask);
  errors::Result<std::vector<int64_t>> delays = errors::Fail("slot claim: no reply");
  try {
    delays = co_await self->send_(std::move(asks));
  } catch (const std::exception& e) {
    delays = errors::Fail(std::string("slot claim: ") + e.what());
  }
  if (delays && delays->size() != batch.size()) delays = errors::Fail("slot claim: a delay short");
  self->batches_.fetch_add(1);
  self->sent_.fetch_add(static_cast<int64_t>(batch.size()));
  for (size_t i = 0; i < batch.size(); ++i) {
    errors::Result<int64_t> one =
        delays ? errors::Result<int64_t>((*delays)[i]) : errors::Fail(delays.error());
    // Each waiter resumes on its own executor, never inside this one's stack.
    asio::post(batch[i]->ex, Delivery(std::move(batch[i]->handler), std::move(one)));
  }
  self->flights_.fetch_sub(1);
  self->Pump();
}

}  // namespace tav::regulator
