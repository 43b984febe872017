/*
 * Issues 64-bit ids from 10 ms time units, an 8-bit sequence and a 16-bit machine id. New converts
 * the start time to units and settles the machine id; NextID then works under the lock on the
 * elapsed time and sequence left by the previous call.
 */
#include "pkg/quuid/sonyflake.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "pkg/quuid/machine_id.h"

namespace tav::quuid {

namespace {
constexpr int kTimeBits = 39;
constexpr int kSequenceBits = 8;
constexpr int kMachineBits = 16;
constexpr uint16_t kSequenceMask = (1 << kSequenceBits) - 1;
constexpr int64_t kUnitNs = 10'000'000;  // 10 ms
}  // namespace

Sonyflake::Clock Sonyflake::SystemClock() {
  using namespace std::chrono;
  return Clock{
      [] { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / kUnitNs; },
      [](int64_t unit) {
        std::this_thread::sleep_until(
            system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(unit * kUnitNs))));
      }};
}

errors::Result<std::shared_ptr<Sonyflake>> Sonyflake::New(uint16_t machine_id, int64_t start_timestamp,
                                                          const InternalIPSource& ip_source, Clock clock) {
  int64_t start_units = 0;
  // Seconds become 10 ms units, so 10 s is 1000. On negative overflow, half the minimum is used so
  // that subtracting it from the clock in NextID cannot overflow as well.
  if (__builtin_mul_overflow(start_timestamp, int64_t{100}, &start_units)) {
    if (start_timestamp > 0) return errors::Fail("start time is ahead of now");
    // Further back than any clock reaches: the time range is used up from the first id on.
    start_units = std::numeric_limits<int64_t>::min() / 2;
  }
  if (start_units > clock.now_units()) return errors::Fail("start time is ahead of now");
  uint16_t id = machine_id;
  if (id == 0) {
    auto ip = ip_source();
    if (!ip) return errors::Fail(ip.error());
    id = MachineIDFromIP(*ip);
  }
  return std::make_shared<Sonyflake>(id, start_units, std::move(clock));
}

UUID Sonyflake::NextID() {
  std::lock_guard lock(mu_);
  const int64_t current = clock_.now_units() - start_units_;
  // Also false when the wall clock has stepped back: ids then continue from the stored unit. As
  // sequence_ starts at 0xFF, a first call in unit 0 wraps to 0 and moves on to unit 1.
  if (elapsed_ < current) {
    elapsed_ = current;
    sequence_ = 0;
  } else {
    sequence_ = (sequence_ + 1) & kSequenceMask;
    if (sequence_ == 0) {
      // This unit's sequence is used up: borrow the next unit and wait until it begins.
      ++elapsed_;
      // The lock is held while sleeping, so concurrent callers wait here too.
      clock_.sleep_until_unit(start_units_ + elapsed_);
    }
  }
  // elapsed_ never decreases, so once this throws, later calls throw as well.
  if (elapsed_ >= (int64_t{1} << kTimeBits)) throw std::runtime_error("over the time limit");
  return UUID{static_cast<uint64_t>(elapsed_) << (kSequenceBits + kMachineBits) |
              static_cast<uint64_t>(sequence_) << kMachineBits | machine_id_};
}

}  // namespace tav::quuid
