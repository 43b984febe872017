#pragma once
// The policies published to a terminal's host: the terminal is looked up in the register, the web
// application is asked for its host's policies, and the policy version the management service knows
// is put in.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "config/config.h"
#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/web_relay.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::repo {
class TerminalRepo;
}
namespace tav::rpc {
class Management;
}
namespace boost::asio {
class thread_pool;
}

namespace tav::logic {

class GetClientPoliciesLogic {
 public:
  GetClientPoliciesLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // A blank devsn → ErrCode 2; a terminal unknown to the register, without a host name, or a
  // database failure → ErrCode 7; a web application that cannot be reached or whose answer cannot be
  // read or decoded → ErrCode 1. A failed policy-version lookup keeps the web application's version.
  boost::asio::awaitable<errors::Result<types::GetClientPoliciesInfoResponse>> GetClientPolicies(
      const types::GetClientPoliciesInfoRequest& req);

 private:
  const opctx::Context& ctx_;
  const config::MonitWebApiConfig& cfg_;
  boost::asio::thread_pool& blocking_;
  std::shared_ptr<repo::TerminalRepo> terminalInfoRepo_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
