#pragma once
// The monitored and protected file lists ("fileMonitor", "fileProtect" in Redis) and the message that
// hands a list to a terminal whose copy is out of date.
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.h"

namespace tav::entity {

struct FileManagementData {
  std::optional<std::vector<std::string>> Files;  // absent when the list holds no "filenames"
  std::string Version;
};

struct FileManagementMessage {
  std::optional<std::vector<std::string>> Files;  // absent: written as null
  std::string After;
  std::string Time;
  std::string Type;
  std::string UUID;  // the list's version: the terminal reports it back to say which copy it holds

  // {"files","after","time","type","uuid"}
  void WriteJson(json::Writer& w) const;
  std::string ToJson() const;
};

// type "Action", after "file_monitor" / "file_protect", time now, uuid the data's version.
FileManagementMessage NewDefaultFileMonitorMessage(const FileManagementData& data);
FileManagementMessage NewDefaultFileProtectMessage(const FileManagementData& data);

}  // namespace tav::entity
