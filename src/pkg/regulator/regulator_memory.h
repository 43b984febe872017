#pragma once
// The in-process driver: every count, the limit and its history live in this process, so each
// gateway instance regulates only the heartbeats it receives. Next takes no lock, in either mode.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/regulator/regulator.h"
#include "pkg/regulator/slot_table.h"
#include "pkg/regulator/stop_signal.h"
#include "pkg/regulator/window_map.h"

namespace tav::regulator {

class memoryRegulator {
 public:
  memoryRegulator(boost::asio::any_io_executor ex, const opts& o);

  int64_t Next();
  // The limit computation of one period: expires old windows, then sets the limit from the average
  // rate of the completed windows of the current cycle (at least three of them). In the slots mode
  // the limit is the room of the latest heartbeat, so only the windows are expired.
  void Optimize();
  regulator::Metrics Metrics(qredis::Deadline deadline) const;
  std::vector<LimitOptimizeRecord> LimitHistory() const;
  void SetCycleTime(int n);
  void Close();

  std::atomic<int32_t> closed{0};
  std::shared_ptr<StopSignal> notifyClose;
  std::atomic<int64_t> cycleSeconds;
  std::atomic<int64_t> limitPerSeconds;
  Algorithm algorithm;
  int keepHistoryCount;
  int64_t minLimitPerSeconds;
  WindowMap countMap;
  mutable std::shared_mutex rw;
  std::vector<LimitOptimizeRecord> limitOptimizeHistory;  // oldest first
  Clock clock;
  std::chrono::nanoseconds optimizeInterval;
  Mode mode;
  MilliClock milliClock;
  std::unique_ptr<SlotTable> slots;  // the slots mode only

 private:
  // The slots mode: the window's counters as in the step mode ("delay" counts the heartbeats given
  // another time than the bare cycle), and a claimed second.
  int64_t nextSlot();
};

class MemoryRegulator : public Regulator {
 public:
  explicit MemoryRegulator(std::shared_ptr<memoryRegulator> inner) : inner_(std::move(inner)) {}
  ~MemoryRegulator() override { inner_->Close(); }

  asio::awaitable<int64_t> Next() override;
  asio::awaitable<errors::Result<regulator::Metrics>> Metrics(qredis::Deadline deadline) override;
  asio::awaitable<errors::Result<std::vector<LimitOptimizeRecord>>> LimitHistory(qredis::Deadline deadline,
                                                                                 int64_t n) override;
  void SetCycleTime(int n) override { inner_->SetCycleTime(n); }
  int GetCycleTime() const override { return static_cast<int>(inner_->cycleSeconds.load()); }
  int GetLimitPerSecond() const override { return static_cast<int>(inner_->limitPerSeconds.load()); }
  errors::Error Close() override {
    inner_->Close();
    return {};
  }
  bool Closed() const override { return inner_->closed.load() != 0; }

  // The plain form of Next, for callers outside a coroutine.
  int64_t NextNow() { return inner_->Next(); }
  // Runs one limit computation now instead of waiting for the period.
  void RunLimitOptimize() { inner_->Optimize(); }
  memoryRegulator& Inner() { return *inner_; }
  // Lets a caller see when the inner record (and so its background task) is gone.
  std::weak_ptr<const void> InnerRef() const { return inner_; }

 private:
  std::shared_ptr<memoryRegulator> inner_;
};

// Starts the background limit computation on ex.
std::shared_ptr<MemoryRegulator> NewMemoryRegulator(boost::asio::any_io_executor ex,
                                                    const std::vector<Option>& options);

}  // namespace tav::regulator
