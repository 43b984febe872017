#pragma once
// The heartbeat: reads the terminal's packet, asks the management service who the user and host are
// and what it holds for the terminal, hands the terminal's reports to the synchronous task manager,
// gathers what the terminal is to receive, and completes the reply from Redis. Beside all of it a
// task on the worker pool decides when the terminal is to come back (the regulator's answer, or the
// default cycle); it becomes the reply's "flushInterval". A heartbeat fails only when its packet
// cannot be read or names no terminal; every later failure is logged and leaves its part of the
// reply empty.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/logger/logger.h"
#include "core/opctx/context.h"
#include "logic/heartbeat_metrics.h"
#include "types/heartbeat.h"

namespace tav::svc {
struct ServiceContext;
}

namespace tav::logic {

class HeartbeatPostLogic {
 public:
  HeartbeatPostLogic(const opctx::Context& ctx, const svc::ServiceContext& svcCtx);

  // client_address: the address the version-1 handler found for the terminal, if any.
  boost::asio::awaitable<errors::Result<types::HeartbeatPostResponse>> HeartbeatPost(
      const types::HeartbeatPostRequest& req, std::optional<std::string> client_address = std::nullopt);

 private:
  struct Run;
  boost::asio::awaitable<errors::Result<types::HeartbeatPostResponse>> heartbeatPost(
      const types::HeartbeatPostRequest& req, const std::optional<std::string>& client_address);
  // The pipeline with its audit step on every way out.
  boost::asio::awaitable<errors::Result<types::HeartbeatPostResponse>> auditedHeartbeatPost(
      const types::HeartbeatPostRequest& req, const std::optional<std::string>& client_address);

  logger::Logger Logger;
  const opctx::Context& ctx;
  const svc::ServiceContext& svcCtx;
  std::chrono::system_clock::time_point startTime;
  // The dependencies whose part the reply went without, for the metrics.
  heartbeat_metrics::Degraded degraded_;
};

// The "register code required" refusal; its full text ends in ": bad request".
errors::Error ErrRegisterCodeRequired();

}  // namespace tav::logic
