#pragma once
// Load shedding as the framework's adaptive shedder does it. While the process's CPU use is at or
// above the threshold, or a request was shed within the last second, a new request is refused when
// more requests are in flight than the server has shown it can carry: the most requests that passed
// in one 100 ms bucket of the last five seconds, per second, times the least average response time of
// those buckets (Little's law), and the smoothed number in flight is above that as well. Below the
// threshold nothing is refused, however many requests wait.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tav::http {

class Shedder {
 public:
  using Clock = std::chrono::steady_clock;
  // The CPU use in thousandths (see proc::CpuUsage).
  using CpuFunc = std::function<int64_t()>;
  using NowFunc = std::function<Clock::time_point()>;

  Shedder(int64_t cpu_threshold, CpuFunc cpu, NowFunc now = {});

  // Whether a request may start now. When it may, its end must be reported with Done.
  bool Allow();
  // The end of an allowed request: passed (answered) after rt, or failed (refused further on, 503),
  // which frees its place without counting as a pass.
  void Done(Clock::duration rt, bool passed);

  struct State {
    int64_t cpu = 0;
    int64_t max_pass = 0;    // most passes in one bucket
    double min_rt_ms = 0;    // least average response time of a bucket
    int64_t max_flight = 0;  // what the figures above allow in flight
    int64_t flying = 0;
    double avg_flying = 0;
    bool hot = false;  // shed within the last second
  };
  State Snapshot();

  static constexpr int kBuckets = 50;
  static constexpr Clock::duration kBucket = std::chrono::milliseconds(100);
  static constexpr Clock::duration kCoolOff = std::chrono::seconds(1);

 private:
  // Moves the window to now, clearing the buckets it passes over; call with mu_ held.
  void Advance(Clock::time_point now);
  int64_t MaxPassLocked() const;
  double MinRtLocked() const;
  int64_t MaxFlightLocked() const;
  bool StillHotLocked(Clock::time_point now);

  const int64_t threshold_;
  CpuFunc cpu_;
  NowFunc now_;

  std::mutex mu_;
  std::array<int64_t, kBuckets> passes_{};
  std::array<double, kBuckets> rt_sum_ms_{};
  std::array<int64_t, kBuckets> rt_count_{};
  int current_ = 0;                   // the bucket that now falls in
  Clock::time_point current_start_;  // when it began
  int64_t flying_ = 0;
  double avg_flying_ = 0;
  bool dropped_recently_ = false;
  Clock::time_point drop_time_;
};

}  // namespace tav::http
