/*
 * Builds the messages that hand a file list to a terminal and writes them as JSON; the two public
 * makers differ only in the After text they pass to Build.
 */
#include "entity/file_management.h"

#include "entity/local_time.h"

namespace tav::entity {
namespace {
FileManagementMessage Build(const FileManagementData& data, std::string after) {
  FileManagementMessage m;
  m.Files = data.Files;
  m.After = std::move(after);
  m.Time = NowText();
  m.Type = "Action";
  m.UUID = data.Version;
  return m;
}
}  // namespace

void FileManagementMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  // The key is written either way, so a reader can tell an absent list (null) from an empty one
  // (an array).
  if (Files) {
    w.Member("files", *Files);
  } else {
    w.Key("files").Null();
  }
  w.Member("after", After).Member("time", Time).Member("type", Type).Member("uuid", UUID);
  w.EndObject();
}

std::string FileManagementMessage::ToJson() const {
  std::string out;
  json::Writer w(out);
  WriteJson(w);
  return out;
}

FileManagementMessage NewDefaultFileMonitorMessage(const FileManagementData& data) {
  return Build(data, "file_monitor");
}

FileManagementMessage NewDefaultFileProtectMessage(const FileManagementData& data) {
  return Build(data, "file_protect");
}

}  // namespace tav::entity
