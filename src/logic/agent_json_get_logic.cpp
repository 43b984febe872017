/*
 * Asks the management service for the configuration of one terminal, named by the request's
 * identifier, and hands the text on. The operation context is held by reference and must outlive
 * the call.
 */
#include "logic/agent_json_get_logic.h"

#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

AgentJsonGetLogic::AgentJsonGetLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<std::string>> AgentJsonGetLogic::AgentJsonGet(
    const types::AgentJsonGetRequest& req) {
  rpc::managementpb::QueryAgentJsonRequest call_req;
  call_req.set_clientid(req.ClientId);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->QueryAgentJson(call, call_req);
  if (!resp) co_return errors::Fail(resp.error());
  // Moving the text out leaves the response hollow, which is fine as the local response ends here.
  co_return std::move(*resp->mutable_agentjson());
}

}  // namespace tav::logic
