#pragma once
// Settings of one RPC client (the `ManagementRpc` and `MonitorRpc` blocks). The service is found
// through etcd (Etcd.Hosts and Etcd.Key), at fixed Endpoints, or through a Target text; the
// configuration loader refuses a block that gives none of them.
#include <cstdint>
#include <string>
#include <vector>

namespace tav::rpc {

struct EtcdConf {
  std::vector<std::string> Hosts;
  std::string Key;
  std::string User;
  std::string Pass;
};

struct RpcClientConf {
  EtcdConf Etcd;  // in use when both Hosts and Key are given
  std::vector<std::string> Endpoints;
  std::string Target;
  int64_t Timeout = 2000;  // per call, in milliseconds
  bool NonBlock = false;   // do not wait for a connection when the client is made
  // How calls reach the service: "native", HTTP/2 streams of the gateway's own driven by its I/O
  // threads, or "library", the gRPC library's client with its own threads. The etcd discovery always
  // uses the library.
  std::string Transport = "native";
};

}  // namespace tav::rpc
