#pragma once
// How long one heartbeat may wait on each thing it depends on: the management service, Redis and the
// database. A dependency that is down fails at once, and the heartbeat answers without its part. One
// that hangs instead (a stopped server still accepts connections and takes requests, it never
// answers) would hold every step that uses it until the request's deadline, and the terminal would
// get 503 "Request Timeout" instead of its reply. So each dependency gets a budget, a fixed share of
// the request's time, and its steps wait no longer than the budget has left: the time during which
// at least one step waited on the dependency is taken off, and once the budget is gone the
// dependency's remaining steps give up at once (their deadline has already passed). A hung
// dependency thus costs the heartbeat its share once, and the reply ends as it ends with the
// dependency down.
//
// Steps that run beside each other share the wait: a step that begins while another one of the same
// dependency is waiting gets the same end, and the time they waited together is taken off once.
//
// Not thread-safe: the steps of one heartbeat all run on its request's strand.
#include <chrono>

namespace tav::logic {

class DependencyBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // budget: the most the steps may wait in all; end: no step waits past it (the request's deadline,
  // less what the steps after the last one need). Clock::time_point::max() for end means none.
  DependencyBudget(Clock::duration budget, Clock::time_point end) : budget_(budget), end_(end) {}

  // The wait of one step: Until() is its deadline. The wait ends when the step goes.
  class Step {
   public:
    Step(DependencyBudget& b, Clock::time_point now) : b_(b), until_(b.Begin(now)) {}
    ~Step() { b_.End(Clock::now()); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    Clock::time_point Until() const { return until_; }

   private:
    DependencyBudget& b_;
    Clock::time_point until_;
  };

  Step Wait(Clock::time_point now = Clock::now()) { return Step(*this, now); }

  // The deadline a step beginning at now gets, without beginning one.
  Clock::time_point Until(Clock::time_point now) const;
  // Time the steps have waited so far (ended waits and the one going on at now).
  Clock::duration Waited(Clock::time_point now) const;
  // Nothing left: a step beginning at now gives up at once.
  bool Spent(Clock::time_point now) const { return Until(now) <= now; }

  // The explicit form of Step, for tests.
  Clock::time_point Begin(Clock::time_point now);
  void End(Clock::time_point now);

 private:
  Clock::duration budget_;
  Clock::time_point end_;
  Clock::duration waited_{0};  // waits that have ended
  int waiting_ = 0;            // steps waiting now
  Clock::time_point since_{};  // when the wait going on began (waiting_ > 0)
};

}  // namespace tav::logic
