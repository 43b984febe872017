#pragma once
// Whether a backend service can be reached now: a TCP connection to at least one of its addresses
// within a bound. The addresses are found as the service's client finds them (fixed, from etcd under
// the client's key, or a gRPC target text), independently of the client, so that the answer does not
// depend on which transport carries the calls.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "rpc/client_conf.h"

namespace tav::rpc {
class EtcdWatcher;
}

namespace tav::svc {

class BackendProbe {
 public:
  struct Result {
    size_t endpoints = 0;  // addresses known now
    size_t reachable = 0;  // of them, those that took a connection within the bound
    errors::Error err;     // why none did; absent when one did
  };

  // An error for settings that name no service (the configuration loader refuses those already).
  static errors::Result<std::unique_ptr<BackendProbe>> New(const rpc::RpcClientConf& conf);
  ~BackendProbe();
  BackendProbe(const BackendProbe&) = delete;
  BackendProbe& operator=(const BackendProbe&) = delete;

  // Tries every address beside the others, each for at most bound. Runs on the caller's executor, which
  // must be a strand; a gRPC target text is tried on the blocking pool.
  boost::asio::awaitable<Result> Check(std::chrono::milliseconds bound, boost::asio::thread_pool& blocking);

  // "host:port" addresses now (for a gRPC target text: the text itself).
  std::vector<std::string> Addresses() const;

 private:
  BackendProbe() = default;

  mutable std::mutex mu_;
  std::vector<std::string> addresses_;      // fixed, or the latest set etcd gave
  std::unique_ptr<rpc::EtcdWatcher> etcd_;  // for an etcd prefix
  std::string target_;                      // a gRPC target text
};

}  // namespace tav::svc
