/*
 * Relays a terminal's USB approval request to the web application over HTTP and reshapes the
 * answer. ReportUsbApproval checks the devsn, writes the JSON body, sends it and passes the reply
 * to DecodeAnswer, whose three fields become the response. Failures of sending, reading or
 * decoding are logged in detail, while the caller gets only ErrServerInternal. A refusal by the
 * web application is no failure: it comes back as a response with Code 1.
 */
#include "logic/report_usb_approval_logic.h"

#include "core/json/writer.h"
#include "core/runtime/runtime.h"
#include "core/strings/strings.h"
#include "entity/err_code.h"
#include "logic/web_relay.h"
#include "svc/service_context.h"

namespace tav::logic {

namespace {

// The web application's answer as far as it is read: a missing "success" reads as false.
struct ReportUsbApprovalResponse {
  // Holds the value as parsed, whatever its kind, since it is passed on and not interpreted.
  json::ExactValue Data;  // "data"
  std::string Message;    // "msg"
  bool Success = false;   // "success"
};

errors::Result<ReportUsbApprovalResponse> DecodeAnswer(std::string_view body) {
  auto doc = json::ParseExact(body);
  if (!doc) return errors::Fail(doc.error());
  if (!doc->IsObject())
    return errors::Fail(errors::Errorf("cannot decode {} into an object", doc->KindName()));
  ReportUsbApprovalResponse out;
  // Keys match in any letter case and others are ignored. When a key repeats, the later value
  // wins, but a null msg or success leaves the earlier one, whereas a null data replaces it.
  for (auto& m : doc->members) {
    json::ExactValue& v = m.value;
    if (strings::EqualFold(m.key, "data")) {
      out.Data = std::move(v);
    } else if (strings::EqualFold(m.key, "msg") && !v.IsNull()) {
      if (!v.IsString()) {
        return errors::Fail(errors::Errorf("cannot decode {} into field msg of type string", v.KindName()));
      }
      out.Message = std::move(v.text);
    } else if (strings::EqualFold(m.key, "success") && !v.IsNull()) {
      if (!v.IsBool()) {
        return errors::Fail(errors::Errorf("cannot decode {} into field success of type bool", v.KindName()));
      }
      out.Success = v.boolean;
    }
  }
  return out;
}

}  // namespace

// cfg_ and blocking_ refer to objects reached through svc, and ctx_ to the caller's context, so
// these must outlive this object.
ReportUsbApprovalLogic::ReportUsbApprovalLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx), cfg_(svc.Config.MonitWebApi), blocking_(svc.Runtime->BlockingPool()) {}

boost::asio::awaitable<errors::Result<types::ReportUsbApprovalResponse>>
ReportUsbApprovalLogic::ReportUsbApproval(const types::ReportUsbApprovalRequest& req) {
  const auto& log = ctx_.Logger();
  log.Infof("ReportUsbApprovalLogic ReportUsbApproval..., devsn {}: ", req.Devsn);
  // Only the test uses the trimmed text; the devsn is sent as received.
  if (strings::TrimSpace(req.Devsn).empty()) {
    co_return errors::Fail(entity::AsError(entity::ErrBadRequestParameter));
  }

  std::string url = cfg_.UsbApprovalAddress + cfg_.UsbApprovalPath;
  httputils::Header headers{{"Content-Type", "application/json"}};
  // Keys in sorted order; the application time is the gateway's own.
  std::string body;
  json::Writer w(body);
  w.BeginObject()
      .Member("applicant", req.Applicant)
      .Member("applyReason", req.ApplyReason)
      .Member("applyTime", ShanghaiNowText())
      .Member("deviceMake", req.DeviceMake)
      .Member("deviceName", req.DeviceName)
      .Member("deviceType", req.DeviceType)
      .Member("devsn", req.Devsn)
      .Member("hostname", req.Hostname)
      .Member("pid", req.Pid)
      .Member("serial", req.Serial)
      .Member("vid", req.Vid)
      .EndObject();
  // Body, url and headers are logged before the call below moves them away.
  log.Infof("ReportUsbApprovalLogic json.Marshal request body success, body: {}", body);
  log.Infof("invoke httputil.DoRequest serviceUrl:{}, header:{}, method:{}", url, HeaderText(headers),
            cfg_.UsbApprovalMethod);

  // Every argument is named before the co_await (GCC 12 destroys temporaries written inside it twice).
  std::string method = cfg_.UsbApprovalMethod;
  const httputils::Limits limits = WebApiLimits(cfg_);
  auto resp = co_await httputils::DoRequest(blocking_, std::move(method), std::move(url), std::move(headers),
                                            std::move(body), limits);
  if (!resp) {
    log.Errorf("httputil.DoRequest failed, err: {}", resp.error());
    co_return errors::Fail(entity::AsError(entity::ErrServerInternal));
  }
  // A completed request may still have a body that cannot be read, so this is a separate failure.
  auto answer_body = resp->ReadBody();
  if (!answer_body) {
    log.Errorf("ReportUsbApprovalLogic read response body failed, err: {}", answer_body.error());
    co_return errors::Fail(entity::AsError(entity::ErrServerInternal));
  }
  log.Infof("ReportUsbApprovalLogic read response body success, body: {}", *answer_body);
  auto answer = DecodeAnswer(*answer_body);
  if (!answer) {
    log.Errorf("ReportUsbApprovalLogic json.Unmarshal response body failed, err: {}", answer.error());
    co_return errors::Fail(entity::AsError(entity::ErrServerInternal));
  }
  types::ReportUsbApprovalResponse out;
  // An answer with success true and msg "ok" gives Code 0 and Message "ok"; with success absent,
  // null or false, Code is 1.
  out.Code = answer->Success ? 0 : 1;
  out.Message = std::move(answer->Message);
  out.Data = std::move(answer->Data);
  co_return out;
}

}  // namespace tav::logic
