#include "entity/terminal_exit_domain_message.h"

#include "entity/local_time.h"

namespace tav::entity {
namespace {
// Token times come from DATETIME columns read as local time, so local time is their own zone. The
// token record keeps "not set" as the zero time point.
std::string TokenTimeText(TerminalExitDomainToken::TimePoint tp) {
  if (tp == TerminalExitDomainToken::TimePoint{}) return "0001-01-01 00:00:00";
  return LocalTimeText(tp);
}
}  // namespace

void TerminalExitDomainMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Member("type", Type).Member("time", Time).Member("uuid", UUID).Member("after", After);
  w.Member("token", Token).Member("expire_time", ExpireTime);
  w.EndObject();
}

std::string TerminalExitDomainMessage::ToJson() const {
  std::string out;
  json::Writer w(out);
  WriteJson(w);
  return out;
}

TerminalExitDomainMessage NewDefaultTerminalExitDomainMessage(const TerminalExitDomainToken& token) {
  TerminalExitDomainMessage m;
  m.Type = "Action";
  m.Time = TokenTimeText(token.UpdateTime);
  m.UUID = token.DevSn;
  m.After = "unenroll_server";
  m.Token = token.Token;
  m.ExpireTime = TokenTimeText(token.ExpireTime);
  return m;
}

}  // namespace tav::entity
