#pragma once
// Request and reply records of the heartbeat routes.
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/http/binder.h"
#include "core/json/writer.h"
#include "types/client_info.h"
#include "types/user_info.h"

namespace tav::types {

struct HeartbeatPostRequest {
  std::string Data;  // form "data": the packet's JSON text
  static const http::Binding<HeartbeatPostRequest>& Fields();
};

struct ThresholdEntry {
  float low = 0;
  float medium = 0;
  float high = 0;
  void WriteJson(json::Writer& w) const;
};

struct SwitchEntry {
  std::string cpu_status;
  std::string mem_status;
  std::string disk_status;
  std::string exchange_status;
  void WriteJson(json::Writer& w) const;
};

struct ClientThresholdConfig {
  std::optional<ThresholdEntry> cpu;     // omitted when absent
  std::optional<ThresholdEntry> memory;  // omitted when absent
  std::optional<ThresholdEntry> disk;    // omitted when absent
  float times = 0;
  std::optional<SwitchEntry> switches;     // null when absent
  std::optional<ThresholdEntry> exchange;  // omitted when absent
  void WriteJson(json::Writer& w) const;
};

struct ClientConfig {
  std::string localUserEnabled;  // "enabled" / "disabled"; omitted when empty
  std::string trustedSites;      // omitted when empty
  std::string region;            // omitted when empty
  std::string regionId;          // omitted when empty
  std::string policyversion;
  std::string softwareUpdated;
  int64_t flushInterval = 0;
  std::optional<std::vector<std::string>> validTokens;  // null when absent
  std::string agentJsonVersion;
  std::string AllowVncAuto;  // omitted when empty
  int64_t usbApprovalPermission = 0;
  int32_t user_status = 0;  // omitted when 0
  int32_t host_status = 0;  // omitted when 0
  void WriteJson(json::Writer& w) const;
};

// Facts about the terminal's user and host, the user's members first; every member is always written.
struct ExtendedInfo {
  UserInfo user;
  ClientInfo host;
  void WriteJson(json::Writer& w) const;
};

struct HeartbeatPostResponse {
  std::string Doit;                        // omitted when empty
  std::optional<boost::json::value> Data;  // omitted when absent
  std::string Key;                         // omitted when empty
  std::string VantorNtpAddress;
  std::optional<ClientConfig> configs;                         // omitted when absent
  std::optional<ClientThresholdConfig> Threshold;              // omitted when absent
  std::map<std::string, std::vector<std::string>> UpdateList;  // omitted when empty
  std::vector<std::string> Messages;                 // each item already-encoded JSON; omitted when empty
  std::vector<boost::json::value> FullPolicies;      // decoded objects; omitted when empty
  std::vector<boost::json::value> PolicyIncrements;  // decoded objects; omitted when empty
  ExtendedInfo extended_info;

  void WriteJson(json::Writer& w) const;
  std::string ToJson() const;
};

}  // namespace tav::types
