#pragma once
#include <cstdint>
#include <string>

#include "core/json/writer.h"

namespace tav::types {

// The small reply {"status", "message"} of several terminal routes; "message" is left out when empty.
struct CommonResponse {
  int64_t Status = 0;
  std::string Message;

  void WriteJson(json::Writer& w) const {
    w.BeginObject().Member("status", Status);
    if (!Message.empty()) w.Member("message", Message);
    w.EndObject();
  }
};

}  // namespace tav::types
