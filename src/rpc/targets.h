#pragma once
// Where an RPC client's calls go, read from its settings, and the deadline of one call.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "rpc/client_conf.h"

namespace tav::rpc {

// Fixed addresses, one gRPC target text resolved by gRPC itself (dns:///, ipv4:, unix:, ...), or a
// key prefix in etcd whose values are the backends' addresses.
struct Targets {
  enum class Kind { kFixed, kTarget, kEtcd };
  Kind kind = Kind::kFixed;
  std::vector<std::string> addresses;  // kFixed
  std::string target;                  // kTarget
  EtcdConf etcd;                       // kEtcd
};

// Endpoints win over Target, and Target over Etcd. A Target "direct:///a,b" names fixed addresses
// and "etcd://h1,h2/key" an etcd prefix, so a single text can say either.
errors::Result<Targets> TargetsOf(const RpcClientConf& c);

// The addresses a gRPC target text names, for the native transport, which resolves names itself:
// "dns:///host:port" (or "dns:host:port", "dns://authority/host:port"), "ipv4:a:p,b:p",
// "ipv6:[a]:p,..." and a bare "host:port". Other schemes (unix:, xds:, ...) are refused.
errors::Result<std::vector<std::string>> NativeTargetAddresses(std::string_view target);

// The key just past every key that starts with prefix: the range end of a prefix read in etcd.
// An empty prefix or one of only 0xff bytes gives "\0" (every key from the start).
std::string PrefixRangeEnd(const std::string& prefix);

// The deadline of one call: the earlier of the request's deadline and now + timeout; a timeout of
// zero or less sets none of its own.
std::optional<std::chrono::steady_clock::time_point> CallDeadline(
    std::optional<std::chrono::steady_clock::time_point> request_deadline, std::chrono::milliseconds timeout,
    std::chrono::steady_clock::time_point now);

}  // namespace tav::rpc
