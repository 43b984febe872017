#pragma once
#include <string>

#include "core/json/writer.h"

namespace tav::types {

// The platform's facts about a user, as the user-information route answers them and as the heartbeat
// carries them inside "extended_info"; every member is always written, empty ones included.
struct UserInfo {
  std::string UserFullName;       // "user_full_name"
  std::string UserEnabledStatus;  // "user_enabled_status"
  std::string UserZelUniqueId;    // "user_zel_unique_id"
  std::string UserEmployed;       // "user_employed"
  std::string UserEmployedTime;   // "user_employed_time"
  std::string UserAreaName;       // "user_area_name"
  std::string UserAreaId;         // "user_area_id"
  std::string UserOrigin;         // "user_origin"
  std::string UserTel;            // "user_tel"
  std::string UserJobId;          // "user_job_id"
  std::string UserEmail;          // "user_email"
  std::string UserGroupName;      // "user_group_name"
  std::string UserGroupId;        // "user_group_id"

  // The members alone, into an object the caller has begun.
  void WriteMembers(json::Writer& w) const {
    w.Member("user_full_name", UserFullName)
        .Member("user_enabled_status", UserEnabledStatus)
        .Member("user_zel_unique_id", UserZelUniqueId)
        .Member("user_employed", UserEmployed)
        .Member("user_employed_time", UserEmployedTime)
        .Member("user_area_name", UserAreaName)
        .Member("user_area_id", UserAreaId)
        .Member("user_origin", UserOrigin)
        .Member("user_tel", UserTel)
        .Member("user_job_id", UserJobId)
        .Member("user_email", UserEmail)
        .Member("user_group_name", UserGroupName)
        .Member("user_group_id", UserGroupId);
  }
  void WriteJson(json::Writer& w) const {
    w.BeginObject();
    WriteMembers(w);
    w.EndObject();
  }
};

}  // namespace tav::types
