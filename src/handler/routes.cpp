#include "handler/routes.h"

#include "handler/health_handler.h"

namespace tav::handler {

errors::Error RegisterHandlers(http::Router& router, std::shared_ptr<svc::ServiceContext> svc) {
  if (auto err = router.AddRoutes({
          {"GET", "/health", HealthHandler(svc)},
      })) {
    return err;
  }

  // Version-2 terminal routes, each behind the request authorization.
  if (!svc->RequestAuthMiddleware) return errors::Error::New("request authorization middleware not built");
  const http::RouteOptions v2{.prefix = "", .middlewares = {svc->RequestAuthMiddleware}};
  if (auto err = router.AddRoutes({
          {"GET", "/v2/health", HealthHandler(svc)},
      }, v2)) {
    return err;
  }
  return {};
}

}  // namespace tav::handler
