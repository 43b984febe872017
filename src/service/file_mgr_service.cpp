// termianlService: the monitored and protected file lists, sent only to terminals whose copy is out
// of date.
#include "service/terminal_service.h"

namespace tav::service {

namespace {
using FileMessageTask = TerminalManagementService::Task<std::optional<entity::FileManagementMessage>>;
}  // namespace

FileMessageTask termianlService::GetFileMonitorMessageByVersion(const Ctx& ctx, std::string version) {
  auto log = CallLogger(ctx, "GetFileMonitorMessageByVersion", {logger::F("version", version)});
  log.Debugf("GetFileMonitorMessageByVersion");
  // A version that cannot be read counts as empty: a terminal that reports one gets the list.
  auto current = co_await terminalRepo->GetFileMonitorDataVersion(ctx);
  std::string current_version = current ? *current : std::string();
  if (current_version == version) co_return std::nullopt;
  auto data = co_await terminalRepo->GetFileMonitorDataContent(ctx);
  if (!data) {
    log.Errorf("GetFileMonitorDataContent failed, err:{}", data.error());
    co_return errors::Fail(data.error());
  }
  co_return entity::NewDefaultFileMonitorMessage(*data);
}

FileMessageTask termianlService::GetFileProtecMessageByVersion(const Ctx& ctx, std::string version) {
  auto log = CallLogger(ctx, "GetFileProtecMessageByVersion", {logger::F("version", version)});
  log.Debugf("GetFileProtecMessageByVersion");
  auto current = co_await terminalRepo->GetFileProtectDataVersion(ctx);
  std::string current_version = current ? *current : std::string();
  if (current_version == version) co_return std::nullopt;
  auto data = co_await terminalRepo->GetFileProtectDataContent(ctx);
  if (!data) {
    log.Errorf("GetFileProtectDataContent failed, err:{}", data.error());
    co_return errors::Fail(data.error());
  }
  co_return entity::NewDefaultFileProtectMessage(*data);
}

}  // namespace tav::service
