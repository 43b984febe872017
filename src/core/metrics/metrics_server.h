#pragma once
// The metrics listener: an operator listener (its own thread, apart from the terminal listener and
// its limits) that answers GET of the metrics path with the default registry in the Prometheus text
// format.
#include <cstdint>
#include <string>

#include "core/errors/error.h"
#include "core/http/operator_listener.h"

namespace tav::metrics {

class MetricsServer {
 public:
  // addr: "host:port"; the host may be a name ("localhost") or empty for every interface.
  // path: where the metrics are served ("/metrics").
  MetricsServer(std::string addr, std::string path);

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
