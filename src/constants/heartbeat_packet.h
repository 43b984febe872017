#pragma once
// The heartbeat packet a terminal's agent posts as the form value "data": its registration, system
// metrics, process and container lists, local check results, answers to delivered messages and the
// result of its last command.
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tav::constants {

struct ClientRegisterInfo {
  std::string Serial;        // "Serial"
  std::string RegisterCode;  // "RegisterCode": the terminal's devsn
  std::string Devsn;         // "Devsn": the terminal's host name, despite the key
  std::string Model;         // "Model"
  std::string Distro;        // "Distro"
  std::string Update;        // "Update"
};

// Members in key order; float members are single precision as the agent sends them.
struct ClientSystemInfo {
  std::string load;          // "load"
  std::string CpuFramework;  // "CpuFramework"
  float CpuUser = 0;
  float CpuSys = 0;
  float CpuIdle = 0;
  float CpuWait = 0;
  float DiskTotal = 0;
  float DiskFree = 0;
  float DiskUsed = 0;
  float DiskPercent = 0;
  float MemTotal = 0;
  float MemUsed = 0;
  float MemFree = 0;
  float MemCached = 0;
  float DiskWriteTimesPerSecond = 0;
  float DiskReadTimesPerSecond = 0;
  float DiskWriteBytesPerSecond = 0;
  float DiskReadBytesPerSecond = 0;
  float TotalDiskWroteTimes = 0;
  float TotalDiskReadTimes = 0;
  float TotalDiskBytesWrote = 0;
  float TotalDiskBytesRead = 0;
  float PacketsSentPerSecond = 0;
  float PacketsReceivedPerSecond = 0;
  float BytesSentPerSecond = 0;
  float BytesReceivedPerSecond = 0;
  float TotalPacketsReceived = 0;
  float TotalPacketsSent = 0;
  float TotalBytesSent = 0;
  float TotalBytesReceived = 0;
  std::string IP;
  std::string MacAddress;
  int64_t Flush = 0;  // the agent's report interval, seconds
  std::string milestone;
  std::string hardware_cpu;
  std::string hardware_disk;
  std::string hardware_audio;
  std::string hardware_network_card;
  std::string hardware_chassis;
  std::string hardware_bios;
  std::string hardware_memory;
  std::string hardware_screen;
  std::string hardware_graphics;
  std::string username;
  std::string token;  // Unix time of the user's log-in as decimal text; see TokenNumber
  std::string serial_number;
  std::string vm_type;
  std::string kernel_version;
  std::string PcModel;
  std::string tav_version;
  std::string tpm_info;
  std::string file_monitor_version;
  std::string file_protect_version;
  std::string ImageVersion;
};

// Each member holds whatever JSON value the agent sent; absent when the key was missing or null.
struct ClientCommandStatus {
  std::optional<boost::json::value> status;   // 1 failed, 2 succeeded; number or decimal text
  std::optional<boost::json::value> key;      // the command's key, text
  std::optional<boost::json::value> upgrade;  // {"status", "changes", "error"} of an upgrade
};

struct ClientProcessInfo {
  std::vector<int64_t> Pids;
  float CorePercentage = 0;
  float CpuPercentage = 0;
  float MemoryUsed = 0;  // kilobytes
  float MemoryPercentage = 0;
  double CreateTime = 0;  // Unix time of the start, seconds with fraction
  float AliveSeconds = 0;
  std::string Name;
  std::string DisplayName;
  std::map<std::string, std::string> HashCheck;
};

struct ClientDockerInfo {
  std::string Name;
  std::string Image;
  std::string ImageHash;
  std::string Created;
  std::string Status;
  float CpuPercent = 0;
  float MemPercent = 0;
  float MemUsed = 0;  // kilobytes
};

struct ClientCheckResult {
  std::string level;
  std::string message;
};

struct ClientMessageResponse {
  std::string type;
  std::string message;
  int64_t status = 0;  // negative: the message failed on the terminal
  std::string uuid;
  std::string error;
  std::string name;
  std::string zentao_url;
  int64_t bug_id = 0;
};

struct HeartbeatPacket {
  ClientRegisterInfo RegisterInfo;
  std::optional<ClientSystemInfo> SysInfo;
  std::optional<ClientCommandStatus> CommandStatus;
  std::vector<ClientProcessInfo> ProcessInfo;
  std::vector<std::string> ProtectProcesses;
  std::map<std::string, ClientDockerInfo> DockerInfo;  // keyed by the agent's container key
  std::vector<ClientCheckResult> CheckResult;
  std::map<std::string, ClientMessageResponse> MessageResponse;  // keyed by the message's uuid
};

// Decodes the packet's JSON text. Keys match their members without regard to ASCII letter case;
// when a key occurs more than once (in any spelling) the last one wins; unknown keys are ignored. A
// value whose JSON type does not fit its member fails the whole decode with an error naming the
// member ("json: cannot unmarshal string into field SysInfo.Flush of type int64"); text is never
// read as a number, and an integer member takes only integer literals that fit. JSON null leaves a
// text or number member as it is and makes a record, list, map or any-value member absent or
// empty. Never throws.
errors::Result<HeartbeatPacket> DecodeHeartbeatPacket(std::string_view json);

// The login token as a number: decimal text read as a double, 0 when empty or not a number.
double TokenNumber(std::string_view token);

}  // namespace tav::constants
