#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/errors/error.h"
#include "core/http/request_context.h"
#include "svc/service_context.h"
#include "types/health.h"

namespace tav::logic {

class HealthLogic {
 public:
  HealthLogic(http::RequestContext& ctx, const svc::ServiceContext& svc) : ctx_(ctx), svc_(svc) {}
  // Redis must answer PING; then the start instant and the time since.
  boost::asio::awaitable<errors::Result<types::HealthResponse>> Health();

 private:
  http::RequestContext& ctx_;
  const svc::ServiceContext& svc_;
};

}  // namespace tav::logic
