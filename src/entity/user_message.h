#pragma once
// A user message as the platform queues it for a user ("MessagesUser:" + account) and as the
// terminal receives it in its heartbeat reply.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/json/writer.h"
#include "entity/message_status.h"

namespace tav::entity {

// Type of the messages whose delivery is also written to the message's status hash.
inline constexpr std::string_view kNotificationType = "Notification";

struct UserMessage {
  std::string Type;
  double Urgency = 0;
  std::string Sender;
  std::string Title;
  std::string Content;
  std::string Time;
  std::optional<std::vector<std::string>> User;  // absent: written as null
  // The status as queued; a number that may carry a fraction. On the way out the gateway replaces
  // it with the message's current status.
  double Status = 0;
  std::string UUID;

  // Decodes a queue member. Members the record does not know are dropped; keys are matched without
  // regard to case; a member of the wrong kind fails the decode.
  static errors::Result<UserMessage> FromJson(std::string_view text);

  // The queued status truncated toward zero (clamped to the integer range).
  MessageStatus TruncatedStatus() const;

  // {"type","urgency","sender","title","content","time","user","status","uuid"}
  void WriteJson(json::Writer& w) const;
  std::string ToJson() const;
};

}  // namespace tav::entity
