/*
 * Writes terminal records as JSON objects and reads a hostname index entry back from one; the key
 * names here are what ties the written and the read form together.
 */
#include "entity/terminal.h"

#include "core/json/writer.h"
#include "entity/json_decode.h"

namespace tav::entity {

std::string Terminal::ToJson() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("id", Id).Member("devsn", DevSn).Member("hostname", Hostname).EndObject();
  return out;
}

std::string TerminalHostnameIndex::ToJson() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("devsn", Devsn).Member("hostname", HostName).Member("time", Time).EndObject();
  return out;
}

errors::Result<TerminalHostnameIndex> TerminalHostnameIndex::FromJson(std::string_view text) {
  auto obj = jsondec::ParseObject(text);
  if (!obj) return errors::Fail(obj.error());
  TerminalHostnameIndex index;
  // A key that matches none of the three leaves err unset and is passed over. The first value that
  // fails to decode ends the loop, so a half-filled index is never returned.
  for (const auto& [key, value] : *obj) {
    errors::Error err;
    if (jsondec::KeyIs(key, "devsn")) {
      err = jsondec::ReadString(value, "devsn", index.Devsn);
    } else if (jsondec::KeyIs(key, "hostname")) {
      err = jsondec::ReadString(value, "hostname", index.HostName);
    } else if (jsondec::KeyIs(key, "time")) {
      err = jsondec::ReadString(value, "time", index.Time);
    }
    if (err) return errors::Fail(err);
  }
  return index;
}

}  // namespace tav::entity
