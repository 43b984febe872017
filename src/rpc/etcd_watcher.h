#pragma once
// Keeps the set of backend addresses registered in etcd under a key prefix: one read of every key
// under the prefix, then a watch from the revision after that read, applied to the same key→address
// map. When etcd ends the watch (a restart, a compaction, a dropped connection) it reads the prefix
// again and watches anew, trying the configured hosts in turn. Runs on a thread of its own, so the
// blocking stream calls never touch the request threads.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/error.h"
#include "rpc/client_conf.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace tav::rpc {

class EtcdWatcher {
 public:
  // Receives the full, sorted, de-duplicated address set after each change (called on the watcher's
  // thread).
  using OnUpdate = std::function<void(std::vector<std::string> addresses)>;

  EtcdWatcher(EtcdConf conf, OnUpdate on_update);
  ~EtcdWatcher();  // stops the watch and joins the thread
  EtcdWatcher(const EtcdWatcher&) = delete;
  EtcdWatcher& operator=(const EtcdWatcher&) = delete;

  void Start();
  // Waits until the first read of the prefix has been delivered; false when deadline comes first.
  bool WaitFirstRead(std::chrono::steady_clock::time_point deadline);
  // The error of the last failed session with etcd, absent while all is well.
  errors::Error LastError() const;

  // The pause between two sessions after a failure.
  static constexpr std::chrono::milliseconds kRetryPause{500};
  // Bound on each unary call to etcd (authenticate, read).
  static constexpr std::chrono::seconds kCallTimeout{5};

 private:
  void Run();
  // One connection's life: authenticate, read, watch until etcd or Stop ends it.
  errors::Error Session(const std::shared_ptr<grpc::Channel>& channel);
  void Publish(const std::map<std::string, std::string>& kvs);
  // Makes ctx the one Stop cancels; false when stopping already.
  bool Track(grpc::ClientContext* ctx);

  EtcdConf conf_;
  OnUpdate on_update_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool first_read_ = false;
  grpc::ClientContext* current_ = nullptr;
  errors::Error last_error_;
  std::vector<std::string> published_;
  bool published_once_ = false;
};

}  // namespace tav::rpc
