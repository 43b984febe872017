/*
 * Asks the management service for one client's policies and filters the reply into the response.
 * Each text is parsed once as a JSON object; those that pass are moved, in the order received,
 * into FullPolicies, and the rest are logged and skipped, so one bad policy does not fail the
 * query.
 */
#include "logic/query_client_policies_and_not_launch_get_logic.h"

#include "entity/json_decode.h"
#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

QueryClientPoliciesAndNotLaunchGetLogic::QueryClientPoliciesAndNotLaunchGetLogic(
    const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<types::QueryClientPoliciesAndNotLaunchGetResponse>>
QueryClientPoliciesAndNotLaunchGetLogic::QueryClientPoliciesAndNotLaunchGet(
    const types::QueryClientPoliciesAndNotLaunchGetRequest& req) {
  rpc::managementpb::QueryClientPoliciesAndNotLaunchRequest call_req;
  call_req.set_clientid(req.ClientId);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->QueryClientPoliciesAndNotLaunch(call, call_req);
  if (!resp) co_return errors::Fail(resp.error());

  types::QueryClientPoliciesAndNotLaunchGetResponse out;
  out.FullPolicies.reserve(resp->jsonpolicies_size());
  for (std::string& text : *resp->mutable_jsonpolicies()) {
    // Parsed only to be checked: the terminal gets the platform's text, since a decoded copy would
    // round 64-bit identifiers to double precision.
    if (auto obj = entity::jsondec::ParseObject(text); !obj) {
      ctx_.Logger().Errorf("unmarshal client {} backlog policy {} fail: {}", req.ClientId, text, obj.error());
      continue;
    }
    out.FullPolicies.push_back(std::move(text));
    // Counted with each kept text, so skipped ones do not show: three texts with one bad add 2.
    ++out.Count;
  }
  co_return out;
}

}  // namespace tav::logic
