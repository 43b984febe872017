#pragma once
// The platform's user and host facts, copied from the management service's answers into the record
// that both the heartbeat ("extended_info") and the user- and host-information routes answer with.
#include "management.pb.h"
#include "types/client_info.h"
#include "types/user_info.h"

namespace tav::logic {

namespace managementpb = ::orvel::service::tav::management;

// The thirteen user texts (not the account name nor the deletion mark).
types::UserInfo UserInfoOf(const managementpb::QueryUserInformationResponse& from);
// The six host texts (not the devsn nor the deletion mark).
types::ClientInfo ClientInfoOf(const managementpb::QueryClientInformationResponse& from);

}  // namespace tav::logic
