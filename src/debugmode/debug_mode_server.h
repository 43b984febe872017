#pragma once
// The profiling listener: a small HTTP server of its own (plain Beast on its own io_context, not the
// gateway's framework) that answers the pprof endpoints under "/debug/pprof/" with gperftools' CPU
// profiler and tcmalloc's heap sampler. The heap sample holds data only when the process was started
// with TCMALLOC_SAMPLE_PARAMETER set (for example 524288 bytes between samples).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors/error.h"

namespace tav::debugmode {

class DebugModeServer {
 public:
  // addr: "host:port"; the host may be a name ("localhost") or empty for every interface.
  explicit DebugModeServer(std::string addr);
  ~DebugModeServer();
  DebugModeServer(const DebugModeServer&) = delete;
  DebugModeServer& operator=(const DebugModeServer&) = delete;

  // Listens on addr and serves until Stop. Returns an absent error after Stop, and an error for a
  // listener that cannot be opened or an accept failure that serving cannot go on after.
  errors::Error Start();
  // Closes the listener at once and drops open connections; an unfinished CPU profile is ended.
  // Safe before, during and after Start, and more than once.
  void Stop();

  // Blocks until Start listens (the bound port, useful with port 0) or has failed or been
  // stopped (0).
  uint16_t WaitListening();

 private:
  struct Listener;

  std::shared_ptr<Listener> server_;  // made by Start
  std::string addr_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool settled_ = false;  // Start has listened, failed, or been stopped
  uint16_t port_ = 0;
};

}  // namespace tav::debugmode
