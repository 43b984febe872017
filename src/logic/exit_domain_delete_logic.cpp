/*
 * Removes a terminal in two steps, first through the management service and then in Redis. The
 * first step alone decides the answer; the second is tidying up.
 */
#include "logic/exit_domain_delete_logic.h"

#include "logic/heartbeat_settings.h"
#include "pkg/qredis/redis.h"
#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

ExitDomainDeleteLogic::ExitDomainDeleteLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc), redis_(svc.Redis) {}

boost::asio::awaitable<errors::Result<std::string>> ExitDomainDeleteLogic::ExitDomainDelete(
    const types::ExitDomainDeleteRequest& req) {
  rpc::managementpb::RemoveClientInfoRequest remove;
  remove.set_clientid(req.ClientId);
  const rpc::CallContext call(ctx_);
  auto removed = co_await management_->RemoveClientInfo(call, remove);
  if (!removed) co_return errors::Fail(removed.error());

  // The online counters share one hash with the terminal identifier as the field, so HDel takes
  // out this terminal's entry and leaves the others.
  std::string key(kHostsOnlineKey);
  std::vector<std::string> fields{req.ClientId};
  auto deleted = co_await redis_->HDel(std::move(key), std::move(fields), ctx_.Deadline());
  // The registration is already gone by now, so an error here would report a completed removal as
  // failed.
  if (!deleted) ctx_.Logger().Errorf("remove client {} online times fail: {}", req.ClientId, deleted.error());
  co_return std::string("OK");
}

}  // namespace tav::logic
