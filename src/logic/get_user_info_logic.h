#pragma once
// The platform's facts about one of its users. A failed lookup is hidden from the terminal: it is
// logged and answered with thirteen empty texts.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/client_queries.h"
#include "types/user_info.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Management;
}

namespace tav::logic {

class GetUserInfoLogic {
 public:
  GetUserInfoLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One QueryUserInformation call; never fails.
  boost::asio::awaitable<errors::Result<types::UserInfo>> GetUserInfo(const types::GetUserInfoRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
