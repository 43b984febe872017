#pragma once
// The changes to a terminal's installed software: what was installed or removed, when and by whom.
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
class Management;
}

namespace tav::logic {

class ReportSoftwareUpdateLogic {
 public:
  ReportSoftwareUpdateLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One ReportClientSoftwareInfo call with every change; "OK", or the call's error as it is (the route
  // answers it as a report).
  boost::asio::awaitable<errors::Result<std::string>> ReportSoftwareUpdate(
      const types::ReportSoftwareUpdateRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
