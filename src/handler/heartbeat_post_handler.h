#pragma once
// The heartbeat routes depart from the common pattern in one way: version 1 passes the client
// address it finds (getExportIp) to the heartbeat, version 2 (behind the request authorization)
// passes none.
#include <memory>

#include "handler/route.h"

namespace tav::handler {

HandlerMaker HeartbeatPostHandler(std::shared_ptr<const svc::ServiceContext> svc);

}  // namespace tav::handler
