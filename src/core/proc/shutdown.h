#pragma once
// Shutdown listeners: functions run, all beside each other, when the process receives SIGTERM or
// SIGINT. If the process is still alive a grace time after the signal, it is killed.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace tav::proc {

void AddShutdownListener(std::function<void()> fn);

// Watches SIGTERM and SIGINT on the io_context; the first one starts the shutdown.
void WatchSignals(boost::asio::io_context& io, std::chrono::nanoseconds wait_time);

// Runs every listener beside the others (once per process, later calls do nothing) and starts the
// watchdog that kills the process after wait_time.
void Shutdown();

// The instant by which the process must be done once Shutdown has started (its start plus the
// wait time, when the watchdog kills it); the far future before that.
std::chrono::steady_clock::time_point ShutdownDeadline();

// Waits until every listener started by Shutdown has returned, or the timeout passes.
// True when all returned.
bool WaitListeners(std::chrono::nanoseconds timeout);

}  // namespace tav::proc
