/*
 * Keeps the jobs sorted by due time, so the front entry alone decides what runs next and how long
 * to wait. Add and RunDue both place entries through MoveIntoPlace, and RunDue runs at most one
 * job per call.
 */
#include "pkg/qtask/task_list.h"

#include <exception>
#include <vector>

#include "core/logger/logger.h"

namespace tav::qtask {

void TaskList::MoveIntoPlace(std::list<taskEntry>::iterator it) {
  // Before the first other entry due strictly later; entries due at the same time keep the order
  // in which they were placed.
  for (auto at = list_.begin(); at != list_.end(); ++at) {
    if (at != it && at->next > it->next) {
      // Splicing relinks the node without copying the entry or its job, and iterators to it stay
      // valid.
      list_.splice(at, list_, it);
      return;
    }
  }
  list_.splice(list_.end(), list_, it);
}

Duration TaskList::Left() const {
  if (list_.empty()) return kIdleWait;
  return list_.front().next - now_();
}

Duration TaskList::Add(taskEntry e) {
  list_.push_back(std::move(e));
  MoveIntoPlace(std::prev(list_.end()));
  return Left();
}

void TaskList::Remove(int64_t id) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->taskId == id) {
      list_.erase(it);
      return;
    }
  }
}

Duration TaskList::RunDue() {
  if (list_.empty()) return kIdleWait;
  auto first = list_.begin();
  if (const Duration left = first->next - now_(); left > Duration::zero()) return left;

  Duration wish{};
  try {
    // The entry stays listed while its job runs; a cancellation made by the job is only queued by
    // the scheduler, so first remains valid here.
    wish = first->executor();
  } catch (const std::exception& e) {
    logger::Errorf("task {} failed: {}", first->taskId, e.what());
  } catch (...) {
    logger::Errorf("task {} failed", first->taskId);
  }
  // The clock is read again after the job: with a 10 s interval, a run from 10 s to 13 s is next
  // due at 23 s, and missed runs are not made up.
  first->next = now_() + (wish > Duration::zero() ? wish : first->interval);
  if (first->wantTimes > 0 && ++first->runTimes >= first->wantTimes) {
    list_.erase(first);
  } else {
    MoveIntoPlace(first);
  }
  return Left();
}

std::vector<int64_t> TaskList::Ids() const {
  std::vector<int64_t> ids;
  for (const auto& e : list_) ids.push_back(e.taskId);
  return ids;
}

}  // namespace tav::qtask
