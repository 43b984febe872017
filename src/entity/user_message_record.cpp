/*
 * Builds the id text of a delivery record without storing it in Id.
 */
#include "entity/user_message_record.h"

namespace tav::entity {

std::string UserMessagePushToTerminalRecord::GenerateId() const {
  return fmt::format("{}:{}:{}", UUID, DevSn, Status);
}

}  // namespace tav::entity
