#pragma once
// The platform's facts about a terminal's host. A failed lookup is hidden from the terminal: it is
// logged and answered with six empty texts.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/client_info.h"
#include "types/client_queries.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Management;
}

namespace tav::logic {

class GetClientInfoLogic {
 public:
  GetClientInfoLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // One QueryClientInformation call; never fails.
  boost::asio::awaitable<errors::Result<types::ClientInfo>> GetClientInfo(
      const types::GetClientInfoRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<rpc::Management> management_;
};

}  // namespace tav::logic
