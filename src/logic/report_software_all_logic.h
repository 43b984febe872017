#pragma once
// A terminal's complete list of installed software, passed to the management service's inventory by
// name and version.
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

class ReportSoftwareAllLogic {
 public:
  ReportSoftwareAllLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One ReportAllSoftwareInfo call with the whole list; "OK", or the call's error as it is (the route
  // answers it as a report).
  boost::asio::awaitable<errors::Result<std::string>> ReportSoftwareAll(
      const types::ReportSoftwareAllRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
