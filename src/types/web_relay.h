#pragma once
// Request and reply records of the web platform relays: USB approval applications and the policies
// published to a terminal's host.
#include <cstdint>
#include <string>

#include "core/http/binder.h"
#include "core/json/exact_value.h"
#include "core/json/writer.h"

namespace tav::types {

// JSON body of "/reportusbapproval"; every key but "applyTime" is required.
struct ReportUsbApprovalRequest {
  std::string DeviceName;   // "deviceName"
  std::string DeviceType;   // "deviceType"
  std::string DeviceMake;   // "deviceMake"
  std::string Pid;          // "pid"
  std::string Vid;          // "vid"
  std::string Devsn;        // "devsn"
  std::string Serial;       // "serial"
  std::string Hostname;     // "hostname"
  std::string Applicant;    // "applicant"
  std::string ApplyReason;  // "applyReason"
  std::string ApplyTime;    // "applyTime", optional; the gateway stamps its own time instead
  static const http::Binding<ReportUsbApprovalRequest>& Fields();
};

// The terminal's answer: "code" 0 when the web application said success, else 1.
struct ReportUsbApprovalResponse {
  int64_t Code = 0;             // "code"
  std::string Message;          // "message"
  std::string FriendlyMessage;  // "friendly_message", always empty
  json::ExactValue Data;        // "data", as the web application sent it
  void WriteJson(json::Writer& w) const;
};

// GET "/getclientpolicies/:devsn".
struct GetClientPoliciesInfoRequest {
  std::string ClientId;  // path "devsn"
  static const http::Binding<GetClientPoliciesInfoRequest>& Fields();
};

// Both the web application's answer as read and the reply to the terminal.
struct GetClientPoliciesInfoResponse {
  // "data": null, or an object whose every value is null or a list of objects (or nulls).
  json::ExactValue Data;
  std::string Message;        // "msg"
  bool Success = false;       // "success"
  std::string PolicyVersion;  // "policy_version"

  // Reads the web application's answer: an object whose known keys (matched without regard to
  // case) must have their types; other keys are ignored.
  static errors::Result<GetClientPoliciesInfoResponse> Decode(std::string_view body);
  void WriteJson(json::Writer& w) const;
};

}  // namespace tav::types
