// termianlService: user messages for a terminal, each delivered once per message, terminal and
// status. A delivery record's identity holds the status, so a message whose status changes is due
// again and reaches the terminal carrying the new status.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_map>

#include "service/terminal_service.h"

namespace tav::service {

TerminalManagementService::Task<std::vector<entity::UserMessage>>
termianlService::AssignUserMessageToTerminalByUserAccount(const Ctx& ctx, std::string devsn,
                                                          std::string account) {
  auto log = CallLogger(ctx, "AssignUserMessageToTerminalByUserAccount",
                        {logger::F("devsn", devsn), logger::F("user_account", account)});
  log.Debugf("AssignUserMessageToTerminalByUserAccount");

  auto members = co_await terminalRepo->BatchGetMessagesByUserAccount(ctx, account);
  if (!members) {
    log.Errorf("invoke GetMessageByUserAccount failed, user_account:{}, err:{}", account, members.error());
    co_return errors::Fail(members.error());
  }
  std::vector<entity::UserMessage> result;
  if (members->empty()) co_return result;

  std::unordered_map<std::string, entity::UserMessage> by_uuid;
  std::vector<entity::UserMessagePushToTerminalRecord> records;
  records.reserve(members->size());
  for (const std::string& member : *members) {
    auto message = entity::UserMessage::FromJson(member);
    if (!message) {
      log.Errorf("decode user message failed, message:{}, err:{}", member, message.error());
      continue;
    }
    // The status hash is the platform's current word on the message; without one the queued
    // status stands.
    entity::MessageStatus status = 0;
    auto current = co_await terminalRepo->GetMessageStatusByUUID(ctx, message->UUID);
    if (current) {
      status = *current;
    } else {
      status = message->TruncatedStatus();
    }
    message->Status = static_cast<double>(status);
    entity::UserMessagePushToTerminalRecord record{"", message->UUID, devsn, status};
    record.Id = record.GenerateId();
    records.push_back(std::move(record));
    by_uuid.insert_or_assign(message->UUID, std::move(*message));
  }

  auto exist = co_await terminalRepo->BatchExistUserMessagePushToTerminalRecord(ctx, records);
  if (!exist) {
    log.Errorf("invoke BatchExistUserMessagePushToTerminalRecord failed, err:{}", exist.error());
    co_return errors::Fail(exist.error());
  }

  std::vector<entity::UserMessageTerminalRelation> relations;
  for (const auto& record : records) {
    if (exist->contains(record.Id)) continue;
    // A record that cannot be stored still lets the message through now; it is sent again on a later
    // heartbeat rather than lost.
    (void)co_await terminalRepo->CreateUserMessagePushToTerminalRecord(ctx, record);
    const entity::UserMessage& message = by_uuid.at(record.UUID);
    result.push_back(message);
    if (message.Type == entity::kNotificationType) {
      relations.push_back({record.UUID, devsn, record.Status});
    }
  }

  if (!relations.empty()) {
    std::string relation_text = fmt::format("[{}]", fmt::join(relations, " "));
    errors::Error err = co_await terminalRepo->BatchPushUserMessageToTerminal(ctx, std::move(relations));
    if (err) {
      log.Errorf("invoke BatchPushUserMessageToTerminal failed,relationList:{}, err:{}", relation_text, err);
      co_return errors::Fail(err);
    }
  }
  co_return result;
}

}  // namespace tav::service
