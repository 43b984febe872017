#pragma once
// A terminal's user answered a notification: NotificationRespEvent.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/errors/error.h"
#include "logic/client_event.h"
#include "types/terminal_event.h"

namespace tav::logic {

class NotificationResponsePutLogic : public ClientEventLogic {
 public:
  NotificationResponsePutLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
      : ClientEventLogic(ctx, svc) {}
  // "OK" once the management service has accepted the event, else the call's error as it is.
  boost::asio::awaitable<errors::Result<std::string>> NotificationResponsePut(
      const types::NotificationResponsePutRequest& req);
};

}  // namespace tav::logic
