#pragma once
// What the heartbeat copies from the management service's answers into its reply, one function per
// answer: plain member-by-member copies, kept apart from the pipeline so that it reads as its steps.
#include "management.pb.h"
#include "types/heartbeat.h"

namespace tav::logic {

namespace managementpb = ::orvel::service::tav::management;

// The thirteen user texts into "extended_info"; "user_status" when the user is deleted.
void CopyUserInformation(const managementpb::QueryUserInformationResponse& from,
                         types::HeartbeatPostResponse& to);
// The six host texts into "extended_info"; "host_status" when the host is deleted.
void CopyClientInformation(const managementpb::QueryClientInformationResponse& from,
                           types::HeartbeatPostResponse& to);
// "VantorNtpAddress", the platform's configuration members of "configs" (when info has a config)
// and "Threshold" (when info has one).
void CopyClientInfo(const managementpb::QueryClientInfoResponse& from, types::HeartbeatPostResponse& to);

}  // namespace tav::logic
