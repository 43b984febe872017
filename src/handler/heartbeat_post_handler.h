#pragma once
// The heartbeat routes: version 1 passes the client address it finds to the heartbeat, version 2
// (behind the request authorization) passes none. Beside the heartbeat, a task on the worker pool
// decides when the terminal is to come back; its value becomes the reply's "flushInterval".
#include <memory>

#include "core/http/router.h"
#include "svc/service_context.h"

namespace tav::handler {

http::Handler HeartbeatPostHandler(std::shared_ptr<svc::ServiceContext> svc);
http::Handler V2HeartbeatPostHandler(std::shared_ptr<svc::ServiceContext> svc);

}  // namespace tav::handler
