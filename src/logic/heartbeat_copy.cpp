/*
 * Copies replies of the management service into the heartbeat's answer. Each function fills fields
 * of its own, so one does not overwrite what another has set. They write through to.configs
 * without testing it, so it must be set before they are called.
 */
#include "logic/heartbeat_copy.h"

#include "logic/information_copy.h"

namespace tav::logic {

void CopyUserInformation(const managementpb::QueryUserInformationResponse& from,
                         types::HeartbeatPostResponse& to) {
  to.extended_info.user = UserInfoOf(from);
  // Zero leaves user_status as it was instead of clearing it; CopyClientInformation treats
  // host_status the same way.
  if (from.userisdeleted() != 0) to.configs->user_status = from.userisdeleted();
}

void CopyClientInformation(const managementpb::QueryClientInformationResponse& from,
                           types::HeartbeatPostResponse& to) {
  to.extended_info.host = ClientInfoOf(from);
  if (from.hostisdeleted() != 0) to.configs->host_status = from.hostisdeleted();
}

namespace {

types::ThresholdEntry Entry(const managementpb::ThresholdEntry& e) { return {e.low(), e.medium(), e.high()}; }

types::ClientThresholdConfig Threshold(const managementpb::ThresholdConfig& from) {
  types::ClientThresholdConfig t;
  t.times = from.times();
  // Parts missing from the reply keep the defaults of a new ClientThresholdConfig.
  if (from.has_cpu()) t.cpu = Entry(from.cpu());
  if (from.has_mem()) t.memory = Entry(from.mem());
  if (from.has_disk()) t.disk = Entry(from.disk());
  if (from.has_exchange()) t.exchange = Entry(from.exchange());
  if (from.has_switches()) {
    const auto& s = from.switches();
    t.switches = types::SwitchEntry{s.cpu_status(), s.mem_status(), s.disk_status(), s.exchange_status()};
  }
  return t;
}

}  // namespace

void CopyClientInfo(const managementpb::QueryClientInfoResponse& from, types::HeartbeatPostResponse& to) {
  to.VantorNtpAddress = from.vantorntpaddress();
  auto& c = *to.configs;
  // Without a config the fields below, localUserEnabled among them, keep their earlier values.
  if (from.has_config()) {
    const auto& ic = from.config();
    c.region = ic.region();
    c.trustedSites = ic.trustedsites();
    c.softwareUpdated = ic.softwareupdatetime();
    c.regionId = ic.regionid();
    c.agentJsonVersion = ic.agentjsonversion();
    c.localUserEnabled = ic.localuserenabled() ? "enabled" : "disabled";
  }
  if (from.has_threshold()) to.Threshold = Threshold(from.threshold());
}

}  // namespace tav::logic
