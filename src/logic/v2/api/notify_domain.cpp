/*
 * Deletes the token stored for the device a notice is about and passes on the outcome. The notice
 * argument only labels the log line, so that callers sharing this function can be told apart.
 */
#include "logic/v2/api/notify_domain.h"

#include "entity/err_code.h"
#include "service/token_service.h"

namespace tav::logic::api {

boost::asio::awaitable<errors::Error> WithdrawExitDomainToken(const opctx::Context& ctx,
                                                              service::TokenManagementService& tokens,
                                                              const types::NotifyDomainRequest& req,
                                                              std::string_view notice) {
  // Device may be absent, so it is checked before DevSn is read.
  if (!req.Device) co_return entity::AsError(entity::ErrBadRequestParameter);
  errors::Error err = co_await tokens.DeleteToken(ctx, req.Device->DevSn);
  if (err) ctx.Logger().Errorf("{}.TokenManagementService.DeleteToken failed ,err:{} ", notice, err);
  co_return err;
}

}  // namespace tav::logic::api
