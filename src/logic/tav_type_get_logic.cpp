/*
 * Asks the management service for one string over RPC and hands it on: the request is sent with no
 * field set, and a failed call's error reaches the caller as it came.
 */
#include "logic/tav_type_get_logic.h"

#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

TavTypeGetLogic::TavTypeGetLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<std::string>> TavTypeGetLogic::TavTypeGet() {
  const rpc::managementpb::QueryTavTypeRequest req;
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->QueryTavType(call, req);
  if (!resp) co_return errors::Fail(resp.error());
  co_return std::move(*resp->mutable_tavtype());
}

}  // namespace tav::logic
