/*
 * Turns the first SIGTERM or SIGINT into one run of the listeners, each on its own detached
 * thread, beside a watchdog thread that kills the process when the wait time is over. The state
 * they share sits behind one mutex, and each listener that ends lowers the running count
 * WaitListeners waits on.
 */
#include "core/proc/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logger/logger.h"

namespace tav::proc {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> listeners;
  int running = 0;
  bool started = false;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Applies when Shutdown is called without WatchSignals before it.
  std::chrono::nanoseconds wait_time = std::chrono::milliseconds(5500);
};

State& S() {
  static State* s = new State();  // outlives every thread that may still touch it at exit
  return *s;
}

std::unique_ptr<boost::asio::signal_set> g_signals;

}  // namespace

void AddShutdownListener(std::function<void()> fn) {
  std::lock_guard lk(S().mu);
  S().listeners.push_back(std::move(fn));
}

void WatchSignals(boost::asio::io_context& io, std::chrono::nanoseconds wait_time) {
  {
    std::lock_guard lk(S().mu);
    S().wait_time = wait_time;
  }
  g_signals = std::make_unique<boost::asio::signal_set>(io, SIGTERM, SIGINT);
  // Waits once and is not armed again; later signals are still caught by the set but start
  // nothing.
  g_signals->async_wait([](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    logger::Infof("Got signal {}, shutting down...", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Shutdown();
  });
}

void Shutdown() {
  std::vector<std::function<void()>> listeners;
  std::chrono::nanoseconds wait_time;
  {
    std::lock_guard lk(S().mu);
    if (S().started) return;
    S().started = true;
    S().deadline = std::chrono::steady_clock::now() + S().wait_time;
    // Copied so that the listeners run without the lock, which they may need themselves; one added
    // after this point is not run.
    listeners = S().listeners;
    // Set before a thread starts, so that WaitListeners cannot see 0 while listeners are still to
    // come.
    S().running = static_cast<int>(listeners.size());
    wait_time = S().wait_time;
  }
  for (auto& fn : listeners) {
    std::thread([fn] {
      try {
        fn();
      } catch (const std::exception& e) {
        logger::Errorf("shutdown listener failed: {}", e.what());
      }
      std::lock_guard lk(S().mu);
      --S().running;
      S().cv.notify_all();
    }).detach();
  }
  std::thread([wait_time] {
    std::this_thread::sleep_for(wait_time);
    logger::Errorf("Still alive after {}, going to force kill the process...",
                   logger::FormatDuration(wait_time));
    // SIGKILL leaves no chance to flush, so the log is closed first.
    logger::Close();
    ::kill(::getpid(), SIGKILL);
  }).detach();
}

std::chrono::steady_clock::time_point ShutdownDeadline() {
  std::lock_guard lk(S().mu);
  return S().deadline;
}

bool WaitListeners(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(S().mu);
  // Before Shutdown the count is 0 and this returns true at once.
  return S().cv.wait_for(lk, timeout, [] { return S().running == 0; });
}

}  // namespace tav::proc
