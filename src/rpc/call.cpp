/*
 * Prepares the gRPC context of a library-stub call before it starts, builds the error for a call
 * without a backend, and copies the server's metadata out after the call ends.
 */
#include "rpc/call.h"

namespace tav::rpc {

void PrepareContext(grpc::ClientContext& ctx, const CallContext& call,
                    std::chrono::milliseconds client_timeout, const CallOptions& opts) {
  auto now = std::chrono::steady_clock::now();
  auto deadline = CallDeadline(call.deadline, opts.timeout.value_or(client_timeout), now);
  // With neither a call deadline nor a timeout to apply, gRPC's default of no deadline stands.
  if (deadline) {
    // gRPC keeps deadlines on the wall clock; carry over the time left.
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - now));
  }
  if (opts.wait_for_ready) ctx.set_wait_for_ready(true);
  for (const auto& [key, value] : opts.metadata) ctx.AddMetadata(key, value);
}

errors::Error NoBackendError(const RpcClient& client) {
  return StatusToError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no backend of " + client.Service()));
}

void CopyReceivedMetadata(const grpc::ClientContext& ctx, Metadata& out) {
  // Drops whatever an earlier call left in the list, so a reused one holds this call's metadata
  // alone. The entries are then copied into strings because gRPC's keys and values point into
  // memory the context holds.
  out.clear();
  for (const auto* md : {&ctx.GetServerInitialMetadata(), &ctx.GetServerTrailingMetadata()}) {
    for (const auto& [key, value] : *md)
      out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
}

}  // namespace tav::rpc
