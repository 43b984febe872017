#pragma once
// The one way a test waits for something: poll a condition until it holds or a bound passes. A wait
// that runs out says what it waited for and how long, so a hung or broken behaviour fails at once with
// a message instead of sitting until ctest's time-out.
//
//   ASSERT_TRUE(support::WaitUntil([&] { return fake.Calls().size() == 3; }, 5s, "three calls recorded"));
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace tav::support {

template <class Condition>
::testing::AssertionResult WaitUntil(Condition&& condition, std::chrono::milliseconds limit,
                                     std::string_view what,
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(poll);
  }
  // One last look: the condition may have come true during the final poll interval.
  if (condition()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what << ", in vain";
}

}  // namespace tav::support
