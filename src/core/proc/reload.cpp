/*
 * Keeps one asynchronous wait on SIGHUP going by arming it again after each run of the function.
 */
#include "core/proc/reload.h"

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <memory>

namespace tav::proc {

namespace {

struct Watch {
  Watch(boost::asio::io_context& io, std::function<void()> f) : signals(io, SIGHUP), fn(std::move(f)) {}
  boost::asio::signal_set signals;
  std::function<void()> fn;

  void Next() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      fn();
      // Armed only after fn returns, so two runs never overlap.
      Next();
    });
  }
};

// Holds the object whose address the pending wait has captured.
std::unique_ptr<Watch> g_watch;

}  // namespace

void IgnoreReload() { ::signal(SIGHUP, SIG_IGN); }

void WatchReload(boost::asio::io_context& io, std::function<void()> fn) {
  g_watch = std::make_unique<Watch>(io, std::move(fn));
  g_watch->Next();
}

}  // namespace tav::proc
