#pragma once
// The `Redis` block of the configuration.
#include <chrono>
#include <string>

namespace tav::qredis {

struct Config {
  // One address host:port, or several separated by "," (cluster seeds, or sentinels with MasterName).
  std::string Host = "127.0.0.1:6379";
  std::string Username;
  std::string Password;
  // Connect, read and write time-out alike.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  int DB = 0;
  int PoolSize = 2;
  int IdleConn = 1;
  bool ForceCluster = false;
  int Retries = 1;
  std::string MasterName;
  std::string SentinelPassword;
};

}  // namespace tav::qredis
