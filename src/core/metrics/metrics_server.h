#pragma once
// The metrics listener: an operator listener (its own thread, apart from the terminal listener and
// its limits) that answers GET of the metrics path with the default registry in the Prometheus text
// format, and GET of "/livez" and "/readyz" with the process's health probes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "core/http/operator_listener.h"

namespace tav::metrics {

// The answer of a probe: an HTTP status (200 or 503) and a small JSON body.
struct ProbeAnswer {
  int status = 200;
  std::string body;
};

// What the probes look at; the process provides it. Called on the listener's thread: a probe may wait
// (bounded) without holding up scrapes.
class HealthProbes {
 public:
  virtual ~HealthProbes() = default;
  // Liveness: the process serves.
  virtual boost::asio::awaitable<ProbeAnswer> Live() = 0;
  // Readiness: the process can do its work now (its dependencies answer) and is not stopping.
  virtual boost::asio::awaitable<ProbeAnswer> Ready() = 0;
};

class MetricsServer {
 public:
  // addr: "host:port"; the host may be a name ("localhost") or empty for every interface.
  // path: where the metrics are served ("/metrics"). probes: served at "/livez" and "/readyz";
  // without them those paths are not found.
  MetricsServer(std::string addr, std::string path, std::shared_ptr<HealthProbes> probes = nullptr);

  // Listens and serves until Stop; an error when the listener cannot be opened.
  errors::Error Start() { return listener_.Start(); }
  // Closes the listener and its connections. Safe before, during and after Start, and more than once.
  void Stop() { listener_.Stop(); }
  // Blocks until Start listens (the bound port, useful with port 0) or has failed or been stopped (0).
  uint16_t WaitListening() { return listener_.WaitListening(); }

 private:
  http::OperatorListener listener_;
};

}  // namespace tav::metrics
