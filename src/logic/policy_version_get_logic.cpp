/*
 * Sends one query for the given client and returns the version text from the reply, or the failed
 * call's error.
 */
#include "logic/policy_version_get_logic.h"

#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

PolicyVersionGetLogic::PolicyVersionGetLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<std::string>> PolicyVersionGetLogic::PolicyVersionGet(
    const types::PolicyVersionGetRequest& req) {
  rpc::managementpb::QueryPolicyVersionRequest call_req;
  call_req.set_clientid(req.ClientId);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->QueryPolicyVersion(call, call_req);
  if (!resp) co_return errors::Fail(resp.error());
  // The reply is local to this coroutine, so its text is moved out instead of copied.
  co_return std::move(*resp->mutable_policyversion());
}

}  // namespace tav::logic
