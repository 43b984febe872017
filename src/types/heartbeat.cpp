/*
 * Turns the heartbeat reply and its nested records into JSON, and binds the request's single form
 * field. ToJson starts the work: it creates the string and the writer, and
 * HeartbeatPostResponse::WriteJson then passes that one writer down through the nested records. A
 * parent writes a key and the child writes the value right after it, so the order of calls is the
 * order of the output. Empty or absent members are either left out or written as null, depending
 * on the field.
 */
#include "types/heartbeat.h"

namespace tav::types {

const http::Binding<HeartbeatPostRequest>& HeartbeatPostRequest::Fields() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto binding = http::Binding<HeartbeatPostRequest>().Form("data", &HeartbeatPostRequest::Data);
  return binding;
}

void ThresholdEntry::WriteJson(json::Writer& w) const {
  w.BeginObject().Member("low", low).Member("medium", medium).Member("high", high).EndObject();
}

void SwitchEntry::WriteJson(json::Writer& w) const {
  w.BeginObject()
      .Member("cpu_status", cpu_status)
      .Member("mem_status", mem_status)
      .Member("disk_status", disk_status)
      .Member("exchange_status", exchange_status)
      .EndObject();
}

void ClientThresholdConfig::WriteJson(json::Writer& w) const {
  w.BeginObject();
  if (cpu) cpu->WriteJson(w.Key("cpu"));
  if (memory) memory->WriteJson(w.Key("memory"));
  if (disk) disk->WriteJson(w.Key("disk"));
  w.Member("times", times);
  // Unlike the other optional records here, a missing switches record still produces its key, with
  // null as the value.
  if (switches) {
    switches->WriteJson(w.Key("switches"));
  } else {
    w.Key("switches").Null();
  }
  if (exchange) exchange->WriteJson(w.Key("exchange"));
  w.EndObject();
}

void ClientConfig::WriteJson(json::Writer& w) const {
  w.BeginObject();
  if (!localUserEnabled.empty()) w.Member("localUserEnabled", localUserEnabled);
  if (!trustedSites.empty()) w.Member("trustedSites", trustedSites);
  if (!region.empty()) w.Member("region", region);
  if (!regionId.empty()) w.Member("regionId", regionId);
  w.Member("policyversion", policyversion).Member("softwareUpdated", softwareUpdated);
  w.Member("flushInterval", flushInterval);
  // Absent and empty differ: no vector gives null, while a present vector is written even when it
  // has no elements.
  if (validTokens) {
    w.Member("validTokens", *validTokens);
  } else {
    w.Key("validTokens").Null();
  }
  w.Member("agentJsonVersion", agentJsonVersion);
  if (!AllowVncAuto.empty()) w.Member("AllowVncAuto", AllowVncAuto);
  w.Member("usbApprovalPermission", usbApprovalPermission);
  if (user_status != 0) w.Member("user_status", user_status);
  if (host_status != 0) w.Member("host_status", host_status);
  w.EndObject();
}

void ExtendedInfo::WriteJson(json::Writer& w) const {
  // Both records write bare members into this one object, so a key used in both would appear
  // twice.
  w.BeginObject();
  user.WriteMembers(w);
  host.WriteMembers(w);
  w.EndObject();
}

namespace {
void WriteValues(json::Writer& w, std::string_view key, const std::vector<boost::json::value>& values) {
  // Returning before the key is written keeps an empty list from leaving a key or an empty array
  // behind.
  if (values.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& v : values) w.Value(v);
  w.EndArray();
}
}  // namespace

void HeartbeatPostResponse::WriteJson(json::Writer& w) const {
  w.BeginObject();
  if (!Doit.empty()) w.Member("Doit", Doit);
  if (Data) w.Member("Data", *Data);
  if (!Key.empty()) w.Member("Key", Key);
  w.Member("VantorNtpAddress", VantorNtpAddress);
  if (configs) configs->WriteJson(w.Key("configs"));
  if (Threshold) Threshold->WriteJson(w.Key("Threshold"));
  if (!UpdateList.empty()) {
    w.Key("UpdateList").BeginObject();
    for (const auto& [name, list] : UpdateList) w.Member(name, list);
    w.EndObject();
  }
  if (!Messages.empty()) {
    w.Key("Messages").BeginArray();
    // Items go in unquoted as finished JSON, so one malformed item would spoil the whole reply.
    for (const auto& m : Messages) w.Raw(m);
    w.EndArray();
  }
  WriteValues(w, "FullPolicies", FullPolicies);
  WriteValues(w, "PolicyIncrements", PolicyIncrements);
  extended_info.WriteJson(w.Key("extended_info"));
  w.EndObject();
}

std::string HeartbeatPostResponse::ToJson() const {
  std::string out;
  // A starting capacity, not a limit; longer replies make the string grow.
  out.reserve(1024);
  json::Writer w(out);
  WriteJson(w);
  return out;
}

}  // namespace tav::types
