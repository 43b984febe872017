#pragma once
// The Redis driver: the counts, the limit and its history live in Redis, so every gateway instance
// on the same Redis counts into the same windows and one per-second limit holds for the whole
// fleet. One instance at a time re-computes the limit, under the lock "redis_regulator_optimize".
//
// Keys (prefix from the options; numbers in decimal):
//   prefix + "RedisRegulator|" + cycle + "s|" + window    hash: "all", one field per second index,
//                                                           "timestamp", "limit", "delay"
//   prefix + "RedisRegulatorOption|" + cycle + "s|limit"   string: the current limit
//   prefix + "RedisRegulatorHistory|" + cycle + "s"        sorted set: "old,new" scored by time
// The slots mode uses none of these but its own (slot_claim_redis.h), and computes no limit. Its
// heartbeats go to Redis in batches, one queue per part of a second (slot_claim_queue.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/qredis/redis.h"
#include "pkg/regulator/regulator.h"
#include "pkg/regulator/slot_claim_queue.h"
#include "pkg/regulator/slot_claim_redis.h"
#include "pkg/regulator/stop_signal.h"

namespace tav::regulator {

std::string WindowKey(const std::string& prefix, int64_t cycle, int64_t window);
std::string LimitOptionKey(const std::string& prefix, int64_t cycle);
std::string LimitHistoryKey(const std::string& prefix, int64_t cycle);

inline constexpr const char* kOptimizeLockName = "redis_regulator_optimize";

// The slots mode's parts as their batches last reported them: each part's claims on the seconds
// to come, and the second of the report.
class slotAhead {
 public:
  void Report(int part, int64_t ahead, int64_t second);
  // The fleet's share of a second: the claims ahead of the parts heard from within two cycles,
  // spread over the cycle.
  int64_t Share(int64_t now, int64_t cycle) const;

 private:
  std::atomic<int64_t> ahead_[kRedisSlotParts];
  std::atomic<int64_t> at_[kRedisSlotParts];
};

class redisRegulator {
 public:
  redisRegulator(std::shared_ptr<qredis::Redis> client, boost::asio::any_io_executor ex, const opts& o);

  asio::awaitable<int64_t> Next();
  // One period's limit computation, when this instance gets the lock (the step mode only).
  asio::awaitable<void> Optimize();
  asio::awaitable<errors::Result<regulator::Metrics>> Metrics(qredis::Deadline deadline);
  asio::awaitable<errors::Result<std::vector<LimitOptimizeRecord>>> LimitHistory(qredis::Deadline deadline,
                                                                                 int64_t n);
  void SetCycleTime(int n);
  void Close();

  std::shared_ptr<qredis::Redis> redisClient;
  std::shared_ptr<qlocker::Locker> locker;
  std::shared_ptr<pool::WorkerPool> pool;
  std::atomic<int64_t> cycleTimeSeconds;
  std::atomic<int64_t> limitPerSeconds;
  int64_t minLimitPerSeconds;
  std::atomic<int32_t> closed{0};
  int keepHistoryCount;
  std::string prefix;
  Algorithm algorithm;
  std::shared_ptr<StopSignal> notifyClose;
  Clock clock;
  std::chrono::nanoseconds optimizeInterval;
  Mode mode;
  MilliClock milliClock;
  // The slots mode only: a queue per part of a second, and what the parts report.
  std::vector<std::shared_ptr<SlotClaimQueue>> slotQueues;
  std::shared_ptr<slotAhead> slotShares;

 private:
  // The slots mode: the heartbeat joins its part's next batch, whose one script call claims a
  // second for each and counts the window's statistics.
  asio::awaitable<int64_t> nextSlot();
  // The window hashes of the cycle (the step mode's or the slots mode's), newest first (each listed
  // once), with their window numbers.
  asio::awaitable<std::vector<std::pair<int64_t, std::string>>> historyKeys(int64_t cycle,
                                                                            qredis::Deadline deadline);
  asio::awaitable<void> optimizeLocked();
};

class RedisRegulator : public Regulator {
 public:
  explicit RedisRegulator(std::shared_ptr<redisRegulator> inner) : inner_(std::move(inner)) {}
  ~RedisRegulator() override { inner_->Close(); }

  asio::awaitable<int64_t> Next() override { return inner_->Next(); }
  asio::awaitable<errors::Result<regulator::Metrics>> Metrics(qredis::Deadline deadline) override {
    return inner_->Metrics(deadline);
  }
  asio::awaitable<errors::Result<std::vector<LimitOptimizeRecord>>> LimitHistory(qredis::Deadline deadline,
                                                                                 int64_t n) override {
    return inner_->LimitHistory(deadline, n);
  }
  void SetCycleTime(int n) override { inner_->SetCycleTime(n); }
  int GetCycleTime() const override { return static_cast<int>(inner_->cycleTimeSeconds.load()); }
  int GetLimitPerSecond() const override { return static_cast<int>(inner_->limitPerSeconds.load()); }
  errors::Error Close() override {
    inner_->Close();
    return {};
  }
  bool Closed() const override { return inner_->closed.load() != 0; }

  // Runs one limit computation now instead of waiting for the period.
  asio::awaitable<void> RunLimitOptimize() { return inner_->Optimize(); }
  redisRegulator& Inner() { return *inner_; }
  // Lets a caller see when the inner record (and so its background task) is gone.
  std::weak_ptr<const void> InnerRef() const { return inner_; }

 private:
  std::shared_ptr<redisRegulator> inner_;
};

// Defaults besides the shared ones: a Redis locker on the same client, a pool of 5000 workers.
// Starts the background limit computation on ex.
std::shared_ptr<RedisRegulator> NewRedisRegulator(std::shared_ptr<qredis::Redis> client,
                                                  boost::asio::any_io_executor ex,
                                                  const std::vector<Option>& options);

}  // namespace tav::regulator
