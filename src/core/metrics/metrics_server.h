#pragma once
// The operator listener: a small HTTP server of its own (plain Beast on its own io_context and
// thread, apart from the terminal listener and its limits) that answers GET of the metrics path with
// the default registry in the Prometheus text format. Scrapes never wait behind terminal requests,
// and terminal requests never reach it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors/error.h"

namespace tav::metrics {

class MetricsServer {
 public:
  // addr: "host:port"; the host may be a name ("localhost") or empty for every interface.
  // path: where the metrics are served ("/metrics").
  MetricsServer(std::string addr, std::string path);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens and serves until Stop; an error when the listener cannot be opened.
  errors::Error Start();
  // Closes the listener and its connections. Safe before, during and after Start, and more than once.
  void Stop();
  // Blocks until Start listens (the bound port, useful with port 0) or has failed or been stopped (0).
  uint16_t WaitListening();

 private:
  struct Listener;
  std::string addr_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Listener> listener_;
  bool stopped_ = false;
  bool settled_ = false;
  uint16_t port_ = 0;
};

}  // namespace tav::metrics
