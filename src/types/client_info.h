#pragma once
#include <string>

#include "core/json/writer.h"

namespace tav::types {

// The platform's facts about a terminal's host, as the host-information route answers them and as the
// heartbeat carries them inside "extended_info"; every member is always written, empty ones included.
struct ClientInfo {
  std::string HostAreaName;           // "host_area_name"
  std::string HostAreaId;             // "host_area_id"
  std::string HostGroupName;          // "host_group_name"
  std::string HostGroupId;            // "host_group_id"
  std::string HostZelRegistryStatus;  // "host_zel_registry_status"
  std::string HostEnabledStatus;      // "host_enabled_status"

  // The members alone, into an object the caller has begun.
  void WriteMembers(json::Writer& w) const {
    w.Member("host_area_name", HostAreaName)
        .Member("host_area_id", HostAreaId)
        .Member("host_group_name", HostGroupName)
        .Member("host_group_id", HostGroupId)
        .Member("host_zel_registry_status", HostZelRegistryStatus)
        .Member("host_enabled_status", HostEnabledStatus);
  }
  void WriteJson(json::Writer& w) const {
    w.BeginObject();
    WriteMembers(w);
    w.EndObject();
  }
};

}  // namespace tav::types
