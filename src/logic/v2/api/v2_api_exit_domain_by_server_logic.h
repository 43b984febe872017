#pragma once
// The server-driven exit: the platform orders a group of terminals out of the domain. One token is
// obtained from the identity service for the whole group and stored per terminal, so that each
// terminal's next heartbeats carry the order until it expires.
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
class TokenManagementService;
}  // namespace tav::service
namespace tav::zelsdk {
class ZelApi;
}

namespace tav::logic::api {

class V2ApiExitDomainByServerLogic {
 public:
  V2ApiExitDomainByServerLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);
  // Refusals before anything is asked or stored: no devsns, a missing, unreadable or past expiry
  // (ErrCode 2), a devsn the register does not hold (ErrCode 3). Then the identity service's token
  // (its failure: ErrCode 6), stored for the terminals in order, a slice of them at a time: a
  // terminal with a row, valid or expired, gets it updated, one without gets a row. A failure stops
  // the walk; the slices before it keep the new token.
  boost::asio::awaitable<errors::Result<void>> V2ApiExitDomainByServer(
      const types::ExitDomainByServerRequest& req);

 private:
  const opctx::Context& ctx_;
  std::shared_ptr<service::TerminalManagementService> terminals_;
  std::shared_ptr<service::TokenManagementService> tokens_;
  std::shared_ptr<zelsdk::ZelApi> zelApi_;
};

}  // namespace tav::logic::api
