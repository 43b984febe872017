#pragma once
#include <memory>

#include "core/errors/error.h"
#include "core/http/router.h"

namespace tav::svc {
struct ServiceContext;
}

namespace tav::handler {

// The whole HTTP interface: version-1 terminal routes, their version-2 twins (behind the request
// authorization), and the platform routes under "/v2/api". Each route joins the table as its logic
// lands.
errors::Error RegisterHandlers(http::Router& router, std::shared_ptr<svc::ServiceContext> svc);

}  // namespace tav::handler
