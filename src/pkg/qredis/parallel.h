/*
 * RunAll settles the empty and single-task cases itself and passes longer lists, under
 * runtime::OnStrand, to detail::RunAllHere, which spawns the tasks on the current executor and
 * awaits them as one group.
 */
#pragma once
// Runs coroutines beside each other on the caller's strand (see runtime::OnStrand) and waits for all
// of them; the results in the tasks' order.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <vector>

#include "core/runtime/on_strand.h"

namespace tav::qredis {

namespace detail {
template <class T>
boost::asio::awaitable<std::vector<T>> RunAllHere(std::vector<boost::asio::awaitable<T>> tasks) {
  namespace asio = boost::asio;
  std::vector<T> out;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  // A deferred co_spawn only describes the operation; the group below starts them.
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // By now all tasks have ended. The first exception in task order is rethrown and the other
  // tasks' values are dropped; a failure carried inside T is an ordinary value here.
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  for (auto& r : results) out.push_back(std::move(r));
  co_return out;
}
}  // namespace detail

template <class T>
boost::asio::awaitable<std::vector<T>> RunAll(std::vector<boost::asio::awaitable<T>> tasks) {
  std::vector<T> out;
  if (tasks.empty()) co_return out;
  // A lone task is awaited directly, without a group or OnStrand.
  if (tasks.size() == 1) {
    out.push_back(co_await std::move(tasks.front()));
    co_return out;
  }
  co_return co_await runtime::OnStrand(detail::RunAllHere(std::move(tasks)));
}

}  // namespace tav::qredis
