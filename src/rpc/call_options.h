#pragma once
// What one backend call takes besides its request: the deadline of the operation it serves and the
// per-call options. Both transports read them the same way.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/opctx/context.h"

namespace tav::rpc {

// What a call takes from the operation it serves: the operation's deadline, if any.
struct CallContext {
  std::optional<std::chrono::steady_clock::time_point> deadline;

  CallContext() = default;
  CallContext(std::optional<std::chrono::steady_clock::time_point> d) : deadline(d) {}  // NOLINT
  CallContext(std::chrono::steady_clock::time_point d) : deadline(d) {}                 // NOLINT
  CallContext(const opctx::Context& op) : deadline(op.DeadlineOpt()) {}                 // NOLINT
};

// Metadata of a call: keys in lower case; the value of a key ending in "-bin" is bytes, any other
// value printable text.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Per-call options.
struct CallOptions {
  // Replaces the client's Timeout for this call (still capped by the request's deadline).
  std::optional<std::chrono::milliseconds> timeout{};
  // Wait for a connection instead of failing at once while none is ready.
  bool wait_for_ready = false;
  // Sent with the call.
  Metadata metadata{};
  // When set, receives what the server sent: its initial metadata, then its trailing metadata.
  Metadata* received = nullptr;
};

}  // namespace tav::rpc
