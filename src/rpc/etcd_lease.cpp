/*
 * Holds one process-wide lease time in seconds, starting at 10, for reading and raising.
 */
#include "rpc/etcd_lease.h"

#include <atomic>
#include <cstdio>

namespace tav::rpc {
namespace {
std::atomic<int64_t> g_ttl{10};
}

int64_t EtcdLeaseTtlSeconds() { return g_ttl.load(); }

void RaiseEtcdLeaseTtl(std::chrono::nanoseconds timeout) {
  // The cast drops fractions: 10.9 seconds becomes 10 and changes nothing.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  int64_t old = g_ttl.load();
  if (secs > old) {
    std::fprintf(stderr, "replace etcd lease timeout %lld to %lld seconds\n", static_cast<long long>(old),
                 static_cast<long long>(secs));
    g_ttl.store(secs);
  }
}

}  // namespace tav::rpc
