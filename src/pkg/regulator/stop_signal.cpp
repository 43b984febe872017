/*
 * Waits by racing a timer against a receive on a channel that nothing is sent on: closing the
 * channel is the signal. The atomic flag is set before the close, so later calls see the stop
 * without waiting.
 */
#include "pkg/regulator/stop_signal.h"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/on_strand.h"

namespace tav::regulator {

namespace asio = boost::asio;

StopSignal::StopSignal(asio::any_io_executor ex) : channel_(std::move(ex), 0) {}

bool StopSignal::Stop() {
  if (stopped_.exchange(true)) return false;
  // Closing wakes every waiting receiver, and every later receive fails at once.
  channel_.close();
  return true;
}

asio::awaitable<bool> StopSignal::Sleep(std::chrono::nanoseconds d) {
  if (stopped_.load()) co_return false;
  co_return co_await runtime::OnStrand(SleepHere(d));
}

asio::awaitable<bool> StopSignal::SleepHere(std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto stop = channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(tick) || std::move(stop));
  // With as_tuple a closed channel completes the receive instead of throwing, so index 0 means the
  // timer won. The flag is read again because a stop can land just as the time runs out.
  co_return first.index() == 0 && !stopped_.load();
}

}  // namespace tav::regulator
