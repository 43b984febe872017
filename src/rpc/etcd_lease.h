#pragma once
// The time-to-live of the leases the RPC layer takes in etcd. The gateway only reads and watches
// keys today; the value is kept for the day it registers itself.
#include <chrono>
#include <cstdint>

namespace tav::rpc {

int64_t EtcdLeaseTtlSeconds();
// Raises the time-to-live to `timeout` (whole seconds) when that is larger, printing
// "replace etcd lease timeout <old> to <new> seconds" to standard error; a smaller value changes
// nothing.
void RaiseEtcdLeaseTtl(std::chrono::nanoseconds timeout);

}  // namespace tav::rpc
