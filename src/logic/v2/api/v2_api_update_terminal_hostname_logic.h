#pragma once
// The platform's rename of a terminal: the new host name goes into the hostname index, unless another
// terminal (or this one) already has it.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/domain.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::service {
class TerminalManagementService;
}

namespace tav::logic::api {

// A host name longer than this many bytes is refused.
inline constexpr size_t kMaxHostnameBytes = 255;

class V2ApiUpdateTerminalHostnameLogic {
 public:
  V2ApiUpdateTerminalHostnameLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // A blank host name, one with control characters or longer than 255 bytes → ErrCode 2; a name some
  // terminal already has → ErrCode 4; a database failure → ErrCode 7.
  boost::asio::awaitable<errors::Result<types::UpdateTerminalHostnameResponse>> V2ApiUpdateTerminalHostname(
      const types::UpdateTerminalHostnameRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<service::TerminalManagementService> terminals_;
};

}  // namespace tav::logic::api
