/*
 * Builds an event whose key is the request's Devsn and leaves the sending to the inherited Report.
 */
#include "logic/upgrade_complete_put_logic.h"

#include "rpc/management.h"

namespace tav::logic {

boost::asio::awaitable<errors::Result<std::string>> UpgradeCompletePutLogic::UpgradeCompletePut(
    const types::UpgradeCompletePutRequest& req) {
  rpc::managementpb::UpgradeCompleteEvent e;
  e.set_key(req.Devsn);
  co_return co_await Report(req.Devsn, e, startTime_);
}

}  // namespace tav::logic
