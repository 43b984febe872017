#include "pkg/qsync/sync_task_manager.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "core/logger/logger.h"
#include "core/metrics/registry.h"

namespace tav::qsync {

const errors::Error ErrManagerClosed = errors::Error::New("manager is closed");

namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '.';
    out += names[i];
  }
  return out;
}

// The metrics label of a job: its name without the last part, which names the terminal it is for
// ("server.heartbeat.reportClientStatus" of "server.heartbeat.reportClientStatus.<devsn>"), so that
// the label values stay few.
std::string FamilyOf(const std::vector<std::string>& names) {
  if (names.size() < 2) return JoinNames(names);
  return JoinNames(std::vector<std::string>(names.begin(), names.end() - 1));
}

metrics::CounterFamily& Tasks() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_sync_tasks_total",
      "Jobs of the synchronous task manager by name family and outcome: ok (an attempt succeeded), failed "
      "(every attempt failed: the report is dropped), timeout (the job's deadline passed first), refused (not "
      "handed over: manager closed or no worker in time).",
      {"family", "outcome"});
  return f;
}

metrics::CounterFamily& Retries() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_sync_task_retries_total", "Attempts of jobs after their first, by name family.", {"family"});
  return f;
}

metrics::GaugeFamily& Pending() {
  static auto& f = metrics::Registry::Default().Gauge(
      "tav_sync_tasks_pending", "Jobs handed to the manager and not ended (waiting for a worker or running).");
  return f;
}

}  // namespace

void DeclareMetrics() { Pending().With({}); }

namespace {

class syncTaskMgr : public SyncTaskManager, public std::enable_shared_from_this<syncTaskMgr> {
 public:
  syncTaskMgr(const SyncTaskManagerConfig& cfg, std::shared_ptr<pool::WorkerPool> pool)
      : cfg_(cfg), pool_(std::move(pool)) {}

  using SyncTaskManager::Submit;

  asio::awaitable<errors::Error> Submit(SyncTask task, std::vector<std::string> names,
                                        opctx::Clock::time_point wait_until) override {
    if (closed_.load() != 0) {
      Tasks().Inc({FamilyOf(names), "refused"});
      co_return ErrManagerClosed;
    }
    auto self = shared_from_this();
    // Counted from here, so that a shutdown waiting for the jobs also waits for those still
    // waiting for a worker.
    Started();
    // A named task rather than a temporary in the co_await expression: GCC 12 destroys such a
    // temporary argument of a coroutine twice.
    pool::Task job = [self, task = std::move(task), name = JoinNames(names),
                      family = FamilyOf(names)]() -> asio::awaitable<void> {
      struct Finish {
        syncTaskMgr* m;
        ~Finish() { m->Finished(); }
      } finish{self.get()};
      co_await self->run(task, name, family);
    };
    errors::Error err = co_await pool_->Submit(std::move(job), wait_until);
    if (err) {
      Tasks().Inc({FamilyOf(names), "refused"});
      Finished();
    }
    co_return err;
  }

  std::shared_ptr<DetailQueue> SubscribeDetail(std::shared_ptr<DetailQueue> queue) override {
    if (!queue) queue = DetailQueue::New(0);
    std::unique_lock lock(locker_);
    // Tested under the lock so that a queue added here is always closed by Close.
    if (closed_.load() != 0) {
      queue->Close();
      return queue;
    }
    detailChan_.push_back(queue);
    return queue;
  }

  bool WaitIdle(std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(pending_mu_);
    return pending_cv_.wait_until(lock, until, [this] { return pending_ == 0; });
  }

  errors::Error Close() override {
    int32_t open = 0;
    if (!closed_.compare_exchange_strong(open, 1)) return {};
    std::unique_lock lock(locker_);
    for (auto& q : detailChan_) q->Close();
    return {};
  }

 private:
  void Started() {
    Pending().Add({}, 1);
    std::lock_guard lock(pending_mu_);
    ++pending_;
  }
  void Finished() {
    Pending().Add({}, -1);
    std::lock_guard lock(pending_mu_);
    if (--pending_ == 0) pending_cv_.notify_all();
  }

  asio::awaitable<void> run(const SyncTask& task, const std::string& name, const std::string& family) {
    TaskDetail detail;
    detail.Name = name;
    detail.StartMilliTimestamp = NowMillis();
    detail.RetryInterval = cfg_.RetryInterval;
    TaskContext ctx{std::chrono::steady_clock::now() + cfg_.Timeout};

    // The detail is published on every way out, also when the job throws (a programming fault,
    // which the pool then logs).
    std::exception_ptr fault;
    bool done = false;
    try {
      for (int64_t i = 0; i <= cfg_.Retry; ++i) {
        if (ctx.Expired()) {
          detail.IsTimeout = true;
          break;
        }
        detail.Retries = i;
        auto started = std::chrono::steady_clock::now();
        errors::Error err = co_await task(ctx);
        detail.Durations.push_back(std::chrono::steady_clock::now() - started);
        if (!err) {
          done = true;
          break;
        }
        detail.Errs.push_back(std::move(err));
      }
    } catch (...) {
      fault = std::current_exception();
    }

    detail.EndMilliTimestamp = NowMillis();
    // The details reach the log only through a subscriber that may miss some; a job that never
    // succeeded (a report that was not delivered) is logged here whatever happens to its detail.
    if (!done && !fault) {
      logger::Errorf("sync task gave up, named {} after {} attempts{}, last error: {}", name,
                     detail.Durations.size(), detail.IsTimeout ? " and its deadline" : "",
                     detail.Errs.empty() ? std::string("none") : detail.Errs.back().Text());
    }
    if (metrics::Enabled()) {
      const bool ok = !fault && detail.Errs.size() < detail.Durations.size();
      Tasks().Inc({family, ok ? "ok" : detail.IsTimeout ? "timeout" : "failed"});
      if (detail.Retries > 0) Retries().Inc({family}, static_cast<uint64_t>(detail.Retries));
    }
    publish(std::move(detail));
    if (fault) std::rethrow_exception(fault);
  }

  void publish(TaskDetail detail) {
    std::shared_lock lock(locker_);
    if (closed_.load() != 0) return;
    for (auto& q : detailChan_) q->TryPush(detail);
  }

  SyncTaskManagerConfig cfg_;
  std::shared_ptr<pool::WorkerPool> pool_;
  std::shared_mutex locker_;
  std::vector<std::shared_ptr<DetailQueue>> detailChan_;
  std::atomic<int32_t> closed_{0};
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  int64_t pending_ = 0;  // jobs handed over and not ended
};

}  // namespace

std::shared_ptr<SyncTaskManager> NewSyncTaskManager(const SyncTaskManagerConfig& cfg,
                                                    std::shared_ptr<pool::WorkerPool> pool) {
  return std::make_shared<syncTaskMgr>(cfg, std::move(pool));
}

std::string DetailLogText(const TaskDetail& detail) {
  return fmt::format("sync task run finish, named {} retries {} times has {} errors {} used durations {}",
                     detail.Name, detail.Retries, detail.Errs.size(), FormatErrors(detail.Errs),
                     FormatDurations(detail.Durations));
}

errors::Error SubmitDetailLogger(const std::shared_ptr<SyncTaskManager>& mgr,
                                 const std::shared_ptr<pool::WorkerPool>& pool) {
  return pool->SubmitDetached([mgr]() -> asio::awaitable<void> {
    auto queue = mgr->SubscribeDetail(DetailQueue::New(50));
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    while (auto detail = co_await queue->Receive()) {
      // The text is made only for a line that is written.
      if (logger::Enabled(logger::Level::kInfo)) logger::Infof("{}", DetailLogText(*detail));
    }
  });
}

}  // namespace tav::qsync
