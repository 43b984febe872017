/*
 * Copies the answer's key, client id and status, the last written as decimal text, into one event
 * for the inherited Report, stamped with startTime_.
 */
#include "logic/notification_response_put_logic.h"

#include "rpc/management.h"

namespace tav::logic {

boost::asio::awaitable<errors::Result<std::string>> NotificationResponsePutLogic::NotificationResponsePut(
    const types::NotificationResponsePutRequest& req) {
  rpc::managementpb::NotificationRespEvent e;
  e.set_key(req.UUID);
  e.set_clientid(req.ClientId);
  e.set_status(std::to_string(req.Status));
  co_return co_await Report(req.ClientId, e, startTime_);
}

}  // namespace tav::logic
