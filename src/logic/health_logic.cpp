#include "logic/health_logic.h"

#include "core/logger/logger.h"

namespace tav::logic {

boost::asio::awaitable<errors::Result<types::HealthResponse>> HealthLogic::Health() {
  // The PING carries no deadline of the request's own; the client's time-out bounds it.
  auto pong = co_await svc_.Redis->Ping();
  if (!pong) {
    ctx_.Logger().Errorf("ping the redis fail: {}", pong.error());
    co_return errors::Fail(pong.error());
  }
  types::HealthResponse r;
  r.StartAt = svc_.StartedText;
  r.RunOn = logger::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - svc_.Started));
  co_return r;
}

}  // namespace tav::logic
