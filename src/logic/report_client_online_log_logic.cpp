/*
 * Converts a client's online log into one monitor request, sends it and answers OK or the call's
 * error. The entries go through convertClientOnlineLogEntries, which calls back for each session
 * time it cannot read; the request is sent all the same.
 */
#include "logic/report_client_online_log_logic.h"

#include "core/strings/strings.h"
#include "logic/heartbeat_convert.h"
#include "logic/online_log_convert.h"
#include "rpc/monitor.h"
#include "svc/service_context.h"

namespace tav::logic {

ReportClientOnlineLogLogic::ReportClientOnlineLogLogic(const opctx::Context& ctx,
                                                       const svc::ServiceContext& svc)
    : ctx_(ctx), monitor_(svc.MonitorRpc) {}

boost::asio::awaitable<errors::Result<std::string>> ReportClientOnlineLogLogic::ReportClientOnlineLog(
    const types::ReportClientLogRequest& req) {
  // The request and the log lines identify the client by this trimmed id, not by req.ClientId.
  const std::string devsn(strings::TrimSpace(req.ClientId));
  const auto& log = ctx_.Logger();
  log.Infof("begin to {} online client {} at {} online time req:{}", devsn, req.Hostname, req.ReportDate,
            req.String());

  rpc::monitorpb::ReportClientOnlineLogRequest r;
  r.set_clientid(devsn);
  r.set_hostname(req.Hostname);
  // Captures log and devsn by reference; it is called only during the conversion below, while both
  // are in scope.
  const BadTime bad_time = [&](std::string_view user, std::string_view field, std::string_view text) {
    log.Errorf("online log of client {} user {}: {} {} is not an RFC 3339 time, sent as the zero instant",
               devsn, user, field, Quote(text));
  };
  for (auto& e : convertClientOnlineLogEntries(req.Entries, bad_time)) *r.add_entries() = std::move(e);
  // Turns 2024-05-01 into 2024.05.01.
  r.set_reportat(ReportAt(req.ReportDate));
  r.set_serialnumber(req.SerialNumber);

  const rpc::CallContext call(ctx_);
  auto resp = co_await monitor_->ReportClientOnlineLog(call, r);
  // req is read again after the await, so the caller must keep it alive until the coroutine ends.
  if (!resp) {
    log.Errorf("{} online client {} at {} online time failed: {}", devsn, req.Hostname, req.ReportDate,
               resp.error());
    co_return errors::Fail(resp.error());
  }
  log.Infof("{} online client {} at {} online time successed", devsn, req.Hostname, req.ReportDate);
  co_return std::string("OK");
}

}  // namespace tav::logic
