/*
 * Issues 64-bit ids from a millisecond count, a node number and a per-millisecond sequence. New
 * settles the process-wide epoch and the node, the constructor ties that epoch to the steady
 * clock, and NextID advances time and sequence under the lock.
 */
#include "pkg/quuid/snowflake.h"

#include <atomic>
#include <chrono>
#include <string>

#include "pkg/quuid/machine_id.h"

namespace tav::quuid {

namespace {
std::atomic<int64_t> epoch_ms{kDefaultSnowflakeEpochMs};
constexpr int kNodeBits = 10;
constexpr int kStepBits = 12;
constexpr int64_t kStepMask = (int64_t{1} << kStepBits) - 1;
}  // namespace

int64_t SnowflakeEpochMs() { return epoch_ms.load(std::memory_order_relaxed); }

errors::Result<std::shared_ptr<Snowflake>> Snowflake::New(uint16_t machine_id, int64_t start_timestamp,
                                                          const InternalIPSource& ip_source) {
  // Must come before the constructor call below, which reads the epoch. Generators already made
  // keep their own.
  if (start_timestamp > 0) epoch_ms.store(start_timestamp, std::memory_order_relaxed);
  int64_t node = machine_id;
  if (node == 0) {
    auto ip = ip_source();
    if (!ip) return errors::Fail(ip.error());
    node = MachineIDFromIP(*ip) % kNodeMax;
  }
  // Catches configured ids above 1023; the modulo keeps derived ones within 0 to 1022.
  if (node < 0 || node > kNodeMax) {
    return errors::Fail("Node number must be between 0 and " + std::to_string(kNodeMax));
  }
  return std::make_shared<Snowflake>(node);
}

Snowflake::Snowflake(int64_t node) : node_(node) {
  using namespace std::chrono;
  // With the epoch 5000 ms ago and the steady clock at 2000 ms, the epoch sits at -3000; at steady
  // 2100 millis_ gives 5100.
  const auto wall_since_epoch = system_clock::now().time_since_epoch() - milliseconds(SnowflakeEpochMs());
  const auto epoch_on_steady = steady_clock::now() - duration_cast<steady_clock::duration>(wall_since_epoch);
  millis_ = [epoch_on_steady] {
    return duration_cast<milliseconds>(steady_clock::now() - epoch_on_steady).count();
  };
}

UUID Snowflake::NextID() {
  std::lock_guard lock(mu_);
  int64_t now = millis_();
  if (now == time_) {
    // 4095 + 1 masks to 0, which marks the millisecond as full.
    step_ = (step_ + 1) & kStepMask;
    if (step_ == 0) {
      // This millisecond's sequence is used up: wait for the next one (at most a millisecond).
      while (now <= time_) now = millis_();
    }
  } else {
    step_ = 0;
  }
  time_ = now;
  return UUID{static_cast<uint64_t>(now << (kNodeBits + kStepBits) | node_ << kStepBits | step_)};
}

}  // namespace tav::quuid
