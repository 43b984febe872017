/*
 * Turns the ends of backend calls and the changes of discovered addresses into metrics of the
 * default registry. Library calls arrive through an interceptor created for each call, native
 * calls through CountCall; both end in Count, so they share the same series and labels. Whether
 * counting is on is checked in the interceptor factory and in CountCall, not in Count itself.
 */
#include "rpc/call_metrics.h"

#include <grpcpp/support/status.h>

#include <array>
#include <chrono>

#include "core/metrics/registry.h"

namespace tav::rpc {

namespace {

// The family is registered on first use and the reference kept; initialization of a local static
// is thread-safe, so concurrent first calls register it once. Label values must be passed in the
// order of the names given here.
metrics::CounterFamily& Calls() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_rpc_client_requests_total", "Backend calls by service, method and gRPC status code.",
      {"service", "method", "code"});
  return f;
}

metrics::HistogramFamily& Latency() {
  static auto& f = metrics::Registry::Default().Histogram(
      "tav_rpc_client_request_duration_seconds",
      "Time of backend calls until their status, by service and method.", {"service", "method"},
      metrics::kFastSeconds);
  return f;
}

// "/orvel.service.tav.management.Management/QueryTavType": counted by service and method.
void Count(std::string_view full, int code, std::chrono::steady_clock::time_point start) {
  // For "/a.b.Management/QueryTavType" the last slash is at 15: the method is what follows it, and
  // the 14 characters from index 1 are "a.b.Management", shortened to "Management". Without a
  // slash the whole text is the method and the service is empty. A slash at 0 needs its own case,
  // since slash - 1 would wrap around and make the method name the service too.
  const size_t slash = full.rfind('/');
  const std::string_view method = slash == std::string_view::npos ? full : full.substr(slash + 1);
  const std::string_view service =
      ServiceLabel(slash == std::string_view::npos || slash == 0 ? "" : full.substr(1, slash - 1));
  Calls().Inc({service, method, CodeLabel(code)});
  Latency().Observe({service, method}, metrics::SecondsSince(start));
}

class CallMetrics final : public grpc::experimental::Interceptor {
 public:
  explicit CallMetrics(const char* full_method) : full_method_(full_method) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // gRPC calls Intercept at several points of a call; counting only once the status has been
    // received gives one count per call, with its final code.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* status = methods->GetRecvStatus();
      Count(full_method_ ? full_method_ : "", status ? status->error_code() : grpc::StatusCode::UNKNOWN,
            start_);
    }
    // Needed at every hook point, counted or not: the call does not go on until the interceptor
    // proceeds.
    methods->Proceed();
  }

 private:
  // Only the pointer is kept, so the name must outlive the interceptor; null is counted as an
  // empty name.
  const char* full_method_;
  // Taken when the interceptor is created at the start of the call, so the measured time includes
  // waiting for a connection.
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class CallMetricsFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // A null interceptor makes gRPC leave this one out for the call. Otherwise gRPC takes
    // ownership of the object returned.
    if (!metrics::Enabled()) return nullptr;
    return new CallMetrics(info->method());
  }
};

}  // namespace

std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
CallMetricsInterceptors() {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> out;
  out.push_back(std::make_unique<CallMetricsFactory>());
  return out;
}

void CountCall(std::string_view full_method, int code, std::chrono::steady_clock::time_point start) {
  if (metrics::Enabled()) Count(full_method, code, start);
}

// A name without a dot comes back whole. The result is a view into the argument, and services that
// differ only in their package share one label.
std::string_view ServiceLabel(std::string_view service) {
  const size_t dot = service.rfind('.');
  return dot == std::string_view::npos ? service : service.substr(dot + 1);
}

std::string_view CodeLabel(int code) {
  // The position in the table is the numeric code, so the order must not change: 4 gives
  // "DeadlineExceeded". Codes outside 0 to 16, such as -1 or 17, become "Unknown" like code 2,
  // which keeps the number of label values bounded.
  static constexpr std::array<std::string_view, 17> kNames{
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code >= 0 && code < static_cast<int>(kNames.size()) ? kNames[static_cast<size_t>(code)] : "Unknown";
}

namespace {

metrics::CounterFamily& DiscoveryChanges() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_rpc_discovery_changes_total", "Backend addresses added and removed by discovery, by service.",
      {"service", "change"});
  return f;
}

metrics::GaugeFamily& Endpoints() {
  static auto& f = metrics::Registry::Default().Gauge("tav_rpc_endpoints",
                                                      "Backend addresses in use, by service.", {"service"});
  return f;
}

metrics::CounterFamily& NoBackend() {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_rpc_client_no_backend_total",
      "Backend calls refused at once because no address was known, by service.", {"service"});
  return f;
}

}  // namespace

void CountDiscovery(std::string_view service, size_t added, size_t removed, size_t now) {
  const std::string_view label = ServiceLabel(service);
  if (added) DiscoveryChanges().Inc({label, "added"}, added);
  if (removed) DiscoveryChanges().Inc({label, "removed"}, removed);
  // The gauge is set to the total rather than moved by the difference: with 2 added, 1 removed and
  // 5 now, it reads 5 whatever it held before.
  Endpoints().Set({label}, static_cast<double>(now));
}

void CountNoBackend(std::string_view service) { NoBackend().Inc({ServiceLabel(service)}); }

void DeclareServiceMetrics(std::string_view service) {
  const std::string_view label = ServiceLabel(service);
  // These labels must match those CountDiscovery uses, or the zero series would stand beside the
  // counted ones.
  for (std::string_view change : {"added", "removed"}) DiscoveryChanges().With({label, change});
  Endpoints().With({label});
  NoBackend().With({label});
}

void CountWatchRestart(std::string_view key) {
  static auto& f = metrics::Registry::Default().Counter(
      "tav_rpc_discovery_watch_restarts_total",
      "Sessions with etcd that ended and were started anew (etcd gone, watch cancelled), by key.", {"key"});
  f.Inc({key});
}

}  // namespace tav::rpc
