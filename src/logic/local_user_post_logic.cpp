/*
 * Passes one terminal's local account status to the management service in a single call and turns
 * the answer into a reply text. The context and the request are held by reference, so both must
 * outlive the running coroutine.
 */
#include "logic/local_user_post_logic.h"

#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

LocalUserPostLogic::LocalUserPostLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<std::string>> LocalUserPostLogic::LocalUserPost(
    const types::LocalUserPostRequest& req) {
  const auto& log = ctx_.Logger();
  log.Infof("LocalUserPost devsn: {}localuserstatus: {}", req.ClientId, req.LocalStatus);
  rpc::managementpb::AddClientLocalUserStatusRequest call_req;
  call_req.set_clientid(req.ClientId);
  call_req.set_status(req.LocalStatus);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->AddClientLocalUserStatus(call, call_req);
  // The failure test comes first because a failed call has no answer to look into.
  if (resp && resp->alreadyexists()) {
    log.Infof("LocalUserPost success");
    co_return "OK";
  }
  const errors::Error err = resp ? errors::Error{} : resp.error();
  log.Infof("LocalUserPost devsn: {}err: {}", req.ClientId, err ? std::string_view(err.Text()) : "");
  if (err) co_return errors::Fail(err);
  co_return std::string();
}

}  // namespace tav::logic
