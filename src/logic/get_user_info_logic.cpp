/*
 * Asks the management service for one user by name and hands the reply to UserInfoOf for
 * conversion.
 */
#include "logic/get_user_info_logic.h"

#include "logic/heartbeat_convert.h"
#include "logic/information_copy.h"
#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

GetUserInfoLogic::GetUserInfoLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<types::UserInfo>> GetUserInfoLogic::GetUserInfo(
    const types::GetUserInfoRequest& req) {
  rpc::managementpb::QueryUserInformationRequest call_req;
  call_req.set_username(req.Username);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->QueryUserInformation(call, call_req);
  if (!resp) {
    ctx_.Logger().Errorf("query UserInformation by Username  {} fail: {}", Quote(req.Username), resp.error());
    // The empty record is returned as a success, so a caller cannot tell a failed call from a user
    // without data; only the log shows it.
    co_return types::UserInfo{};
  }
  co_return UserInfoOf(*resp);
}

}  // namespace tav::logic
