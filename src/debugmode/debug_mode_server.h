#pragma once
// The profiling listener: an operator listener (its own thread, not the gateway's framework) that
// answers the pprof endpoints under "/debug/pprof/" with gperftools' CPU profiler and tcmalloc's
// heap sampler. The heap sample holds data only when the process was started
// with TCMALLOC_SAMPLE_PARAMETER set (for example 524288 bytes between samples).
#include <cstdint>
#include <string>

#include "core/errors/error.h"
#include "core/http/operator_listener.h"

namespace tav::debugmode {

class DebugModeServer {
 public:
  // addr: "host:port"; the host may be a name ("localhost") or empty for every interface.
  explicit DebugModeServer(std::string addr);

  // Listens on addr and serves until Stop. Returns an absent error after Stop, and an error for a
  // listener that cannot be opened or an accept failure that serving cannot go on after.
  errors::Error Start() { return listener_.Start(); }
  // Closes the listener at once and drops open connections; an unfinished CPU profile is ended.
  // Safe before, during and after Start, and more than once.
  void Stop() { listener_.Stop(); }

  // Blocks until Start listens (the bound port, useful with port 0) or has failed or been
  // stopped (0).
  uint16_t WaitListening() { return listener_.WaitListening(); }

 private:
  http::OperatorListener listener_;
};

}  // namespace tav::debugmode
