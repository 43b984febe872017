#include "handler/routes.h"

#include "handler/health_handler.h"
#include "handler/heartbeat_post_handler.h"

namespace tav::handler {

errors::Error RegisterHandlers(http::Router& router, std::shared_ptr<svc::ServiceContext> svc) {
  if (auto err = router.AddRoutes({
          {"GET", "/health", HealthHandler(svc)},
          {"POST", "/monit/server/:registercode", HeartbeatPostHandler(svc)},
      })) {
    return err;
  }

  // Version-2 terminal routes, each behind the request authorization.
  if (!svc->RequestAuthMiddleware) return errors::Error::New("request authorization middleware not built");
  const http::RouteOptions v2{.prefix = "", .middlewares = {svc->RequestAuthMiddleware}};
  if (auto err = router.AddRoutes(
          {
              {"GET", "/v2/health", HealthHandler(svc)},
              {"POST", "/v2/monit/server/:registercode", V2HeartbeatPostHandler(svc)},
          },
          v2)) {
    return err;
  }
  return {};
}

}  // namespace tav::handler
