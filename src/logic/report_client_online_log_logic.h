#pragma once
// A terminal's daily online log: each user's sessions and total time online that day, passed to the
// monitor service.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/inventory_report.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Monitor;
}

namespace tav::logic {

class ReportClientOnlineLogLogic {
 public:
  ReportClientOnlineLogLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One ReportClientOnlineLog call; "OK", or the call's error as it is (the route answers it as a
  // report). A session time that is not RFC 3339 is logged and sent as the zero instant.
  boost::asio::awaitable<errors::Result<std::string>> ReportClientOnlineLog(
      const types::ReportClientLogRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Monitor> monitor_;
};

}  // namespace tav::logic
