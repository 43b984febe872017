#pragma once
// The backend calls in the metrics: a gRPC client interceptor on every backend channel counts each
// call by service, method and status code and times it, and the client's discovery counts the
// addresses etcd adds and removes. Calls made while counting is off are not intercepted at all.
#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tav::rpc {

// The interceptor factories a backend channel is made with.
std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> CallMetricsInterceptors();

// One ended call of the native transport, counted and timed as the library's calls are; nothing
// while counting is off. full_method: "/package.Service/Method".
void CountCall(std::string_view full_method, int code, std::chrono::steady_clock::time_point start);

// The last part of a full service name: "Management" for "orvel.service.tav.management.Management".
std::string_view ServiceLabel(std::string_view service);
// The name of a gRPC status code as the backends' interface spells it ("OK", "DeadlineExceeded", ...).
std::string_view CodeLabel(int code);

// A change of a client's address set: added and removed addresses, and how many there are now.
void CountDiscovery(std::string_view service, size_t added, size_t removed, size_t now);
// A call that found no backend address to go to.
void CountNoBackend(std::string_view service);
// An etcd session of the discovery ended (etcd restarted, the watch was cancelled, ...); it starts anew.
void CountWatchRestart(std::string_view key);
// Makes the discovery and no-backend series of a service, at zero, so that they are in the first scrape
// (called at start for each backend service).
void DeclareServiceMetrics(std::string_view service);

}  // namespace tav::rpc
