#pragma once
// The order to a terminal to take a new host name.
#include <string>

#include "core/json/writer.h"
#include "entity/terminal.h"

namespace tav::entity {

struct UpdateTerminalHostnameMessage {
  std::string UUID;
  std::string Type;
  std::string DevSn;
  std::string Hostname;
  std::string OriHostname;
  std::string Time;

  // {"uuid","type","devsn","hostname","ori_hostname","time"}
  void WriteJson(json::Writer& w) const;
  std::string ToJson() const;
};

// type "ModifyHostname", uuid and devsn the index's devsn, hostname its host name, time its time,
// ori_hostname the former name.
UpdateTerminalHostnameMessage GenerateDefaultUpdateTerminalHostMessage(const TerminalHostnameIndex& index,
                                                                       const std::string& ori_hostname);

}  // namespace tav::entity
