#pragma once
// The native transport's side of one backend address: its HTTP/2 connections (one, and another each
// time every ready one carries as many streams as its server allows), redialled with backoff when
// they fail, and the choice of connection for each call. Calls while the address is failing fail at
// once with Unavailable, as the library's channel does; calls that wait for a connection
// (wait_for_ready) wait for the next dial, within their deadline.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "rpc/h2_connection.h"

namespace tav::rpc {

class NativeChannel final : public H2ConnectionOwner, public std::enable_shared_from_this<NativeChannel> {
 public:
  // address: "host:port" or "[v6]:port".
  static errors::Result<std::shared_ptr<NativeChannel>> New(boost::asio::any_io_executor io,
                                                            const std::string& address,
                                                            NativeSettings settings = {});
  ~NativeChannel() override;

  // Dials now unless a connection is up or being made.
  void Connect();
  // Runs a call on a connection of this address.
  void Run(std::unique_ptr<H2Stream> stream);
  // Closes the connections; calls from now on fail.
  void Shutdown();

  // The last dial failed and no connection is up (the library's TRANSIENT_FAILURE).
  bool Failing() const { return failing_flag_.load(std::memory_order_acquire); }
  // A connection takes calls.
  bool Ready() const { return ready_count_.load(std::memory_order_acquire) > 0; }
  // Connections open or being made (for tests and benchmarks).
  size_t Connections() const;
  const std::string& Address() const { return address_; }

  // Backoff between failed dials: from initial, times multiplier each failure, at most max, each
  // spread by +-jitter.
  static constexpr std::chrono::milliseconds kInitialBackoff{1000};
  static constexpr double kBackoffMultiplier = 1.6;
  static constexpr double kBackoffJitter = 0.2;
  static constexpr std::chrono::milliseconds kMaxBackoff{120000};
  // Connections per address at most; past it calls queue on the least loaded one.
  static constexpr size_t kMaxConnections = 16;

 private:
  NativeChannel(boost::asio::any_io_executor io, std::string address, std::string host, std::string port,
                NativeSettings settings);

  void OnReady(H2Connection& conn) override;
  void OnDraining(H2Connection& conn) override;
  void OnClosed(H2Connection& conn, const std::string& error, bool was_ready,
                std::vector<std::unique_ptr<H2Stream>> moved) override;
  void Resubmit(std::unique_ptr<H2Stream> stream) override;

  // Under mu_: a new connection, started by the caller once mu_ is released.
  std::shared_ptr<H2Connection> NewConnectionLocked();
  void Remove(H2Connection& conn);
  void ArmTimer();
  void OnTimer();
  void UpdateReady();

  boost::asio::any_io_executor io_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;  // the redial and waiting timer's
  boost::asio::steady_timer timer_;
  const std::string address_;
  const std::string host_;
  const std::string port_;
  const NativeSettings settings_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<H2Connection>> conns_;
  std::vector<std::unique_ptr<H2Stream>> waiting_;  // wait_for_ready calls while failing
  bool failing_ = false;
  bool shut_ = false;
  std::string last_error_;
  std::chrono::milliseconds backoff_{kInitialBackoff};
  std::chrono::steady_clock::time_point redial_at_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point last_quick_redial_{};
  std::atomic<bool> failing_flag_{false};
  std::atomic<int> ready_count_{0};
};

}  // namespace tav::rpc
