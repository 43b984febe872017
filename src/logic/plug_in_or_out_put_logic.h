#pragma once
// A USB storage device was plugged into or pulled out of a terminal: PlugInEvent or PlugOutEvent.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/errors/error.h"
#include "logic/client_event.h"
#include "types/terminal_event.h"

namespace tav::logic {

class PlugInOrOutPutLogic : public ClientEventLogic {
 public:
  PlugInOrOutPutLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
      : ClientEventLogic(ctx, svc) {}
  // "OK" once the management service has accepted the event, else the call's error as it is.
  boost::asio::awaitable<errors::Result<std::string>> PlugInOrOutPut(const types::PlugInOrOutPutRequest& req);
};

}  // namespace tav::logic
