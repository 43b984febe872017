#pragma once
// A terminal's agent completed an upgrade: UpgradeCompleteEvent keyed by the path's devsn.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/errors/error.h"
#include "logic/client_event.h"
#include "types/terminal_event.h"

namespace tav::logic {

class UpgradeCompletePutLogic : public ClientEventLogic {
 public:
  UpgradeCompletePutLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
      : ClientEventLogic(ctx, svc) {}
  // "OK" once the management service has accepted the event, else the call's error as it is.
  boost::asio::awaitable<errors::Result<std::string>> UpgradeCompletePut(
      const types::UpgradeCompletePutRequest& req);
};

}  // namespace tav::logic
