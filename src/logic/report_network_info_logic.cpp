/*
 * Forwards the network text and client id in one monitor call and turns both outcomes into a
 * CommonResponse. A failed call is logged here with its error, since the reply carries only a
 * status.
 */
#include "logic/report_network_info_logic.h"

#include "rpc/monitor.h"
#include "svc/service_context.h"

namespace tav::logic {

ReportNetworkInfoLogic::ReportNetworkInfoLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), monitor_(svc.MonitorRpc) {}

boost::asio::awaitable<errors::Result<types::CommonResponse>> ReportNetworkInfoLogic::ReportNetworkInfo(
    const types::NetworkInfoRequest& req) {
  const auto& log = ctx_.Logger();
  rpc::monitorpb::ReportNetWorkInfoRequest r;
  r.set_network(req.Data);
  r.set_clientid(req.ClientId);
  log.Debugf("invoke MonitorRpc.ReportNetWorkInfo ..., client:{}", req.ClientId);
  const rpc::CallContext call(ctx_);
  auto resp = co_await monitor_->ReportNetWorkInfo(call, r);
  if (!resp) {
    log.Errorf("invoke MonitorRpc.ReportNetWorkInfo fail, client:{}, err:{}", req.ClientId, resp.error());
    types::CommonResponse failed;
    // Returned as a value, not through errors::Fail, so the caller sees a successful Result and
    // must read Status to tell failure.
    failed.Status = 1;
    co_return failed;
  }
  log.Debugf("invoke MonitorRpc.ReportNetWorkInfo success, client:{}", req.ClientId);
  co_return types::CommonResponse{};
}

}  // namespace tav::logic
