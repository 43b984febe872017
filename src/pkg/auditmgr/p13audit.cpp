/*
 * Turns an audit event into one JSON log line. The recorder hands a converter to the content's
 * Extract, which calls Convert; the resulting record travels back inside a std::any, is unpacked
 * and is written by ToJson.
 */
#include "pkg/auditmgr/p13audit.h"

#include <boost/json/value.hpp>

#include "core/json/writer.h"
#include "core/logger/logger.h"
#include "entity/terminal_exit_domain_token.h"

namespace tav::auditmgr::p13audit {

namespace {

// The event's data when c really is a K, else null. The cast has to go through K because Content
// and BaseContent are separate bases of it.
template <class K>
const BaseContent* BaseIf(const Content& c) {
  const K* k = dynamic_cast<const K*>(&c);
  return k ? static_cast<const BaseContent*>(k) : nullptr;
}

// The info member's JSON, empty when there is nothing to write.
std::string InfoJson(const std::any& info) {
  // any_cast matches the exact stored type, so a const char* is not taken for a text and gives
  // nothing. A text hi becomes the JSON string "hi", quotes included; a JSON null value or an
  // empty text leaves out empty.
  std::string out;
  if (const auto* raw = std::any_cast<RawJson>(&info)) {
    out = raw->Text;
  } else if (const auto* v = std::any_cast<boost::json::value>(&info)) {
    if (!v->is_null()) json::AppendValue(out, *v);
  } else if (const auto* s = std::any_cast<std::string>(&info)) {
    if (!s->empty()) json::AppendString(out, *s);
  }
  return out;
}

class recorder : public Recorder {
 public:
  errors::Error Record(const opctx::Context& ctx, ActionType action, const Content& c) override {
    // The record is an info line and nothing else: with info lines off, neither the conversion nor
    // the JSON of the request (a whole heartbeat packet) is made.
    if (!logger::Enabled(logger::Level::kInfo)) return {};
    // A converter for each call, so requests recording at the same time share no state here.
    converter conv;
    std::any rec = c.Extract(action, conv);
    const auto* record = std::any_cast<content>(&rec);
    if (record) ctx.Logger().Infof("{}", record->ToJson());
    return {};
  }
};

}  // namespace

std::string content::ToJson() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("type").String(Type);
  w.Key("action").String(Action);
  if (!Result.empty()) w.Key("result").String(Result);
  w.Key("start_time").String(entity::RFC3339Nano(StartTime));
  w.Key("end_time").String(entity::RFC3339Nano(EndTime));
  w.Key("message").String(Message);
  if (!UserAccount.empty()) w.Key("user_account").String(UserAccount);
  if (!ClientId.empty()) w.Key("client_id").String(ClientId);
  // Raw puts the text in unchecked: a RawJson that is not valid JSON spoils the whole line.
  if (std::string info = InfoJson(Info); !info.empty()) w.Key("info").Raw(info);
  w.EndObject();
  return out;
}

std::any converter::Convert(ActionType action, const Content& c) {
  content rec;
  rec.Type = "AuditLog";
  const BaseContent* base = nullptr;
  // Action and content kind must agree: Heartbeat with an AuthContent leaves base null, as does
  // IPChange, which has no case here.
  switch (action) {
    case ActionType::AddDomain:
      base = BaseIf<AddDomainContent>(c);
      break;
    case ActionType::ExitDomain:
      base = BaseIf<ExitDomainContent>(c);
      break;
    case ActionType::Auth:
      base = BaseIf<AuthContent>(c);
      break;
    case ActionType::Heartbeat:
      base = BaseIf<HeartbeatContent>(c);
      break;
    case ActionType::Strategy:
      base = BaseIf<StrategyContent>(c);
      break;
    default:
      break;
  }
  // Such a record is still logged: its action and message are empty texts and both times are the
  // clock's epoch, while the optional members are left out.
  if (base == nullptr) return rec;
  rec.Action = String(action);
  rec.Result = base->Message;
  rec.StartTime = base->StartTime;
  rec.EndTime = base->EndTime;
  rec.Message = base->Message;
  rec.Info = base->RequestData;
  rec.ClientId = base->Devsn;
  rec.UserAccount = base->User;
  return rec;
}

std::shared_ptr<Recorder> NewRecorder() { return std::make_shared<recorder>(); }

}  // namespace tav::auditmgr::p13audit
