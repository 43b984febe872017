#include "core/net/dial_backoff.h"

#include <algorithm>

namespace tav::net {

DialBackoff::DialBackoff() : DialBackoff(Policy{}) {}

DialBackoff::DialBackoff(Policy policy) : policy_(policy), random_(std::random_device{}()) {}

std::optional<DialBackoff::Turn> DialBackoff::Begin(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (failures_ == 0) return Turn{0, false};
  if (probing_ || now < next_) return std::nullopt;
  probing_ = true;
  return Turn{failures_, true};
}

void DialBackoff::Succeeded(const Turn& turn) {
  std::lock_guard lock(mu_);
  if (turn.probe) probing_ = false;
  failures_ = 0;
  last_ = {};
}

void DialBackoff::Failed(const Turn& turn, errors::Error err, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (turn.probe) probing_ = false;
  // A dial that began before a failure was counted (dials of a server that was well, begun side by
  // side) adds nothing: the pause is for the server, not for each dial that met its failure.
  if (turn.failures != failures_) {
    if (failures_ > 0) last_ = std::move(err);
    return;
  }
  ++failures_;
  last_ = std::move(err);
  Clock::duration pause = policy_.first;
  for (uint64_t i = 1; i < failures_ && pause < policy_.most; ++i) pause *= 2;
  pause = std::min(pause, policy_.most);
  std::uniform_int_distribution<Clock::rep> draw(pause.count() / 2, pause.count());
  next_ = now + Clock::duration(draw(random_));
}

void DialBackoff::Abandoned(const Turn& turn) {
  std::lock_guard lock(mu_);
  if (turn.probe) probing_ = false;
}

errors::Error DialBackoff::LastError() const {
  std::lock_guard lock(mu_);
  return last_;
}

uint64_t DialBackoff::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

DialBackoff::Clock::time_point DialBackoff::NextDial() const {
  std::lock_guard lock(mu_);
  return next_;
}

}  // namespace tav::net
