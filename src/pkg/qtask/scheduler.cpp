#include "pkg/qtask/scheduler.h"

#include <algorithm>

namespace tav::qtask {

namespace {

// The time of the call in Unix nanoseconds; a call within the same nanosecond as an earlier one gets
// the next number instead, so that ids stay unique.
int64_t NextId() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load();
  int64_t id;
  do {
    id = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, id));
  return id;
}

}  // namespace

LocalTaskScheduler::LocalTaskScheduler() : thread_([this] { doCron(); }) {}

LocalTaskScheduler::~LocalTaskScheduler() {
  Close();
  if (thread_.joinable()) {
    if (OnOwnThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void LocalTaskScheduler::doCron() {
  std::unique_lock lock(mu_);
  auto wake = Clock::now() + TaskList::kIdleWait;
  while (!closed_) {
    cv_.wait_until(lock, wake, [this] { return closed_ || !queue_.empty(); });
    if (closed_) break;
    if (!queue_.empty()) {
      std::deque<std::shared_ptr<HandOver>> batch;
      batch.swap(queue_);
      for (const auto& h : batch) h->taken = true;
      handed_.notify_all();
      // The list is this thread's alone.
      lock.unlock();
      bool added = false;
      Duration left{};
      for (const auto& h : batch) {
        if (h->is_add) {
          left = list_.Add(std::move(h->entry));
          added = true;
        } else {
          list_.Remove(h->id);
        }
      }
      lock.lock();
      if (added) wake = Clock::now() + left;
      continue;
    }
    if (Clock::now() < wake) continue;
    // The timer has fired: one due job runs; when another is due already the next look comes at
    // once, after any hand-over that is waiting.
    lock.unlock();
    const Duration left = list_.RunDue();
    lock.lock();
    wake = Clock::now() + left;
  }
  handed_.notify_all();
}

bool LocalTaskScheduler::Hand(const std::shared_ptr<HandOver>& h) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  queue_.push_back(h);
  cv_.notify_one();
  // A job that adds or cancels on its own scheduler cannot wait for its own thread: its hand-over is
  // taken as soon as the job returns.
  if (OnOwnThread()) return true;
  handed_.wait(lock, [&] { return h->taken || closed_; });
  if (h->taken) return true;
  queue_.erase(std::remove(queue_.begin(), queue_.end(), h), queue_.end());
  return false;
}

errors::Result<int64_t> LocalTaskScheduler::AddTask(Task task, Duration interval, int64_t times) {
  if (interval <= Duration::zero()) return errors::Fail("interval must greater than zero");
  if (times < 0) return errors::Fail("times must greater or equal than zero");
  if (!task) return errors::Fail("task is nil");
  if (closed_) return errors::Fail("scheduler closed");
  auto h = std::make_shared<HandOver>();
  h->is_add = true;
  h->entry = taskEntry{NextId(), std::move(task), interval, times, 0, Clock::now() + interval};
  const int64_t id = h->entry.taskId;
  if (!Hand(h)) return errors::Fail("scheduler closed");
  return id;
}

void LocalTaskScheduler::CancelTask(int64_t id) {
  if (closed_) return;
  auto h = std::make_shared<HandOver>();
  h->id = id;
  Hand(h);
}

errors::Error LocalTaskScheduler::Close() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !closed_.exchange(true);
  }
  cv_.notify_all();
  handed_.notify_all();
  if (first && thread_.joinable() && !OnOwnThread()) thread_.join();
  return {};
}

std::shared_ptr<Scheduler> NewLocalTaskScheduler() { return std::make_shared<LocalTaskScheduler>(); }

}  // namespace tav::qtask
