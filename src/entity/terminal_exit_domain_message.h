#pragma once
// The order to a terminal to leave the identity domain, carrying the token issued for it.
#include <string>

#include "core/json/writer.h"
#include "entity/terminal_exit_domain_token.h"

namespace tav::entity {

struct TerminalExitDomainMessage {
  std::string Type;
  std::string Time;
  std::string UUID;
  std::string After = "unenroll_server";
  std::string Token;
  std::string ExpireTime;

  // {"type","time","uuid","after","token","expire_time"}
  void WriteJson(json::Writer& w) const;
  std::string ToJson() const;
};

// type "Action", after "unenroll_server", uuid the token's devsn, time and expire_time the token's
// update and expiry times as local date and time; a time that was never set reads
// "0001-01-01 00:00:00".
TerminalExitDomainMessage NewDefaultTerminalExitDomainMessage(const TerminalExitDomainToken& token);

}  // namespace tav::entity
