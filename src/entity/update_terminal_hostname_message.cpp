/*
 * Fills a host name order from a hostname index entry and writes it as a JSON object.
 */
#include "entity/update_terminal_hostname_message.h"

namespace tav::entity {

void UpdateTerminalHostnameMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Member("uuid", UUID).Member("type", Type).Member("devsn", DevSn).Member("hostname", Hostname);
  w.Member("ori_hostname", OriHostname).Member("time", Time);
  w.EndObject();
}

std::string UpdateTerminalHostnameMessage::ToJson() const {
  std::string out;
  json::Writer w(out);
  WriteJson(w);
  return out;
}

UpdateTerminalHostnameMessage GenerateDefaultUpdateTerminalHostMessage(const TerminalHostnameIndex& index,
                                                                       const std::string& ori_hostname) {
  UpdateTerminalHostnameMessage m;
  // Both uuid and devsn carry the index's devsn, so two orders for one terminal share the same
  // uuid.
  m.UUID = index.Devsn;
  m.Type = "ModifyHostname";
  m.DevSn = index.Devsn;
  m.Hostname = index.HostName;
  m.OriHostname = ori_hostname;
  // No clock is read here, so the time is that of the index entry, not of this call.
  m.Time = index.Time;
  return m;
}

}  // namespace tav::entity
