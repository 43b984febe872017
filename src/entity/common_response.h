#pragma once
// The common JSON reply {"code", "message", "describe"} built from an error: the business code
// found in the error, or a server internal error for anything else.
#include <cstdint>
#include <string>

#include "core/errors/error.h"

namespace tav::entity {

struct CommonResponse {
  int64_t Code = 0;      // "code"
  std::string Message;   // "message"
  std::string Describe;  // "describe"

  // Fills this reply from err: success when err is absent, the ErrCode err carries (also through
  // wrapping), else ErrServerInternal.
  CommonResponse& ParseError(const errors::Error& err);

  // Compact JSON, members in declaration order.
  std::string ToJson() const;
};

CommonResponse NewCommonResponse();

}  // namespace tav::entity
