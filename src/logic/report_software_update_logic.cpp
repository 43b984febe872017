/*
 * Logs the report, then copies every change, in the order of req.Updates, into one request to the
 * management service. The call's error is passed on; any success becomes OK without reading the
 * reply.
 */
#include "logic/report_software_update_logic.h"

#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

ReportSoftwareUpdateLogic::ReportSoftwareUpdateLogic(const opctx::Context& ctx,
                                                     const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<std::string>> ReportSoftwareUpdateLogic::ReportSoftwareUpdate(
    const types::ReportSoftwareUpdateRequest& req) {
  ctx_.Logger().Infof("receive client {} software update report of update {}", req.ClientId, req.UpdateTime);
  rpc::managementpb::ReportClientSoftwareInfoRequest r;
  r.set_clientid(req.ClientId);
  // Only an allocation hint: an empty Updates still leads to a call, with no entries.
  r.mutable_updateentries()->Reserve(static_cast<int>(req.Updates.size()));
  for (const auto& s : req.Updates) {
    auto* e = r.add_updateentries();
    // mutable_software() creates the nested message on first use and returns the same one
    // afterwards, so name and version land together.
    e->mutable_software()->set_name(s.Name);
    e->mutable_software()->set_version(s.Version);
    e->set_installed(s.Installed);
    e->set_installtimestamp(s.InstallAt);
    e->set_installuser(s.InstallUser);
  }
  r.set_updatetime(req.UpdateTime);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->ReportClientSoftwareInfo(call, r);
  if (!resp) co_return errors::Fail(resp.error());
  co_return std::string("OK");
}

}  // namespace tav::logic
