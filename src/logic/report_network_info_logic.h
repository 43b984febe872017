#pragma once
// A terminal's network document, passed to the monitor service as text. The terminal learns only
// whether it was taken (status 0) or not (status 1), never why.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/common_response.h"
#include "types/inventory_report.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Monitor;
}

namespace tav::logic {

class ReportNetworkInfoLogic {
 public:
  ReportNetworkInfoLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One ReportNetWorkInfo call; never fails: a failed call is logged and answered with status 1.
  boost::asio::awaitable<errors::Result<types::CommonResponse>> ReportNetworkInfo(
      const types::NetworkInfoRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Monitor> monitor_;
};

}  // namespace tav::logic
