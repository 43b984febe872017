#pragma once
// The p13audit sink: each event becomes an audit record written to the log at info level, as one
// JSON object.
#include <any>
#include <chrono>
#include <memory>
#include <string>

#include "pkg/auditmgr/auditmgr.h"

namespace tav::auditmgr::p13audit {

// The record, members in order with their JSON keys; result, user_account, client_id and info are
// left out when empty.
struct content {
  std::string Type;                                 // "type", always "AuditLog"
  std::string Action;                               // "action"
  std::string Result;                               // "result"
  std::chrono::system_clock::time_point StartTime;  // "start_time"
  std::chrono::system_clock::time_point EndTime;    // "end_time"
  std::string Message;                              // "message"
  std::string UserAccount;                          // "user_account"
  std::string ClientId;                             // "client_id"
  std::any Info;                                    // "info"

  std::string ToJson() const;
};

class converter : public Converter {
 public:
  // A `content`: for actions AddDomain to Strategy filled from the content of the action's own kind;
  // for any other action (or a content of another kind) only Type is set.
  std::any Convert(ActionType action, const Content& c) override;
};

std::shared_ptr<Recorder> NewRecorder();

}  // namespace tav::auditmgr::p13audit
