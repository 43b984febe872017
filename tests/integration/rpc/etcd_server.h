#pragma once
// The etcd the discovery tests read and watch: TAV_TEST_ETCD (host:port) when the test script gives
// one, else a private etcd-server on free loopback ports with its own temporary data folder, killed
// with the object. Keys are written and deleted through etcd's v3 gRPC API.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tav::rpc::testing {

class EtcdServer {
 public:
  // own: a private server even when the test script names a shared one (a test that stops it).
  explicit EtcdServer(bool own = false);
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  const std::string& Address() const { return address_; }  // "127.0.0.1:<port>"

  void Put(const std::string& key, const std::string& value);
  void Delete(const std::string& key);
  // Kills a private server and starts it again on the same ports and data (a shared one cannot be
  // restarted: false).
  bool Restart();
  // A private server killed (SIGKILL) and started again (waiting until it answers), with time
  // between; a shared one is left alone.
  void Stop();
  void Start();
  // Deletes every key under prefix (a shared etcd keeps keys of earlier runs).
  void DeletePrefix(const std::string& prefix);

 private:
  void Launch();

  std::string address_;
  std::vector<std::string> args_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace tav::rpc::testing
