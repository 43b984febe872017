/*
 * Answers a health request by pinging Redis first and, once that succeeds, giving the stored start
 * text and the time elapsed since then.
 */
#include "logic/health_logic.h"

#include "core/logger/logger.h"
#include "pkg/qredis/redis.h"
#include "svc/service_context.h"

namespace tav::logic {

HealthLogic::HealthLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), redis_(svc.Redis), started_(svc.Started), started_text_(svc.StartedText) {}

boost::asio::awaitable<errors::Result<types::HealthResponse>> HealthLogic::Health() {
  // The PING carries no deadline of the request's own; the client's time-out bounds it.
  auto pong = co_await redis_->Ping();
  if (!pong) {
    ctx_.Logger().Errorf("ping the redis fail: {}", pong.error());
    co_return errors::Fail(pong.error());
  }
  types::HealthResponse r;
  r.StartAt = started_text_;
  // Both instants come from the system clock, so an adjustment of that clock shifts the reported
  // run time.
  r.RunOn = logger::FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - started_));
  co_return r;
}

}  // namespace tav::logic
