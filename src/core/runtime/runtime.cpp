/*
 * Runs one io_context on a fixed set of threads, held in run() by the work guard even when idle,
 * until Stop ends them and then the blocking pool.
 */
#include "core/runtime/runtime.h"

namespace tav::runtime {

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : io_(),
      guard_(asio::make_work_guard(io_)),
      blocking_(blocking_threads == 0 ? 32 : blocking_threads),
      io_threads_(io_threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : io_threads) {}

Runtime::~Runtime() { Stop(); }

void Runtime::Start() {
  if (started_) return;
  // Stays set after Stop, so a stopped runtime cannot be started again.
  started_ = true;
  for (std::size_t i = 0; i < io_threads_; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

void Runtime::Stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace tav::runtime
