#pragma once
// The jobs of the local task scheduler in the order they fall due, and the step that runs the first
// one when it is due. Only the scheduler's own thread touches a list, so it takes no lock; its clock
// is handed in, so that its steps can be followed without waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>

namespace tav::qtask {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// A job: returns the delay it wishes until its next run (0 or less: its interval).
using Task = std::function<Duration()>;

struct taskEntry {
  int64_t taskId = 0;
  Task executor;
  Duration interval{};
  int64_t wantTimes = 0;  // runs wanted; 0: without end
  int64_t runTimes = 0;   // runs done, counted only when wantTimes > 0
  Clock::time_point next;
};

class TaskList {
 public:
  // How long the scheduler sleeps with no job listed.
  static constexpr Duration kIdleWait = std::chrono::seconds(1);

  explicit TaskList(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Puts the entry in its place among the others (after those due at the same time) and gives the
  // time left until the first listed job is due.
  Duration Add(taskEntry e);
  // Removes the first entry with this id, if any.
  void Remove(int64_t id);
  // Runs the first job if it is due: its next run is now plus the delay it asks for (or its
  // interval); when it has had all its runs it leaves the list, otherwise it goes back into its
  // place in time order. A job that throws counts as a run that asked for its interval. Gives the
  // time left until the first listed job is due (negative or zero: run again at once), or the idle
  // wait when the list is empty.
  Duration RunDue();
  // The time left until the first listed job is due; the idle wait when there is none.
  Duration Left() const;

  size_t Size() const { return list_.size(); }
  // The ids in list order.
  std::vector<int64_t> Ids() const;

 private:
  void MoveIntoPlace(std::list<taskEntry>::iterator it);

  std::function<Clock::time_point()> now_;
  std::list<taskEntry> list_;
};

}  // namespace tav::qtask
