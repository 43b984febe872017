#pragma once
// The platform's notice that a terminal has joined the domain: an exit-domain token it still has
// is withdrawn.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/domain.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::service {
class TokenManagementService;
}

namespace tav::logic::api {

class V2ApiNotifyAddDomainLogic {
 public:
  V2ApiNotifyAddDomainLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  boost::asio::awaitable<errors::Result<void>> V2ApiNotifyAddDomain(const types::NotifyAddDomianRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<service::TokenManagementService> tokens_;
};

}  // namespace tav::logic::api
