#pragma once
// SIGHUP, the reload signal of daemons (logrotate sends it after moving the log files away): it never
// ends the process. Until WatchReload it is ignored; from then on each one runs the reload function.
#include <boost/asio/io_context.hpp>
#include <functional>

namespace tav::proc {

// Ignores SIGHUP (its default action ends the process) until WatchReload takes it over. Call it first
// thing in main.
void IgnoreReload();

// Runs fn on one of the io_context's threads for each SIGHUP, one at a time. fn must not block for
// long: it runs among the requests.
void WatchReload(boost::asio::io_context& io, std::function<void()> fn);

}  // namespace tav::proc
