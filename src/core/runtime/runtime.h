#pragma once
// The process's executors: one io_context run by one thread per core for every connection and
// request coroutine, and one blocking pool for work that may block (SQL, libcurl, file copies).
#include <cstddef>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace tav::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // io_threads 0: one per core.
  Runtime(std::size_t io_threads, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& Io() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  asio::thread_pool& BlockingPool() { return blocking_; }

  // Starts the I/O threads (idempotent).
  void Start();
  // Stops the io_context and joins the threads; later work is dropped.
  void Stop();

  // Runs an awaitable on the io_context from a thread that is not one of its own (start-up code)
  // and waits for its value.
  template <class T>
  T RunSync(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::size_t io_threads_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

// Runs fn on the blocking pool; awaiting the result resumes the calling coroutine on its own executor
// with fn's value. The work starts when the caller awaits.
//
// GCC 12 destroys a lambda or a brace-initialised temporary that is written inside a co_await
// expression twice (its captures are freed twice). Name such an object first:
//   auto query = [&] { return ...; };
//   auto rows = co_await Blocking(pool, query);
template <class F>
auto Blocking(asio::thread_pool& pool, F&& fn) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    auto work = [f = Fn(std::forward<F>(fn))]() mutable -> asio::awaitable<void> {
      f();
      co_return;
    };
    return asio::co_spawn(pool.get_executor(), std::move(work), asio::use_awaitable);
  } else {
    auto work = [f = Fn(std::forward<F>(fn))]() mutable -> asio::awaitable<R> { co_return f(); };
    return asio::co_spawn(pool.get_executor(), std::move(work), asio::use_awaitable);
  }
}

}  // namespace tav::runtime
