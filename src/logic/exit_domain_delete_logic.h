#pragma once
// Terminal removal: the terminal's registration is deleted in the management service, then its
// heartbeat counter.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/domain.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Management;
}
namespace tav::qredis {
class Redis;
}

namespace tav::logic {

class ExitDomainDeleteLogic {
 public:
  ExitDomainDeleteLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // "OK" once the management service has removed the terminal; its refusal comes back as it is and
  // the counter is left alone. A failed counter removal is only logged.
  boost::asio::awaitable<errors::Result<std::string>> ExitDomainDelete(
      const types::ExitDomainDeleteRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
  std::shared_ptr<qredis::Redis> redis_;
};

}  // namespace tav::logic
