#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/health.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::qredis {
class Redis;
}

namespace tav::logic {

class HealthLogic {
 public:
  HealthLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // Redis must answer PING; then the start instant and the time since.
  boost::asio::awaitable<errors::Result<types::HealthResponse>> Health();

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<qredis::Redis> redis_;
  std::chrono::system_clock::time_point started_;
  std::string started_text_;
};

}  // namespace tav::logic
