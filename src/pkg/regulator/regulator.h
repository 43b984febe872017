#pragma once
// The heartbeat regulator: how many seconds a terminal waits before its next heartbeat. The base is
// the fleet-wide cycle; a heartbeat that arrives in a second that already saw more than the
// per-second limit gets a small extra delay from the step algorithm. A background task re-computes
// the limit from the arrival rate of the last windows, so that the limit follows the fleet's size.
//
// Two drivers: the in-process one (NewMemoryRegulator, every count local) and the Redis one
// (NewRedisRegulator, counts shared by every gateway instance on the same Redis).
//
// Two modes. The step mode (the default) is the above. The slots mode gives each heartbeat a second
// of its own in the next window: a terminal that came back when told keeps its second while it holds
// fewer claims than the room, ceil(fleet ÷ cycle); any other heartbeat takes the second of the next
// window with the fewest claims. The fleet is the number of claims still outstanding, one per
// terminal that keeps its appointments, so the room follows the fleet from the first heartbeats on,
// and a fleet that arrives at once is spread evenly over the next window (slot_table.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/errors/error.h"
#include "pkg/qredis/command.h"

namespace tav::pool {
class WorkerPool;
}
namespace tav::qlocker {
class Locker;
}

namespace tav::regulator {

namespace asio = boost::asio;

// Extra delay in seconds for the count-th heartbeat of a second (count includes this one), given the
// per-second limit and the cycle; 0 means no delay.
using Algorithm = std::function<int64_t(int64_t count, int64_t limit, int64_t cycle)>;

// 1 once the limit is passed.
int64_t RegulateStepOneAlgorithm(int64_t count, int64_t limit, int64_t cycle);
// count ÷ limit once the limit is passed.
int64_t RegulateStepFast1Algorithm(int64_t count, int64_t limit, int64_t cycle);
// (count ÷ limit) mod (cycle ÷ 2) once the limit is passed, at least 1.
int64_t RegulateStepFast2Algorithm(int64_t count, int64_t limit, int64_t cycle);

// How the delays are given: by the step algorithm over a per-second limit, or by claiming a second
// of the coming cycle.
enum class Mode { kStep, kSlots };

// Makes the Redis driver's failure counters of every step, at zero, so that they are in the first
// scrape.
void DeclareRedisMetrics();

// The mode a `RegulateMode` setting names: "slots", anything else the step mode.
Mode ModeByName(const std::string& name);

// Claims a second of the slots mode may hold: the fleet spread evenly over the cycle, rounded up
// (at least 1).
int64_t SlotRoom(int64_t fleet, int64_t cycle);

// The slots mode's reading of new terminals: the seconds over which their arrivals must have kept up
// before they are taken as a fleet already spread over the cycle rather than a herd (a tenth of the
// cycle, at least 2).
int64_t SlotFreshSpan(int64_t cycle);

// The slots mode's delay for a reply that leaves in Unix second `replied`, when the regulator gave
// `delay` in second `asked` (a claim on second asked + delay): a terminal waits its delay from the
// reply, so every second the heartbeat took after the claim is taken off; at least 1.
int64_t SlotDelayAtReply(int64_t delay, int64_t asked, int64_t replied);

// Unix time in milliseconds; the slots mode reads it to place a heartbeat within its second.
using MilliClock = std::function<int64_t()>;
int64_t UnixMilliNow();

// Unix time in whole seconds; replaceable so that tests can place heartbeats in chosen windows.
using Clock = std::function<int64_t()>;
int64_t UnixNow();

// One change of the limit.
struct LimitOptimizeRecord {
  int64_t Timestamp = 0;  // Unix seconds of the change
  int64_t Before = 0;
  int64_t After = 0;
  friend bool operator==(const LimitOptimizeRecord&, const LimitOptimizeRecord&) = default;
};

// One window of `cycle` seconds.
struct Metric {
  int64_t Timestamp = 0;  // window start, Unix seconds
  int64_t Total = 0;
  int64_t Delays = 0;  // heartbeats that were given a delay
  std::vector<int64_t> EverySeconds;  // heartbeats per second index, `cycle` entries
  int64_t LimitPerSecond = 0;  // limit in force at the window's first heartbeat
};

struct Metrics {
  int LimitPerSecond = 0;
  int CycleTime = 0;
  std::vector<Metric> CycleHistories;
};

// What a caller holds. Every operation is safe to call from many tasks at once.
class Regulator {
 public:
  virtual ~Regulator() = default;

  // Seconds until the terminal's next heartbeat (the cycle, plus a delay when the current second is
  // over its limit). Never fails: a Redis failure gives the bare cycle.
  virtual asio::awaitable<int64_t> Next() = 0;
  // Statistics of the windows kept; deadline: the caller's.
  virtual asio::awaitable<errors::Result<regulator::Metrics>> Metrics(qredis::Deadline deadline) = 0;
  // The latest limit changes (the Redis driver gives at most n, newest first; the in-process one all
  // of them, oldest first).
  virtual asio::awaitable<errors::Result<std::vector<LimitOptimizeRecord>>> LimitHistory(
      qredis::Deadline deadline, int64_t n) = 0;
  // n ≤ 0 is ignored.
  virtual void SetCycleTime(int n) = 0;
  virtual int GetCycleTime() const = 0;
  virtual int GetLimitPerSecond() const = 0;
  // Stops the background limit computation; later calls do nothing. Never fails.
  virtual errors::Error Close() = 0;
  virtual bool Closed() const = 0;
};

// Construction settings, applied in order by the options below.
struct opts {
  int64_t cycleTimeSeconds = 0;
  int64_t limitPerSeconds = 0;
  std::string redisKeyPrefix;
  std::shared_ptr<pool::WorkerPool> routinePool;
  std::shared_ptr<qlocker::Locker> locker;
  Algorithm algorithm;
  int keepHistoryCount = 0;
  int64_t minLimitPerSeconds = 0;
  // How often the limit is re-computed (the first time one period after construction).
  std::chrono::nanoseconds optimizeInterval = std::chrono::seconds(300);
  Clock clock;
  Mode mode = Mode::kStep;
  MilliClock milliClock;
};

using Option = std::function<void(opts&)>;

Option WithCycleTime(int64_t n);
Option WithInitializeLimitPerSeconds(int64_t n);
Option WithRedisKeyPrefix(std::string prefix);
Option WithRoutinePool(std::shared_ptr<pool::WorkerPool> pool);
// Only n > 0 takes effect.
Option WithMinLimitPerSeconds(int64_t n);
Option WithRegulatorAlgorithm(Algorithm f);
Option WithLocker(std::shared_ptr<qlocker::Locker> locker);
// d ≤ 0 is ignored.
Option WithOptimizeInterval(std::chrono::nanoseconds d);
Option WithClock(Clock clock);
Option WithRegulateMode(Mode mode);
Option WithMilliClock(MilliClock clock);

inline constexpr int kKeepHistoryCount = 20;

// The options applied in order, then the defaults both drivers share: the one-step algorithm, 20
// windows kept, a negative minimum raised to 1, the system clock; the millisecond clock follows a
// given seconds clock (each second's first millisecond) unless it is given too.
opts ApplyOptions(const std::vector<Option>& options);

// The algorithm a `RegulateAlgorithm` setting names: "fast1", "fast2", anything else the one-step.
Algorithm AlgorithmByName(const std::string& name);

}  // namespace tav::regulator
