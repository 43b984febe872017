/*
 * Logs the report, copies each element's name and version into one request and sends it whole. The
 * reply's content is not used: success yields OK, failure yields the call's error.
 */
#include "logic/report_software_all_logic.h"

#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

ReportSoftwareAllLogic::ReportSoftwareAllLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<std::string>> ReportSoftwareAllLogic::ReportSoftwareAll(
    const types::ReportSoftwareAllRequest& req) {
  ctx_.Logger().Infof("receive all software report by client {} of update {}", req.ClientId, req.UpdateTime);
  // The install status, time and user of the elements are not part of the full inventory.
  rpc::managementpb::ReportAllSoftwareInfoRequest r;
  // Reserves room once for the whole list, so the repeated field need not grow while filling; an
  // empty list still sends a request.
  r.mutable_entries()->Reserve(static_cast<int>(req.List.size()));
  for (const auto& s : req.List) {
    auto* e = r.add_entries();
    e->set_name(s.Name);
    e->set_version(s.Version);
  }
  r.set_updatetime(req.UpdateTime);
  r.set_updatebyclient(req.ClientId);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->ReportAllSoftwareInfo(call, r);
  if (!resp) co_return errors::Fail(resp.error());
  co_return std::string("OK");
}

}  // namespace tav::logic
