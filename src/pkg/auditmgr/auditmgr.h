#pragma once
// Audit recording: events of the gateway (a heartbeat handled, a terminal joining or leaving the
// domain, ...) go to the audit sinks (business types) registered for their kind of event. Each sink
// is a Recorder that turns the event into its own record and writes it.
//
// Registration happens once at start-up; afterwards the container is only read, by any number of
// requests at once, without locks.
#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/opctx/context.h"

namespace tav::auditmgr {

enum class ActionType : int8_t {
  AddDomain = 0,
  ExitDomain = 1,
  Auth = 2,
  Heartbeat = 3,
  Strategy = 4,
  IPChange = 5
};
// "AddDomain", "ExitDomain", "Auth", "Heartbeat", "Strategy", "IPChange"; "Unknown" for others.
std::string String(ActionType a);

enum class BusiType : int8_t {
  Eslog = 0,
  NoltLogPlatform = 1,
  NoltTransLog = 2,
  P13Audit = 3,
  WebPlatform = 4
};
// "eslog", "noltlogplatform", "nolttranslog", "p13audit", "webplatfrom"; "unknown" for others.
std::string String(BusiType b);

// An already-encoded JSON document, for RequestData that a recorder writes as it stands.
struct RawJson {
  std::string Text;
};

// The data of one event.
struct BaseContent {
  using TimePoint = std::chrono::system_clock::time_point;
  // The request being handled: RawJson, a boost::json::value or a text; anything else is not written.
  std::any RequestData;
  std::string Message;
  std::string FriendlyMessage;
  std::string TransId;
  TimePoint StartTime;
  TimePoint EndTime;
  int64_t ReturnCode = 0;
  std::string Hostname;
  std::string Devsn;
  std::string IP;
  std::string Region;
  std::string GroupId;
  std::string Index;
  std::string PCName;
  std::string User;
};

class Content;

// A sink's conversion of an event into its own record.
class Converter {
 public:
  virtual ~Converter() = default;
  virtual std::any Convert(ActionType action, const Content& content) = 0;
};

class Content {
 public:
  virtual ~Content() = default;
  // Hands itself to the converter: what conv.Convert gives for action and this content.
  std::any Extract(ActionType action, Converter& conv) const { return conv.Convert(action, *this); }
  virtual const BaseContent& Base() const = 0;
};

// One kind per action; the converter tells them apart by their type.
struct AddDomainContent : Content, BaseContent {
  std::string AppName;
  std::string Sn;
  const BaseContent& Base() const override { return *this; }
};
struct ExitDomainContent : Content, BaseContent {
  const BaseContent& Base() const override { return *this; }
};
struct AuthContent : Content, BaseContent {
  const BaseContent& Base() const override { return *this; }
};
struct HeartbeatContent : Content, BaseContent {
  const BaseContent& Base() const override { return *this; }
};
struct StrategyContent : Content, BaseContent {
  const BaseContent& Base() const override { return *this; }
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual errors::Error Record(const opctx::Context& ctx, ActionType action, const Content& content) = 0;
};

class RecorderContainer {
 public:
  virtual ~RecorderContainer() = default;
  // Sets the business type's recorder (replacing an earlier one) and appends the business type to
  // the action's list (a pair added twice is listed twice).
  virtual errors::Error AddRecorder(ActionType action, BusiType busi, std::shared_ptr<Recorder> recorder) = 0;
  // Records with the given business types, or with the action's list when none are given; an action
  // without a list → "invoke Record failed, no register of actionType[<action>] ". A recorder's
  // failure is logged and the others still record.
  virtual errors::Error Record(const opctx::Context& ctx, ActionType action, const Content& content,
                               std::vector<BusiType> busi = {}) = 0;
};

std::shared_ptr<RecorderContainer> NewRecorderContainer();

}  // namespace tav::auditmgr
