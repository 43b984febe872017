/*
 * Carries an operation's deadline, cancel flag and logger, and makes the identifiers its log lines
 * bear. The flag sits behind a shared pointer, so contexts holding the same pointer see a
 * cancellation together. Expiry is worked out from the clock on each call, not stored.
 */
#include "core/opctx/context.h"

#include <random>

namespace tav::opctx {

const errors::Error ErrDeadlineExceeded = errors::Error::New("context deadline exceeded");
const errors::Error ErrCanceled = errors::Error::New("context canceled");

namespace {

// Identifiers only need to be unique and unpredictable enough to tell operations apart in the logs:
// a random seed stepped through splitmix64, lock-free for every thread.
uint64_t NextRandom() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> counter{0};
  // Each call draws its own counter value, and the steps below map different inputs to different
  // outputs, so numbers repeat within a process only after 2^64 calls.
  uint64_t z = seed + 0x9e3779b97f4a7c15ull * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void AppendHex(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts at the top four bits and keeps leading zeros, so the result is 16 digits for any value.
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string NewTraceId() {
  std::string id;
  id.reserve(32);
  AppendHex(id, NextRandom());
  AppendHex(id, NextRandom());
  return id;
}

std::string NewSpanId() {
  std::string id;
  id.reserve(16);
  AppendHex(id, NextRandom());
  return id;
}

// Unlike Background, this draws no trace or span identifier.
Context::Context() : Context(kNoDeadline, logger::Logger()) {}

Context::Context(Clock::time_point deadline, logger::Logger log)
    : deadline_(deadline), logger_(std::move(log)), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

Context Context::Background() { return Context(kNoDeadline, logger::Logger(NewTraceId(), NewSpanId())); }

Clock::duration Context::Remaining() const {
  if (!HasDeadline()) return Clock::duration::max();
  const auto left = deadline_ - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

errors::Error Context::Err() const {
  // Cancellation is tested first and wins when the deadline has passed as well.
  if (Cancelled()) return ErrCanceled;
  if (Clock::now() >= deadline_) return ErrDeadlineExceeded;
  return {};
}

Context Context::WithDeadline(Clock::time_point d) const {
  Context c = *this;
  // A deadline can only move closer: with 5 s left, asking for 10 s changes nothing, while 2 s
  // takes effect.
  if (d < c.deadline_) c.deadline_ = d;
  return c;
}

}  // namespace tav::opctx
