/*
 * Hands the notice to WithdrawExitDomainToken and turns the plain error it returns into a Result:
 * an unset error becomes success, a set one is passed on unchanged.
 */
#include "logic/v2/api/v2_api_notify_exit_domain_logic.h"

#include "logic/v2/api/notify_domain.h"
#include "service/token_service.h"
#include "svc/service_context.h"

namespace tav::logic::api {

// The context is kept by reference and has to outlive this object.
V2ApiNotifyExitDomainLogic::V2ApiNotifyExitDomainLogic(const opctx::Context& ctx,
                                                       const svc::ServiceContext& svc)
    : ctx_(ctx), tokens_(svc.TokenManagementService) {}

boost::asio::awaitable<errors::Result<void>> V2ApiNotifyExitDomainLogic::V2ApiNotifyExitDomain(
    const types::NotifyExitDomianRequest& req) {
  if (errors::Error err = co_await WithdrawExitDomainToken(ctx_, *tokens_, req, "V2ApiNotifyExitDomain")) {
    co_return errors::Fail(err);
  }
  co_return errors::Result<void>();
}

}  // namespace tav::logic::api
