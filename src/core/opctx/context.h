#pragma once
// What every operation carries down the call chain, whether it serves an HTTP request or runs in the
// background: the instant by which it must be over, a logger bound to its trace and span, and a
// cancellation flag. Repositories, services, backend calls and the audit recorder take this, never
// the HTTP request itself; a request context is one (it derives from it), and a background task makes
// one with Background().
//
// Every wait on a shared resource (a worker-pool permit, a database session, a Redis reply, a backend
// call) is bounded by Deadline(); work that finds its context Done() gives up at that wait with
// Err(). Copies share the cancellation flag, so cancelling a request reaches everything it started.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/logger/logger.h"

namespace tav::opctx {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

class Context {
 public:
  // No deadline, the process-wide logger.
  Context();
  Context(Clock::time_point deadline, logger::Logger log);

  // For work that belongs to no request: no deadline, a fresh trace and span of its own.
  static Context Background();

  // kNoDeadline when the operation has none.
  Clock::time_point Deadline() const { return deadline_; }
  bool HasDeadline() const { return deadline_ != kNoDeadline; }
  // The deadline as the Redis client and the backend calls take it: absent when there is none.
  std::optional<Clock::time_point> DeadlineOpt() const {
    return HasDeadline() ? std::optional<Clock::time_point>(deadline_) : std::nullopt;
  }
  // Time left, zero once the deadline has passed.
  Clock::duration Remaining() const;

  const logger::Logger& Logger() const { return logger_; }

  // Ends the operation early: its later waits fail at once. Safe from any thread.
  void Cancel() const { cancelled_->store(true, std::memory_order_relaxed); }
  bool Cancelled() const { return cancelled_->load(std::memory_order_relaxed); }
  // Cancelled, or past its deadline.
  bool Done() const { return Cancelled() || Clock::now() >= deadline_; }
  // Why the operation is done (ErrCanceled or ErrDeadlineExceeded), or no error while it is not.
  errors::Error Err() const;

  // The same operation with the earlier of its deadline and d; cancellation stays shared.
  Context WithDeadline(Clock::time_point d) const;

 protected:
  // Moves the deadline of this operation (not of copies made earlier). Only the operation's own
  // coroutine does it: a request whose body is read as a stream has no deadline while it reads.
  void SetDeadline(Clock::time_point d) { deadline_ = d; }

 private:
  Clock::time_point deadline_;
  logger::Logger logger_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// "context deadline exceeded" and "context canceled", recognisable with errors::Is.
extern const errors::Error ErrDeadlineExceeded;
extern const errors::Error ErrCanceled;

// Fresh random identifiers: 32 and 16 lower-case hex digits.
std::string NewTraceId();
std::string NewSpanId();

}  // namespace tav::opctx
