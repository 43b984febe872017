#include "core/http/shedder.h"

#include <algorithm>
#include <cmath>

namespace tav::http {

namespace {
constexpr double kFlyingBeta = 0.9;  // weight of the smoothed number in flight against each new one
constexpr double kDefaultMinRtMs = 1000;  // with no answered request in the window: a long time, so nothing is shed
constexpr int64_t kBucketsPerSecond = std::chrono::seconds(1) / Shedder::kBucket;
}  // namespace

Shedder::Shedder(int64_t cpu_threshold, CpuFunc cpu, NowFunc now)
    : threshold_(cpu_threshold), cpu_(std::move(cpu)), now_(now ? std::move(now) : NowFunc(Clock::now)) {
  current_start_ = now_();
}

void Shedder::Advance(Clock::time_point now) {
  if (now < current_start_) return;
  const int64_t steps = (now - current_start_) / kBucket;
  if (steps <= 0) return;
  for (int64_t i = 1; i <= std::min<int64_t>(steps, kBuckets); ++i) {
    const int b = static_cast<int>((current_ + i) % kBuckets);
    passes_[b] = 0;
    rt_sum_ms_[b] = 0;
    rt_count_[b] = 0;
  }
  current_ = static_cast<int>((current_ + steps) % kBuckets);
  current_start_ += steps * kBucket;
}

// The bucket still filling is left out of both figures: it would understate the rate.
int64_t Shedder::MaxPassLocked() const {
  int64_t best = 1;
  for (int b = 0; b < kBuckets; ++b) {
    if (b != current_) best = std::max(best, passes_[b]);
  }
  return best;
}

double Shedder::MinRtLocked() const {
  double best = kDefaultMinRtMs;
  for (int b = 0; b < kBuckets; ++b) {
    if (b == current_ || rt_count_[b] == 0) continue;
    best = std::min(best, rt_sum_ms_[b] / static_cast<double>(rt_count_[b]));
  }
  return best;
}

int64_t Shedder::MaxFlightLocked() const {
  const double flight = static_cast<double>(MaxPassLocked() * kBucketsPerSecond) * MinRtLocked() / 1000;
  return std::max<int64_t>(1, static_cast<int64_t>(flight));
}

bool Shedder::StillHotLocked(Clock::time_point now) {
  if (!dropped_recently_) return false;
  if (now - drop_time_ < kCoolOff) return true;
  dropped_recently_ = false;
  return false;
}

bool Shedder::Allow() {
  // Read before the lock: the CPU figure comes from another thread.
  const bool overloaded = cpu_() >= threshold_;
  const auto now = now_();
  std::lock_guard lock(mu_);
  Advance(now);
  if (overloaded || StillHotLocked(now)) {
    const int64_t max_flight = MaxFlightLocked();
    if (static_cast<int64_t>(avg_flying_) > max_flight && flying_ > max_flight) {
      dropped_recently_ = true;
      drop_time_ = now;
      return false;
    }
  }
  ++flying_;
  return true;
}

void Shedder::Done(Clock::duration rt, bool passed) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  Advance(now);
  --flying_;
  // The smoothed figure follows at each end only: it lags behind a sudden rise, so that a burst is
  // let in before shedding starts, and behind a fall, so that shedding eases off gradually.
  avg_flying_ = avg_flying_ * kFlyingBeta + static_cast<double>(flying_) * (1 - kFlyingBeta);
  if (!passed) return;
  passes_[current_] += 1;
  rt_sum_ms_[current_] += std::ceil(std::chrono::duration<double, std::milli>(rt).count());
  rt_count_[current_] += 1;
}

Shedder::State Shedder::Snapshot() {
  State s;
  s.cpu = cpu_();
  const auto now = now_();
  std::lock_guard lock(mu_);
  Advance(now);
  s.max_pass = MaxPassLocked();
  s.min_rt_ms = MinRtLocked();
  s.max_flight = MaxFlightLocked();
  s.flying = flying_;
  s.avg_flying = avg_flying_;
  s.hot = dropped_recently_ && now - drop_time_ < kCoolOff;
  return s;
}

}  // namespace tav::http
