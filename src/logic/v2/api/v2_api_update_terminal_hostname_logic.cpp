#include "logic/v2/api/v2_api_update_terminal_hostname_logic.h"

#include "core/strings/strings.h"
#include "entity/err_code.h"
#include "entity/terminal.h"
#include "service/terminal_service.h"
#include "svc/service_context.h"

namespace tav::logic::api {

namespace {

// A name terminals are shown and compared by: not blank, no control characters (they would break
// log lines and the agents' displays), and short enough for a fully qualified host name.
bool UsableHostname(std::string_view name) {
  if (strings::TrimSpace(name).empty() || name.size() > kMaxHostnameBytes) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

V2ApiUpdateTerminalHostnameLogic::V2ApiUpdateTerminalHostnameLogic(const opctx::Context& ctx,
                                                                   const svc::ServiceContext& svc)
    : ctx_(ctx), terminals_(svc.TerminalManagementService) {}

boost::asio::awaitable<errors::Result<types::UpdateTerminalHostnameResponse>>
V2ApiUpdateTerminalHostnameLogic::V2ApiUpdateTerminalHostname(
    const types::UpdateTerminalHostnameRequest& req) {
  if (!UsableHostname(req.Hostname)) {
    ctx_.Logger().Errorf("hostname of terminal {} refused: blank, with control characters or over {} bytes",
                         req.DevSn, kMaxHostnameBytes);
    co_return errors::Fail(entity::AsError(entity::ErrBadRequestParameter));
  }
  entity::TerminalHostnameIndex index;
  index.Devsn = req.DevSn;
  index.HostName = req.Hostname;
  if (errors::Error err = co_await terminals_->UpdateTerminalHostnameIndex(ctx_, std::move(index))) {
    ctx_.Logger().Errorf("do TerminalManagementService.UpdateTerminalHostnameIndex failed, err:{}", err);
    co_return errors::Fail(err);
  }
  co_return types::UpdateTerminalHostnameResponse{};
}

}  // namespace tav::logic::api
