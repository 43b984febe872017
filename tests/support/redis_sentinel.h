#pragma once
// A private sentinel set-up on loopback: one master, one replica and three redis-sentinel processes
// watching the master under a name, with short detection times so that a failover takes a few
// seconds. A test binary shares one (Shared()); a test that kills the master makes its own.
#include <memory>
#include <string>
#include <vector>

#include "support/redis_server.h"

namespace tav::support {

class RedisSentinelSet {
 public:
  explicit RedisSentinelSet(std::string master_name = "mymaster");
  ~RedisSentinelSet();
  RedisSentinelSet(const RedisSentinelSet&) = delete;
  RedisSentinelSet& operator=(const RedisSentinelSet&) = delete;

  static RedisSentinelSet& Shared();

  const std::string& MasterName() const { return master_name_; }
  // The sentinels' addresses, comma-separated: a `Host` for the sentinel client.
  std::string SentinelHosts() const;
  RedisServer& Master() { return *master_; }
  RedisServer& Replica() { return *replica_; }

  // The master's address as the first sentinel reports it ("127.0.0.1:<port>").
  std::string ReportedMaster() const;
  // Waits until every sentinel knows the other two and the replica is in sync; throws after the time.
  void WaitReady(int seconds = 20) const;

 private:
  std::string master_name_;
  std::string conf_dir_;
  std::unique_ptr<RedisServer> master_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
};

}  // namespace tav::support
