#include "handler/routes.h"

#include "handler/health_handler.h"

namespace tav::handler {

errors::Error RegisterHandlers(http::Router& router, std::shared_ptr<svc::ServiceContext> svc) {
  if (auto err = router.AddRoutes({
          {"GET", "/health", HealthHandler(svc)},
      })) {
    return err;
  }

  // Version-2 terminal routes. The request authorization joins them with its own logic; the health
  // route stays without it.
  if (auto err = router.AddRoutes({
          {"GET", "/v2/health", HealthHandler(svc)},
      })) {
    return err;
  }
  return {};
}

}  // namespace tav::handler
