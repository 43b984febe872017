#pragma once
// USB storage approval: the terminal's application goes on to the web application, whose answer
// comes back reshaped.
#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/web_relay.h"

namespace tav::svc {
struct ServiceContext;
}
namespace boost::asio {
class thread_pool;
}

namespace tav::logic {

class ReportUsbApprovalLogic {
 public:
  ReportUsbApprovalLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // A blank devsn → ErrCode 2 and nothing is sent; a web application that cannot be reached, or
  // whose answer cannot be read or decoded → ErrCode 1.
  boost::asio::awaitable<errors::Result<types::ReportUsbApprovalResponse>> ReportUsbApproval(
      const types::ReportUsbApprovalRequest& req);

 private:
  const opctx::Context& ctx_;
  const config::MonitWebApiConfig& cfg_;
  boost::asio::thread_pool& blocking_;
};

}  // namespace tav::logic
