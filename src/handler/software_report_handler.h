#pragma once
// The software report routes depart from the common pattern in one way: version 1 writes two info
// lines of its own, one before the request is parsed and one naming the terminal once it is; version
// 2 (behind the request authorization) writes neither.
#include <memory>

#include "handler/route.h"

namespace tav::handler {

HandlerMaker ReportSoftwareAllHandler(std::shared_ptr<const svc::ServiceContext> svc);
HandlerMaker ReportSoftwareUpdateHandler(std::shared_ptr<const svc::ServiceContext> svc);

}  // namespace tav::handler
