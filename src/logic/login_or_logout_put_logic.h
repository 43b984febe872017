#pragma once
// A user logged in or out on a terminal: UserLoginEvent or UserLogoutEvent, stamped with the event's own time
// when it sends a usable one.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/errors/error.h"
#include "logic/client_event.h"
#include "types/terminal_event.h"

namespace tav::logic {

class LoginOrLogoutPutLogic : public ClientEventLogic {
 public:
  LoginOrLogoutPutLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
      : ClientEventLogic(ctx, svc) {}
  // "OK" once the management service has accepted the event, else the call's error as it is.
  boost::asio::awaitable<errors::Result<std::string>> LoginOrLogoutPut(
      const types::LoginOrLogoutPutRequest& req);
};

}  // namespace tav::logic
