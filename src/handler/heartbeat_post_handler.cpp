/*
 * Serves the heartbeat route by binding the request, finding the client address where the version
 * asks for it and awaiting the heartbeat logic.
 */
#include "handler/heartbeat_post_handler.h"

#include "handler/export_ip.h"
#include "logic/heartbeat_post_logic.h"
#include "types/heartbeat.h"

namespace tav::handler {

HandlerMaker HeartbeatPostHandler(std::shared_ptr<const svc::ServiceContext> svc) {
  return [svc = std::move(svc)](Version v) -> http::Handler {
    // The coroutine reads svc and v from this closure, so the handler object must outlive every
    // call still in progress.
    return [svc, v](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
      types::HeartbeatPostRequest req;
      if (auto err = http::Bind(ctx, req)) co_return http::ErrorReply(err);
      std::optional<std::string> address;
      if (v == Version::kV1) {
        std::string a = getExportIp(ctx);
        // An empty address stays unset, so the logic gets the same "none" as on version 2.
        if (!a.empty()) address = std::move(a);
      }
      logic::HeartbeatPostLogic logic(ctx, *svc);
      auto result = co_await logic.HeartbeatPost(req, std::move(address));
      co_return http::reply::Heartbeat{}(result);
    };
  };
}

}  // namespace tav::handler
