/*
 * Asks the management service for the default configuration and hands its text on. The operation
 * context is kept by reference and must outlive the logic object, while the service client is
 * shared.
 */
#include "logic/agent_json_get_all_logic.h"

#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

AgentJsonGetAllLogic::AgentJsonGetAllLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<std::string>> AgentJsonGetAllLogic::AgentJsonGetAll() {
  const rpc::managementpb::QueryDefaultAgentJsonRequest call_req;
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->QueryDefaultAgentJson(call, call_req);
  if (!resp) co_return errors::Fail(resp.error());
  // The response is owned by this coroutine and not used again, so its text is moved out instead
  // of copied.
  co_return std::move(*resp->mutable_agentjson());
}

}  // namespace tav::logic
