/*
 * Copies the management service's protobuf answers field by field into plain records that no
 * longer depend on the message. Neither function makes a call, checks a value or keeps state, and
 * a field the service left unset arrives as protobuf's default.
 */
#include "logic/information_copy.h"

namespace tav::logic {

// A member added to the record keeps its initial value until a line here copies it.
types::UserInfo UserInfoOf(const managementpb::QueryUserInformationResponse& from) {
  types::UserInfo u;
  u.UserFullName = from.userfullname();
  u.UserEnabledStatus = from.userenabledstatus();
  u.UserZelUniqueId = from.userzeluniqueid();
  u.UserEmployed = from.useremployed();
  u.UserEmployedTime = from.useremployedtime();
  u.UserAreaName = from.userareaname();
  u.UserAreaId = from.userareaid();
  u.UserOrigin = from.userorigin();
  u.UserTel = from.usertel();
  u.UserJobId = from.userjobid();
  u.UserEmail = from.useremail();
  u.UserGroupName = from.usergroupname();
  u.UserGroupId = from.usergroupid();
  return u;
}

types::ClientInfo ClientInfoOf(const managementpb::QueryClientInformationResponse& from) {
  types::ClientInfo c;
  c.HostAreaName = from.hostareaname();
  c.HostAreaId = from.hostareaid();
  c.HostGroupName = from.hostgroupname();
  c.HostGroupId = from.hostgroupid();
  c.HostZelRegistryStatus = from.hostzelregistrystatus();
  c.HostEnabledStatus = from.hostenabledstatus();
  return c;
}

}  // namespace tav::logic
