#pragma once
// A one-shot stop signal for background loops: Sleep waits for a time or the signal, whichever comes
// first, and Stop may be called from any thread, any number of times.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tav::regulator {

class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor ex);

  // True the first time only.
  bool Stop();
  bool Stopped() const { return stopped_.load(); }
  // True when the time passed, false when the signal came (at once if it already had).
  boost::asio::awaitable<bool> Sleep(std::chrono::nanoseconds d);

 private:
  // Sleep's wait, on a strand (the time and the signal race in a parallel group).
  boost::asio::awaitable<bool> SleepHere(std::chrono::nanoseconds d);
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::atomic<bool> stopped_{false};
  Channel channel_;
};

}  // namespace tav::regulator
