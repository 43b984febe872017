#pragma once
// The state of a terminal's local (non-platform) user account, handed to the management service.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/login.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Management;
}

namespace tav::logic {

class LocalUserPostLogic {
 public:
  LocalUserPostLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One AddClientLocalUserStatus call with the status text unchanged: "OK" when the platform already
  // had the terminal's record, an empty text when it did not, the call's error when it failed.
  boost::asio::awaitable<errors::Result<std::string>> LocalUserPost(const types::LocalUserPostRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
