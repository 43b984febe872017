#pragma once
// Which user message went to which terminal in which status: the delivery record kept in
// `message_to_terminal_record`, and the relation written to the message's status hash.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "entity/message_status.h"

namespace tav::entity {

struct UserMessagePushToTerminalRecord {
  std::string Id;  // UUID:DevSn:Status, see GenerateId
  std::string UUID;
  std::string DevSn;
  MessageStatus Status = 0;

  // The record's identity: UUID, DevSn and Status in decimal joined by ":" ("m1:D1:0"). One record
  // exists per message, terminal and status, so a status change makes the message due again.
  std::string GenerateId() const;

  friend bool operator==(const UserMessagePushToTerminalRecord&,
                         const UserMessagePushToTerminalRecord&) = default;
};

struct UserMessageTerminalRelation {
  std::string UUID;
  std::string DevSn;
  MessageStatus Status = 0;

  friend bool operator==(const UserMessageTerminalRelation&, const UserMessageTerminalRelation&) = default;
};

}  // namespace tav::entity

// Log forms: the fields in order inside braces, "{m1:D1:0 m1 D1 0}".
template <>
struct fmt::formatter<tav::entity::UserMessagePushToTerminalRecord> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tav::entity::UserMessagePushToTerminalRecord& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {}}}", r.Id, r.UUID, r.DevSn, r.Status);
  }
};
template <>
struct fmt::formatter<tav::entity::UserMessageTerminalRelation> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tav::entity::UserMessageTerminalRelation& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {}}}", r.UUID, r.DevSn, r.Status);
  }
};
