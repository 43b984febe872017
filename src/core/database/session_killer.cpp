#include "core/database/session_killer.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "core/logger/logger.h"

namespace tav::database {

namespace {

constexpr unsigned kNoSuchThread = 1094;  // ER_NO_SUCH_THREAD: the server has let it go already

// When the server started, in whole seconds since the Unix epoch (two readings may differ by one).
int64_t ServerStart(soci::session& s) {
  long long start = 0;
  s << "SELECT CAST(UNIX_TIMESTAMP() - VARIABLE_VALUE AS SIGNED) FROM information_schema.GLOBAL_STATUS "
       "WHERE VARIABLE_NAME = 'UPTIME'",
      soci::into(start);
  return start;
}

bool SameServer(int64_t a, int64_t b) { return std::llabs(a - b) <= 2; }

}  // namespace

SessionKiller::SessionKiller(Opener open, std::function<void()> released)
    : open_(std::move(open)), released_(std::move(released)) {}

SessionKiller::~SessionKiller() { Stop(); }

void SessionKiller::Start() {
  thread_ = std::thread([this] { Run(); });
}

void SessionKiller::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SessionKiller::Kill(uint64_t thread_id) {
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(Job{thread_id, epoch_, false, false});
    ++pending_;
  }
  cv_.notify_all();
}

bool SessionKiller::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

size_t SessionKiller::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void SessionKiller::Run() {
  std::vector<Job> jobs;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Woken by a kill; while killed sessions are still listed, or the kept session is to be opened
      // again, every little while as well.
      auto wake = [this] { return stop_ || !incoming_.empty(); };
      if (jobs.empty() && connected_) {
        cv_.wait(lock, wake);
      } else {
        const auto next = connected_
                              ? std::chrono::steady_clock::now() + kRecheck
                              : std::max(backoff_.NextDial(), std::chrono::steady_clock::now() + kRecheck);
        cv_.wait_until(lock, next, wake);
      }
      if (stop_) return;
      jobs.insert(jobs.end(), incoming_.begin(), incoming_.end());
      incoming_.clear();
    }
    if (Connect() && !jobs.empty()) Work(jobs);
  }
}

bool SessionKiller::Connect() {
  if (session_) return true;
  auto turn = backoff_.Begin();
  if (!turn) return false;
  errors::Error err;
  try {
    auto s = open_();
    if (s) {
      const int64_t start = ServerStart(**s);
      backoff_.Succeeded(*turn);
      session_ = std::move(*s);
      std::lock_guard lock(mu_);
      // Kills asked for before the server restarted name threads of the server that went: the
      // jobs keep the start time they were asked under, and Work gives their places back unkilled.
      epoch_ = start;
      connected_ = true;
      return true;
    }
    err = s.error();
  } catch (const std::exception& e) {
    err = errors::Error::New(e.what());
  }
  backoff_.Failed(*turn, err);
  logger::Errorf("open the session that ends cut-off statements failed: {}", err);
  return false;
}

void SessionKiller::Work(std::vector<Job>& jobs) {
  int64_t epoch;
  {
    std::lock_guard lock(mu_);
    epoch = epoch_;
  }
  std::set<uint64_t> listed;
  try {
    for (Job& j : jobs) {
      if (j.killed) continue;
      if (j.epoch != 0 && !SameServer(j.epoch, epoch)) {
        // The server that had it is gone, and it with it; its id may name another thread now.
        j.killed = j.gone = true;
        continue;
      }
      try {
        *session_ << "KILL CONNECTION " + std::to_string(j.id);
      } catch (const soci::mysql_soci_error& e) {
        if (e.get_error_category() == soci::soci_error::connection_error) throw;
        // Gone already (no such thread), or not ours to kill: the processlist says when it goes.
        if (e.err_num_ != kNoSuchThread) logger::Errorf("kill cut-off session {} failed: {}", j.id, e.what());
      }
      j.killed = true;
    }
    std::string ids;
    for (const Job& j : jobs) {
      if (!j.gone) ids += (ids.empty() ? "" : ",") + std::to_string(j.id);
    }
    if (!ids.empty()) {
      soci::rowset<long long> rows =
          (session_->prepare << "SELECT ID FROM information_schema.PROCESSLIST WHERE ID IN (" + ids + ")");
      for (long long id : rows) listed.insert(static_cast<uint64_t>(id));
    }
  } catch (const std::exception& e) {
    logger::Errorf("end cut-off sessions on the server failed: {}", e.what());
    session_.reset();
    std::lock_guard lock(mu_);
    connected_ = false;
    return;
  }
  size_t released = 0;
  std::erase_if(jobs, [&](const Job& j) {
    if (!j.gone && listed.contains(j.id)) return false;
    ++released;
    return true;
  });
  {
    std::lock_guard lock(mu_);
    pending_ -= released;
  }
  for (size_t i = 0; i < released; ++i) released_();
}

}  // namespace tav::database
