#pragma once
// Runs a coroutine on a strand of the caller's executor, unless the caller is on a strand already.
//
// Asio's parallel groups (make_parallel_group, the awaitable operators || and &&) finish setting up
// after they have started their operations. On an executor run by several threads without a strand,
// an operation that completes at once on another thread can end the group while it is still being
// set up (a data race on its cancellation slot, found by ThreadSanitizer; Asio issue 1348). Every
// coroutine that starts a group goes through here, so its operations complete on its strand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tav::runtime {

// True when ex is a strand (of an io_context or of any executor).
inline bool IsStrand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

template <class T>
boost::asio::awaitable<T> OnStrand(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (IsStrand(ex)) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(op), asio::use_awaitable);
}

}  // namespace tav::runtime
