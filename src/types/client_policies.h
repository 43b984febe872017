#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.h"

namespace tav::types {

// Reply of GET /policies/:registercode: the terminal's full policies that it has not launched yet.
struct QueryClientPoliciesAndNotLaunchGetResponse {
  int64_t Count = 0;  // "Count": the number of policies in the list
  // "FullPolicies": each one a JSON object's text exactly as the platform gave it (its 64-bit
  // identifiers and member order untouched); always written, [] when empty.
  std::vector<std::string> FullPolicies;

  void WriteJson(json::Writer& w) const {
    w.BeginObject().Key("Count").Int(Count).Key("FullPolicies").BeginArray();
    for (const std::string& p : FullPolicies) w.Raw(p);
    w.EndArray().EndObject();
  }
};

}  // namespace tav::types
