#pragma once
// A private Redis cluster on loopback: three masters with one replica each, made by
// `redis-cli --cluster create`. Starting one takes a few seconds, so a test binary shares one
// (Shared()); tests that change the topology leave it a working cluster.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/redis_server.h"

namespace tav::support {

class RedisCluster {
 public:
  RedisCluster();
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  static RedisCluster& Shared();

  // Every node's address, comma-separated: a `Host` for the cluster client.
  std::string Hosts() const;
  std::vector<RedisServer*> Nodes() const;

  // Waits until every running node reports a healthy cluster with all slots served; throws when it
  // does not within the time.
  void WaitHealthy(int seconds = 20) const;

  // CLUSTER MYID of the node at port; the port of the master serving slot.
  std::string NodeId(int port) const;
  int SlotOwnerPort(int slot) const;
  std::vector<int> MasterPorts() const;
  // Moves slot, with its keys, from its master to the master at target, as an operator resharding a
  // live cluster does (IMPORTING/MIGRATING, MIGRATE of every key, then SETSLOT NODE everywhere);
  // clients meet ASK and then MOVED. pause runs between the steps (clients' traffic meets each one).
  void MoveSlot(int slot, int target, std::chrono::milliseconds pause = std::chrono::milliseconds(100)) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace tav::support
