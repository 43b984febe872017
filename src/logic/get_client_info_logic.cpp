/*
 * Looks up a terminal's host facts in the management service and converts the response into the
 * reply type. Both paths end in a successful result, so callers cannot tell a failed lookup from a
 * terminal with no facts.
 */
#include "logic/get_client_info_logic.h"

#include "logic/heartbeat_convert.h"
#include "logic/information_copy.h"
#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

GetClientInfoLogic::GetClientInfoLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<types::ClientInfo>> GetClientInfoLogic::GetClientInfo(
    const types::GetClientInfoRequest& req) {
  rpc::managementpb::QueryClientInformationRequest call_req;
  call_req.set_clientid(req.ClientId);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->QueryClientInformation(call, call_req);
  if (!resp) {
    // This log line is the one place where the cause of a failed lookup is recorded, as the result
    // below does not carry it.
    ctx_.Logger().Errorf("query ClientInformation by ClientId  {} fail: {}", Quote(req.ClientId),
                         resp.error());
    co_return types::ClientInfo{};
  }
  co_return ClientInfoOf(*resp);
}

}  // namespace tav::logic
