/*
 * Keeps run() from returning on an idle context with a work guard, until the destructor drops the
 * guard and stops the context so that the threads can be joined.
 */
#include "support/io_runner.h"

namespace tav::support {

IoRunner::IoRunner(int threads) : work_(ctx_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IoRunner::~IoRunner() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace tav::support
