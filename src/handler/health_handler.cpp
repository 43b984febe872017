/*
 * Answers a health request by running the health logic and writing its record as JSON, or an error
 * reply when the logic fails.
 */
#include "handler/health_handler.h"

#include "logic/health_logic.h"

namespace tav::handler {

http::Handler HealthHandler(std::shared_ptr<svc::ServiceContext> svc) {
  return [svc](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
    logic::HealthLogic l(ctx, *svc);
    auto resp = co_await l.Health();
    if (!resp) co_return http::ErrorReply(resp.error());
    co_return http::Json([&](json::Writer& w) { resp->WriteJson(w); });
  };
}

}  // namespace tav::handler
