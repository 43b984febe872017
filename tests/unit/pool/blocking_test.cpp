#include "core/runtime/runtime.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tav::runtime {
namespace {

TEST(Blocking, RunsOnTheBlockingPoolAndHandsBackTheValueWithItsCaptures) {
  Runtime rt(1, 2);
  rt.Start();
  std::thread::id io_thread;
  std::thread::id work_thread;
  std::string got = rt.RunSync([&]() -> boost::asio::awaitable<std::string> {
    io_thread = std::this_thread::get_id();
    // A capture that owns heap memory: the work must neither lose it nor free it twice.
    std::string captured(1000, 'x');
    auto work = [captured, &work_thread] {
      work_thread = std::this_thread::get_id();
      return captured + "y";
    };
    co_return co_await Blocking(rt.BlockingPool(), work);
  }());
  EXPECT_EQ(got.size(), 1001u);
  EXPECT_NE(io_thread, work_thread);
}

}  // namespace
}  // namespace tav::runtime
