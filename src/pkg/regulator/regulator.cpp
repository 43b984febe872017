/*
 * Holds the arithmetic and settings shared by the regulator drivers: the step algorithms, the slot
 * calculations, the system clocks and the options. Each With function returns a closure that
 * writes one setting, and ApplyOptions runs them in order before filling in defaults, so a later
 * option overrides an earlier one.
 */
#include "pkg/regulator/regulator.h"

#include <algorithm>
#include <utility>

namespace tav::regulator {

int64_t RegulateStepOneAlgorithm(int64_t count, int64_t limit, int64_t /*cycle*/) {
  return count > limit ? 1 : 0;
}

int64_t RegulateStepFast1Algorithm(int64_t count, int64_t limit, int64_t /*cycle*/) {
  if (count <= limit) return 0;
  // A limit below 1 never comes from the options or the computation; divide by 1 rather than crash.
  return count / (limit < 1 ? 1 : limit);
}

int64_t RegulateStepFast2Algorithm(int64_t count, int64_t limit, int64_t cycle) {
  if (count <= limit) return 0;
  int64_t half = cycle / 2;
  // A cycle of 1 s has no half-cycle to spread over: the smallest delay still moves the terminal.
  if (half == 0) return 1;
  // With cycle 10 and limit 10, half is 5: a count of 95 gives 9 % 5 = 4, while 50 gives 5 % 5 = 0
  // and is raised to 1. The modulo keeps the extra delay below half a cycle.
  int64_t r = (count / (limit < 1 ? 1 : limit)) % half;
  return r != 0 ? r : 1;
}

Mode ModeByName(const std::string& name) { return name == "slots" ? Mode::kSlots : Mode::kStep; }

int64_t SlotRoom(int64_t fleet, int64_t cycle) {
  if (cycle < 1) cycle = 1;
  if (fleet < 1) return 1;
  // Rounds up without floating point: 25 terminals over 10 s give 34 / 10 = 3.
  return (fleet + cycle - 1) / cycle;
}

// A cycle of 60 gives 6; a cycle of 5 gives 1, raised to 2.
int64_t SlotFreshSpan(int64_t cycle) { return std::max<int64_t>(2, (cycle + 9) / 10); }

int64_t SlotDelayAtReply(int64_t delay, int64_t asked, int64_t replied) {
  // A delay of 30 asked at 100 and replied at 103 becomes 27. The inner max ignores a reply time
  // earlier than the asking time, which would otherwise lengthen the delay.
  return std::max<int64_t>(delay - std::max<int64_t>(replied - asked, 0), 1);
}

int64_t UnixMilliNow() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Option WithCycleTime(int64_t n) {
  return [n](opts& o) { o.cycleTimeSeconds = n; };
}
Option WithInitializeLimitPerSeconds(int64_t n) {
  return [n](opts& o) { o.limitPerSeconds = n; };
}
Option WithRedisKeyPrefix(std::string prefix) {
  // Copies the captured string instead of moving it, so the same option can be applied again.
  return [prefix = std::move(prefix)](opts& o) { o.redisKeyPrefix = prefix; };
}
Option WithRoutinePool(std::shared_ptr<pool::WorkerPool> pool) {
  return [pool = std::move(pool)](opts& o) { o.routinePool = pool; };
}
Option WithMinLimitPerSeconds(int64_t n) {
  return [n](opts& o) {
    if (n > 0) o.minLimitPerSeconds = n;
  };
}
Option WithRegulatorAlgorithm(Algorithm f) {
  return [f = std::move(f)](opts& o) { o.algorithm = f; };
}
Option WithLocker(std::shared_ptr<qlocker::Locker> locker) {
  return [locker = std::move(locker)](opts& o) { o.locker = locker; };
}
Option WithOptimizeInterval(std::chrono::nanoseconds d) {
  return [d](opts& o) {
    if (d > std::chrono::nanoseconds::zero()) o.optimizeInterval = d;
  };
}
Option WithClock(Clock clock) {
  return [clock = std::move(clock)](opts& o) { o.clock = clock; };
}

Option WithRegulateMode(Mode mode) {
  return [mode](opts& o) { o.mode = mode; };
}
Option WithMilliClock(MilliClock clock) {
  return [clock = std::move(clock)](opts& o) { o.milliClock = clock; };
}

opts ApplyOptions(const std::vector<Option>& options) {
  opts o;
  for (const Option& apply : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (apply) apply(o);
  }
  if (!o.algorithm) o.algorithm = RegulateStepOneAlgorithm;
  // Set after the options have run, so no option can change it.
  o.keepHistoryCount = kKeepHistoryCount;
  if (o.minLimitPerSeconds < 0) o.minLimitPerSeconds = 1;
  // Must run before clock gets its default below. Otherwise a clock would always appear to be
  // given, and the millisecond clock would lose its part within the second.
  if (!o.milliClock) {
    if (o.clock) {
      o.milliClock = [seconds = o.clock] { return seconds() * 1000; };
    } else {
      o.milliClock = UnixMilliNow;
    }
  }
  if (!o.clock) o.clock = UnixNow;
  // Every window computation divides by the cycle.
  if (o.cycleTimeSeconds < 1) o.cycleTimeSeconds = 1;
  return o;
}

Algorithm AlgorithmByName(const std::string& name) {
  if (name == "fast1") return RegulateStepFast1Algorithm;
  if (name == "fast2") return RegulateStepFast2Algorithm;
  return RegulateStepOneAlgorithm;
}

}  // namespace tav::regulator
