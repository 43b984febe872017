#pragma once
// The process's CPU use as the load shedding reads it: in thousandths of the cores the process may
// run on (1000: every allowed core busy with this process), sampled every 250 ms by a thread of its
// own and smoothed, each sample weighing 5 %, so that a change shows within a few seconds and a
// single busy moment does not.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tav::proc {

// The cores this process may use: its CPU affinity, lowered by a cgroup CPU quota when one is set.
double AllowedCores();

class CpuUsage {
 public:
  explicit CpuUsage(std::chrono::milliseconds period = std::chrono::milliseconds(250));
  ~CpuUsage();  // stops the sampling thread
  CpuUsage(const CpuUsage&) = delete;
  CpuUsage& operator=(const CpuUsage&) = delete;

  // The smoothed use, 0..1000.
  int64_t Current() const { return current_.load(std::memory_order_relaxed); }

 private:
  void Run();

  const std::chrono::milliseconds period_;
  const double cores_;
  std::atomic<int64_t> current_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tav::proc
