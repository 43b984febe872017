#pragma once
// The probes of the operator listener, over the service context:
//   liveness, "/livez": 200 while the process serves, that is while its I/O threads take a task within
//     kLiveBound; it looks at no dependency, so an outage of Redis or a backend never restarts the
//     process;
//   readiness, "/readyz": Redis (PING), the database (SELECT 1) and each backend (a connection to at
//     least one of its addresses) are checked beside each other, each within kCheckBound; 200 when
//     all answered, 503 when one did not, and 503 from the start of a graceful stop on (SetStopping).
// Each answers a small JSON object: {"status":"ready","checks":{"redis":{"ok":true},...}}.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/errors/error.h"
#include "core/metrics/metrics_server.h"
#include "svc/backend_probe.h"

namespace tav::svc {

struct ServiceContext;

class Probes final : public metrics::HealthProbes, public std::enable_shared_from_this<Probes> {
 public:
  static constexpr std::chrono::milliseconds kCheckBound{1000};
  static constexpr std::chrono::seconds kLiveBound{5};

  // Starts the backends' address discovery (etcd) at once, so the first probe finds it ready.
  static errors::Result<std::shared_ptr<Probes>> New(std::shared_ptr<ServiceContext> ctx);

  boost::asio::awaitable<metrics::ProbeAnswer> Live() override;
  boost::asio::awaitable<metrics::ProbeAnswer> Ready() override;

  // The process is stopping: readiness answers 503 from now on, so that balancers stop sending before
  // the listener stops accepting.
  void SetStopping() { stopping_.store(true); }

 private:
  struct Checks;
  Probes() = default;
  // Runs on a strand of the I/O threads.
  static boost::asio::awaitable<metrics::ProbeAnswer> CheckAll(std::shared_ptr<Probes> self);

  std::shared_ptr<ServiceContext> ctx_;
  std::unique_ptr<BackendProbe> management_;
  std::unique_ptr<BackendProbe> monitor_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tav::svc
