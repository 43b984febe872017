/*
 * Builds the messages that hand a process list to a terminal and writes them as JSON; both configs
 * go through Build and differ only in the After text.
 */
#include "entity/process_management.h"

#include "entity/local_time.h"

namespace tav::entity {
namespace {
ProcessManagementMessage Build(const std::vector<std::string>& add, const std::string& version,
                               std::string after) {
  // Del is not filled here, so it stays empty and is written as [].
  ProcessManagementMessage m;
  m.Add = add;
  m.After = std::move(after);
  m.Time = NowText();
  m.Type = "Action";
  // An empty version is passed on as an empty uuid.
  m.UUID = version;
  return m;
}
}  // namespace

void ProcessManagementMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Member("add", Add).Member("after", After).Member("time", Time).Member("type", Type).Member("uuid", UUID);
  w.Member("del", Del);
  w.EndObject();
}

std::string ProcessManagementMessage::ToJson() const {
  std::string out;
  json::Writer w(out);
  WriteJson(w);
  return out;
}

ProcessManagementMessage ProcessMonitorConfig::GenerateMessage() const {
  return Build(Add, Version, "process_monitor");
}

ProcessManagementMessage ProcessProtectConfig::GenerateMessage() const {
  return Build(Add, Version, "process_protect");
}

}  // namespace tav::entity
