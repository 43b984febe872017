#pragma once
// A terminal of the register (`terminal_host`) and its hostname index entry.
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace tav::entity {

struct Terminal {
  std::string Id;
  std::string DevSn;
  std::string Hostname;  // empty when the register holds no host name

  // {"id","devsn","hostname"}
  std::string ToJson() const;
  friend bool operator==(const Terminal&, const Terminal&) = default;
};

// The cached answer to "what is this terminal's host name", kept under devsn + ":HostName".
struct TerminalHostnameIndex {
  std::string Devsn;
  std::string HostName;
  std::string Time;  // local date and time the entry was built

  // {"devsn","hostname","time"}
  std::string ToJson() const;
  // A JSON object with those keys (matched without regard to case; absent keys stay empty).
  static errors::Result<TerminalHostnameIndex> FromJson(std::string_view text);
  friend bool operator==(const TerminalHostnameIndex&, const TerminalHostnameIndex&) = default;
};

}  // namespace tav::entity
