/*
 * Declares the maker of the handler that answers health requests.
 */
#pragma once
#include <memory>

#include "core/http/router.h"
#include "svc/service_context.h"

namespace tav::handler {

http::Handler HealthHandler(std::shared_ptr<svc::ServiceContext> svc);

}  // namespace tav::handler
