#pragma once
// Heartbeats of one part of a second on their way to Redis for a claim, sent together: a heartbeat
// that finds fewer than `max_flights` batches out goes at once, with whatever else waits; otherwise it
// waits for the next batch, which leaves as soon as one comes back. So a lone heartbeat costs one
// round trip, as before, and under load one script call serves as many heartbeats as arrived during
// a round trip, which is what keeps Redis's time per claim small. One batch out at a time (the
// default) makes the batches largest: against two, measured, a third less Redis time per claim and
// more claims a second, for a wait of at most one more round trip.
//
// No lock: the waiting heartbeats are a stack that a sender empties with one exchange, and the
// batches out are an atomic count.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/errors/error.h"
#include "pkg/qredis/command.h"

namespace tav::regulator {

class SlotClaimQueue : public std::enable_shared_from_this<SlotClaimQueue> {
 public:
  struct Ask {
    int64_t now_ms = 0;
    int64_t cycle = 0;
    double u = 0;
    qredis::Deadline deadline;  // the batch's is the earliest of its heartbeats'
  };
  // Decides a batch: one delay per ask, in order, or the error that left them all without one.
  using Send = std::function<boost::asio::awaitable<errors::Result<std::vector<int64_t>>>(std::vector<Ask>)>;

  static std::shared_ptr<SlotClaimQueue> New(boost::asio::any_io_executor ex, Send send, int max_flights = 1,
                                             size_t max_batch = 256);
  ~SlotClaimQueue();
  SlotClaimQueue(const SlotClaimQueue&) = delete;
  SlotClaimQueue& operator=(const SlotClaimQueue&) = delete;

  // The delay decided for this heartbeat (resumed on the caller's executor).
  boost::asio::awaitable<errors::Result<int64_t>> Claim(Ask ask);

  // Batches sent so far, and heartbeats in them.
  int64_t Batches() const { return batches_.load(); }
  int64_t Sent() const { return sent_.load(); }

 private:
  struct Waiter;
  SlotClaimQueue(boost::asio::any_io_executor ex, Send send, int max_flights, size_t max_batch);
  void Push(Waiter* w);
  // Sends what waits while fewer than max_flights batches are out.
  void Pump();
  static boost::asio::awaitable<void> Fly(std::shared_ptr<SlotClaimQueue> self,
                                          std::vector<std::unique_ptr<Waiter>> batch);

  boost::asio::any_io_executor ex_;
  Send send_;
  const int max_flights_;
  const size_t max_batch_;
  std::atomic<Waiter*> waiting_{nullptr};  // newest first
  std::atomic<int> flights_{0};
  std::atomic<int64_t> batches_{0};
  std::atomic<int64_t> sent_{0};
};

}  // namespace tav::regulator
