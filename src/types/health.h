#pragma once
#include <string>

#include "core/json/writer.h"

namespace tav::types {

// Reply of the health routes.
struct HealthResponse {
  std::string StartAt;  // "startAt"
  std::string RunOn;    // "runOn"

  void WriteJson(json::Writer& w) const {
    w.BeginObject().Member("startAt", StartAt).Member("runOn", RunOn).EndObject();
  }
};

}  // namespace tav::types
