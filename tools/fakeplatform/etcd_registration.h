#pragma once
// Registration in etcd the way the platform's backends register themselves: each key
// PREFIX + "/" + the lease id holds the backend's "host:port", under one lease kept alive in the
// background, so that the entries vanish when the process goes away; Close revokes the lease at once.
// Speaks etcd's v3 gRPC API (KV Put, Lease Grant/KeepAlive/Revoke).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tav::fakeplatform {

class EtcdRegistration {
 public:
  struct Entry {
    std::string prefix;  // "management.rpc"
    std::string value;   // "127.0.0.1:9000"
  };
  // endpoint: etcd's client address host:port. An error when etcd cannot be reached or refuses.
  static errors::Result<std::unique_ptr<EtcdRegistration>> Register(const std::string& endpoint,
                                                                    std::vector<Entry> entries,
                                                                    int64_t ttl_seconds = 10);
  ~EtcdRegistration();  // Close

  // The keys written (they change when an expired lease had to be replaced).
  std::vector<std::string> Keys() const;
  // Stops the keep-alive and revokes the lease, which deletes the keys. Idempotent.
  void Close();
  // Stops the keep-alive without revoking, as a backend that crashed leaves its registration: the
  // keys stay until the lease runs out. Close does nothing afterwards.
  void Abandon();

 private:
  EtcdRegistration() = default;
  errors::Error Grant();
  errors::Error PutAll();
  void KeepAlive();

  std::shared_ptr<grpc::Channel> channel_;
  std::vector<Entry> entries_;
  std::vector<std::string> keys_;
  int64_t ttl_ = 10;
  int64_t lease_ = 0;
  std::thread keeper_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
};

}  // namespace tav::fakeplatform
