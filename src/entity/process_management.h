#pragma once
// The monitored and protected process lists and the message that hands one to a terminal.
#include <string>
#include <vector>

#include "core/json/writer.h"

namespace tav::entity {

struct ProcessManagementMessage {
  std::vector<std::string> Add;
  std::string After;
  std::string Time;
  std::string Type;
  std::string UUID;
  // The gateway always sends whole lists, so nothing is ever removed by difference: written as [].
  std::vector<std::string> Del;

  // {"add","after","time","type","uuid","del"}
  void WriteJson(json::Writer& w) const;
  std::string ToJson() const;
};

struct ProcessMonitorConfig {
  std::vector<std::string> Add;
  std::string Version;  // the lists carry no version: always empty

  // type "Action", after "process_monitor", time now, uuid the version, add the names, del [].
  ProcessManagementMessage GenerateMessage() const;
};

struct ProcessProtectConfig {
  std::vector<std::string> Add;
  std::string Version;

  // As ProcessMonitorConfig's, with after "process_protect".
  ProcessManagementMessage GenerateMessage() const;
};

}  // namespace tav::entity
