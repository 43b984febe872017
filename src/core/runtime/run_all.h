#pragma once
// Runs coroutines beside each other on the caller's strand (see OnStrand) and waits for all of
// them. A task that throws does not stop the others; once all have ended, the first failure (in
// task order) is thrown again in the caller.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <vector>

#include "core/runtime/on_strand.h"

namespace tav::runtime {

namespace detail {
inline boost::asio::awaitable<void> RunAllHere(std::vector<boost::asio::awaitable<void>> tasks) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}
}  // namespace detail

inline boost::asio::awaitable<void> RunAll(std::vector<boost::asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  if (tasks.size() == 1) {
    co_await std::move(tasks.front());
    co_return;
  }
  co_await OnStrand(detail::RunAllHere(std::move(tasks)));
}

}  // namespace tav::runtime
