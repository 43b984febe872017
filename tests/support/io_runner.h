#pragma once
// An io_context run by background threads, and a way for a test's own thread to run a coroutine on it
// to completion, as the process does (requests on the io_context, start-up from the main thread).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace tav::support {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2);
  ~IoRunner();  // stops the context and joins the threads
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::any_io_executor Executor() { return ctx_.get_executor(); }
  boost::asio::io_context& Context() { return ctx_; }

  // Runs the coroutine on the context and waits for its result (rethrows what it threw).
  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tav::support
