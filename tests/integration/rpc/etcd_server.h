#pragma once
// The etcd the discovery tests read and watch: TAV_TEST_ETCD (host:port) when the test script gives
// one, else a private etcd-server on free loopback ports with its own temporary data folder, killed
// with the object. Keys are written and deleted through etcd's v3 gRPC API.
#include <sys/types.h>

#include <memory>
#include <string>

namespace tav::rpc::testing {

class EtcdServer {
 public:
  EtcdServer();
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  const std::string& Address() const { return address_; }  // "127.0.0.1:<port>"

  void Put(const std::string& key, const std::string& value);
  void Delete(const std::string& key);
  // Deletes every key under prefix (a shared etcd keeps keys of earlier runs).
  void DeletePrefix(const std::string& prefix);

 private:
  std::string address_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace tav::rpc::testing
