#pragma once
#include <cstdint>

namespace tav::entity {

// The delivery state of a user message as the platform numbers it. The gateway stores and compares
// it and gives no value a meaning of its own.
using MessageStatus = int64_t;

}  // namespace tav::entity
