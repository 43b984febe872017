/*
 * Binds the requests of the USB approval and policy relays, decodes the web application's policy
 * answer and writes the replies. Decode parses the body into exact values, checks the kind of each
 * known key and moves the accepted values into the record; WriteJson later encodes that record for
 * the terminal. The first wrong kind ends decoding with an error, so a partly filled record is not
 * returned.
 */
#include "types/web_relay.h"

#include "core/strings/strings.h"

namespace tav::types {

namespace {

// Gives the kind checks below one wording, with the kind found, the field's path and the kind
// wanted.
errors::Error WrongKind(std::string_view field, std::string_view want, const json::ExactValue& v) {
  return errors::Errorf("cannot decode {} into field {} of type {}", v.KindName(), field, want);
}

// A list of objects; null stands for an absent list or object.
errors::Error CheckPolicyList(std::string_view key, const json::ExactValue& list) {
  // Null is accepted for the list as a whole and, in the loop below, for single items. So null and
  // [null, {}] pass, while [1] fails.
  if (list.IsNull()) return {};
  if (!list.IsArray()) return WrongKind(fmt::format("data.{}", key), "[]object", list);
  for (const auto& item : list.items) {
    if (!item.IsNull() && !item.IsObject()) return WrongKind(fmt::format("data.{}", key), "object", item);
  }
  return {};
}

}  // namespace

const http::Binding<ReportUsbApprovalRequest>& ReportUsbApprovalRequest::Fields() {
  using R = ReportUsbApprovalRequest;
  static const auto binding = http::Binding<R>()
                                  .Json("deviceName", &R::DeviceName)
                                  .Json("deviceType", &R::DeviceType)
                                  .Json("deviceMake", &R::DeviceMake)
                                  .Json("pid", &R::Pid)
                                  .Json("vid", &R::Vid)
                                  .Json("devsn", &R::Devsn)
                                  .Json("serial", &R::Serial)
                                  .Json("hostname", &R::Hostname)
                                  .Json("applicant", &R::Applicant)
                                  .Json("applyReason", &R::ApplyReason)
                                  .Json("applyTime", &R::ApplyTime, "optional");
  return binding;
}

void ReportUsbApprovalResponse::WriteJson(json::Writer& w) const {
  // Data is already a JSON value, so it is encoded and inserted raw; writing it as a string would
  // quote it.
  w.BeginObject()
      .Member("code", Code)
      .Member("message", Message)
      .Member("friendly_message", FriendlyMessage)
      .Key("data")
      .Raw(json::EncodeExact(Data))
      .EndObject();
}

const http::Binding<GetClientPoliciesInfoRequest>& GetClientPoliciesInfoRequest::Fields() {
  static const auto binding =
      http::Binding<GetClientPoliciesInfoRequest>().Path("devsn", &GetClientPoliciesInfoRequest::ClientId);
  return binding;
}

errors::Result<GetClientPoliciesInfoResponse> GetClientPoliciesInfoResponse::Decode(std::string_view body) {
  auto doc = json::ParseExact(body);
  if (!doc) return errors::Fail(doc.error());
  if (!doc->IsObject()) {
    return errors::Fail(errors::Errorf("cannot decode {} into an object", doc->KindName()));
  }
  GetClientPoliciesInfoResponse out;
  // Members in document order: of two spellings of one key the later one stands.
  for (auto& m : doc->members) {
    json::ExactValue& v = m.value;
    // Keys match in any letter case, so "Data" and "DATA" both land here.
    if (strings::EqualFold(m.key, "data")) {
      if (!v.IsNull() && !v.IsObject()) return errors::Fail(WrongKind("data", "map", v));
      for (const auto& policy : v.members) {
        if (auto err = CheckPolicyList(policy.key, policy.value)) return errors::Fail(err);
      }
      // The move comes after the checks, which still need v. A null is stored too, so a later null
      // "data" replaces an earlier object.
      out.Data = std::move(v);
    } else if (strings::EqualFold(m.key, "msg")) {
      // Null leaves the member as it was: after "msg":"a", a later "MSG":null still gives "a". The
      // success and policy_version branches do the same.
      if (v.IsNull()) continue;
      if (!v.IsString()) return errors::Fail(WrongKind("msg", "string", v));
      out.Message = std::move(v.text);
    } else if (strings::EqualFold(m.key, "success")) {
      if (v.IsNull()) continue;
      if (!v.IsBool()) return errors::Fail(WrongKind("success", "bool", v));
      out.Success = v.boolean;
    } else if (strings::EqualFold(m.key, "policy_version")) {
      if (v.IsNull()) continue;
      if (!v.IsString()) return errors::Fail(WrongKind("policy_version", "string", v));
      out.PolicyVersion = std::move(v.text);
    }
  }
  // Keys that never appeared keep their defaults, so an answer without "success" counts as false.
  return out;
}

void GetClientPoliciesInfoResponse::WriteJson(json::Writer& w) const {
  // Keys go out in this fixed spelling and order, whatever the answer used, and unknown keys are
  // not passed on.
  w.BeginObject()
      .Key("data")
      .Raw(json::EncodeExact(Data))
      .Member("msg", Message)
      .Member("success", Success)
      .Member("policy_version", PolicyVersion)
      .EndObject();
}

}  // namespace tav::types
