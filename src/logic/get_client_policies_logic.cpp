/*
 * Collects a terminal's policies by chaining three sources. The repository turns the device number
 * into a terminal identifier and host name, these go as JSON to the monitoring web interface, and
 * its decoded answer is completed with the policy version from the management service. The first
 * two steps must succeed, while the version is optional. Causes are logged in full, and the
 * terminal sees just a general error code.
 */
#include "logic/get_client_policies_logic.h"

#include "core/json/writer.h"
#include "core/runtime/runtime.h"
#include "core/strings/strings.h"
#include "entity/err_code.h"
#include "logic/web_relay.h"
#include "repo/terminal_info_repo.h"
#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

// The runtime is dereferenced right here, so the service context must have one before this logic
// is made.
GetClientPoliciesLogic::GetClientPoliciesLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx),
      cfg_(svc.Config.MonitWebApi),
      blocking_(svc.Runtime->BlockingPool()),
      terminalInfoRepo_(svc.TerminalInfoRepo),
      management_(svc.ManagementRpc) {}

boost::asio::awaitable<errors::Result<types::GetClientPoliciesInfoResponse>>
GetClientPoliciesLogic::GetClientPolicies(const types::GetClientPoliciesInfoRequest& req) {
  const auto& log = ctx_.Logger();
  log.Infof("GetClientPoliciesLogic GetTerminalInfoByDevsn...,devsn {}: ", req.ClientId);
  // The trimmed identifier is used from here on, and a blank one is refused before any lookup is
  // made.
  const std::string devsn(strings::TrimSpace(req.ClientId));
  if (devsn.empty()) co_return errors::Fail(entity::AsError(entity::ErrBadRequestParameter));

  auto info = co_await terminalInfoRepo_->GetTerminalInfoByDevsn(ctx_, devsn);
  if (!info) {
    log.Errorf("GetClientPoliciesLogic TerminalInfoRepo GetTerminalInfoByDevsn failed, devsn {}:, err: {}",
               devsn, info.error());
    co_return errors::Fail(entity::AsError(entity::ErrDatabaseOperatorFailed));
  }
  // These names refer into the lookup result, which lives in the coroutine frame and so stays
  // valid across the awaits below.
  const auto& [terminal_id, fqdn] = *info;
  log.Infof(
      "GetClientPoliciesLogic terminalInfoRepo GetTerminalInfoByDevsn success, terminalId: "
      "{},terminalHostname: "
      "{}, ,devsn {}:",
      terminal_id, fqdn, devsn);

  // The two settings are joined as they are, so any slash between them has to come from the
  // settings.
  std::string url = cfg_.PolicyAddress + cfg_.PolicyPath;
  httputils::Header headers{{"Content-Type", "application/json"}};
  std::string body;
  // The writer appends to the body string it was given, so that string must outlive the writer and
  // must not be moved before the object is closed.
  json::Writer w(body);
  w.BeginObject()
      .Member("devsn", devsn)
      .Member("hostId", terminal_id)
      .Member("hostname", fqdn)
      .Member("isWriteRedis", true)
      .EndObject();
  // The request is logged before it is sent because the address, headers and body are moved into
  // the call and are no longer usable afterwards.
  log.Infof("GetClientPoliciesLogic invoke httputil.DoRequest serviceUrl:{} header:{} body:{}, method:{}",
            url, HeaderText(headers), BytesText(body), cfg_.PolicyMethod);

  // The method is copied so that the call can take its own string while the configuration stays
  // intact.
  std::string method = cfg_.PolicyMethod;
  const httputils::Limits limits = WebApiLimits(cfg_);
  auto resp = co_await httputils::DoRequest(blocking_, std::move(method), std::move(url), std::move(headers),
                                            std::move(body), limits);
  // Sending, reading and decoding can each fail, and all three give the same internal error; the
  // log messages tell them apart.
  if (!resp) {
    log.Errorf("GetClientPoliciesLogic httputil.DoRequest failed, devsn {}:, err: {}", devsn, resp.error());
    co_return errors::Fail(entity::AsError(entity::ErrServerInternal));
  }
  auto answer_body = resp->ReadBody();
  if (!answer_body) {
    log.Errorf("GetClientPoliciesLogic read response body failed, devsn {}:, err: {}", devsn,
               answer_body.error());
    co_return errors::Fail(entity::AsError(entity::ErrServerInternal));
  }
  log.Infof("GetClientPoliciesLogic read response body success, devsn {}:", devsn);
  auto answer = types::GetClientPoliciesInfoResponse::Decode(*answer_body);
  if (!answer) {
    log.Errorf("GetClientPoliciesLogic json.Unmarshal response body failed, devsn {}:, err: {}", devsn,
               answer.error());
    co_return errors::Fail(entity::AsError(entity::ErrServerInternal));
  }
  log.Infof("GetClientPoliciesLogic json.Unmarshal response body success, devsn {}:", devsn);

  // The version is asked for only once the policies are decoded, so a failed web call costs no
  // further remote call.
  rpc::managementpb::QueryPolicyVersionRequest version_req;
  version_req.set_clientid(devsn);
  const rpc::CallContext call(ctx_);
  auto version = co_await management_->QueryPolicyVersion(call, version_req);
  if (version) {
    log.Infof("GetClientPoliciesLogic invoke  managementRpc queryPolicyVersion() success, devsn {}:", devsn);
    // The service's version replaces whatever the web answer held in this field.
    answer->PolicyVersion = version->policyversion();
  } else {
    // A missing version does not spoil the answer: the policies still go out, with the version
    // field as decoding left it.
    log.Errorf("GetClientPoliciesLogic invoke  managementRpc queryPolicyVersion() failed, devsn {}:, err: {}",
               devsn, version.error());
  }
  co_return std::move(*answer);
}

}  // namespace tav::logic
