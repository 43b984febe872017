/*
 * A thread wakes once per period, divides the CPU time used since the last sample by the time the
 * allowed cores offered, and blends the result into a running average. Readers get it from an
 * atomic without taking the mutex, which serves only to stop the thread.
 */
#include "core/proc/cpu_usage.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tav::proc {

namespace {

// After 14 samples (3.5 s at 250 ms) an old value still counts for about half, as 0.95^14 is 0.49.
constexpr double kBeta = 0.95;  // weight of the smoothed value against each new sample

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The quota/period of a cgroup (v2 cpu.max "quota period" or "max period", v1 two files); 0: none.
double CgroupQuota() {
  std::ifstream v2("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  // "200000 100000" gives 2 cores. A missing file fails the read and leads on to the v1 files,
  // where a quota of -1 means none.
  if (v2 >> quota >> period) {
    if (quota == "max" || period <= 0) return 0;
    return std::stod(quota) / period;
  }
  std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double qv = 0;
  if (q >> qv && p >> period && qv > 0 && period > 0) return qv / period;
  return 0;
}

}  // namespace

double AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  double cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  // hardware_concurrency may return 0, and Run divides by this number.
  if (cores <= 0) cores = std::max(1u, std::thread::hardware_concurrency());
  double quota = 0;
  try {
    quota = CgroupQuota();
  } catch (const std::exception&) {
    quota = 0;  // an unreadable quota is no quota
  }
  if (quota > 0) cores = std::min(cores, quota);
  return cores;
}

// thread_ is declared last, so the other members are ready when Run starts.
CpuUsage::CpuUsage(std::chrono::milliseconds period)
    : period_(period), cores_(AllowedCores()), thread_([this] { Run(); }) {}

CpuUsage::~CpuUsage() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CpuUsage::Run() {
  double smoothed = 0;
  double last_cpu = ProcessCpuSeconds();
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  // False means the period passed: take a sample. True means stop_ is set.
  while (!cv_.wait_for(lock, period_, [this] { return stop_; })) {
    const double cpu = ProcessCpuSeconds();
    const auto now = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(now - last).count();
    if (wall > 0) {
      // With 4 cores, 0.5 s of CPU time in 0.25 s gives 500; from 0 the average then moves to 25.
      const double sample = std::clamp((cpu - last_cpu) / (wall * cores_) * 1000, 0.0, 1000.0);
      smoothed = smoothed * kBeta + sample * (1 - kBeta);
      current_.store(static_cast<int64_t>(smoothed), std::memory_order_relaxed);
    }
    last_cpu = cpu;
    last = now;
  }
}

}  // namespace tav::proc
