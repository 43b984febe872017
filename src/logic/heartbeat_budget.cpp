#include "logic/heartbeat_budget.h"

#include <algorithm>

namespace tav::logic {

DependencyBudget::Clock::duration DependencyBudget::Waited(Clock::time_point now) const {
  return waiting_ > 0 ? waited_ + (now - since_) : waited_;
}

DependencyBudget::Clock::time_point DependencyBudget::Until(Clock::time_point now) const {
  // A step joining a wait that is going on ends with it: the left-over is counted from its start.
  const Clock::time_point from = waiting_ > 0 ? since_ : now;
  const Clock::duration left = budget_ - waited_;
  if (left <= Clock::duration::zero()) return now;
  Clock::time_point until = end_;
  if (end_ - from > left) until = from + left;
  return std::max(until, now);
}

DependencyBudget::Clock::time_point DependencyBudget::Begin(Clock::time_point now) {
  const Clock::time_point until = Until(now);
  if (waiting_++ == 0) since_ = now;
  return until;
}

void DependencyBudget::End(Clock::time_point now) {
  if (waiting_ == 0) return;
  if (--waiting_ == 0) waited_ += now - since_;
}

}  // namespace tav::logic
