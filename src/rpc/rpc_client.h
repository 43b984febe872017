#pragma once
// The connection side of one backend service: where its instances are (fixed addresses, a gRPC
// target, or etcd), one gRPC channel per live address, and a round-robin choice among them for each
// call. Built once at start-up and shared by every request; the address set changes under it as
// etcd reports backends coming and going, and a call keeps the channel it picked until it ends.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "rpc/client_conf.h"
#include "rpc/targets.h"

namespace grpc {
class Channel;
}

namespace tav::rpc {

class EtcdWatcher;

class NativeChannel;

// One live address with its channel and the service's stub on that channel (the library transport),
// or its native channel.
struct Backend {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<void> stub;  // the service's generated Stub; see RpcClient::StubMaker
  std::shared_ptr<NativeChannel> native;
};

class RpcClient {
 public:
  // Makes the service's stub on a channel (the generated Service::NewStub).
  using StubMaker = std::function<std::shared_ptr<void>(const std::shared_ptr<grpc::Channel>&)>;

  // How long start-up waits for a ready connection unless NonBlock is set.
  static constexpr std::chrono::seconds kDialWait{5};

  // service: the full service name, for messages ("orvel.service.tav.management.Management").
  // Without NonBlock this waits up to dial_wait for a ready connection and fails with
  // "rpc dial: no ready connection for <service>" when none comes.
  // io: the executor of the native transport's connections (the I/O threads); the library transport
  // ignores it.
  static errors::Result<std::shared_ptr<RpcClient>> New(const RpcClientConf& conf, std::string service,
                                                        StubMaker make_stub,
                                                        std::chrono::milliseconds dial_wait = kDialWait,
                                                        boost::asio::any_io_executor io = {});
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // The backend for the next call, round-robin over the live addresses, passing over those whose
  // connection has failed while another is usable; null when there is none.
  std::shared_ptr<const Backend> Pick();
  // Replaces the address set; channels of addresses still present are kept.
  void SetAddresses(const std::vector<std::string>& addresses);
  std::vector<std::string> Addresses() const;

  const std::string& Service() const { return service_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }
  bool Native() const { return native_; }

 private:
  RpcClient(std::string service, StubMaker make_stub, std::chrono::milliseconds timeout, bool native,
            boost::asio::any_io_executor io);
  // Null for an address the native transport cannot dial (it is left out, and counted).
  std::shared_ptr<const Backend> MakeBackend(const std::string& address, bool raw_target) const;
  // True when the backend's connection has failed (the library's TRANSIENT_FAILURE).
  static bool Failing(const Backend& b);
  static bool IsReady(const Backend& b);
  // True when a channel reaches READY before deadline.
  bool WaitReady(std::chrono::steady_clock::time_point deadline);

  using Snapshot = std::vector<std::shared_ptr<const Backend>>;

  std::string service_;
  StubMaker make_stub_;
  std::chrono::milliseconds timeout_;
  bool native_;
  boost::asio::any_io_executor io_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> backends_;
  std::atomic<uint64_t> next_{0};
  std::unique_ptr<EtcdWatcher> watcher_;  // only for an etcd prefix
};

}  // namespace tav::rpc
