#pragma once
// Request records of the terminal queries that name a terminal or a user in their path.
#include <string>

#include "core/http/binder.h"

namespace tav::types {

// The terminal's agent configuration document: GET /agentjson/:registercode.
struct AgentJsonGetRequest {
  std::string ClientId;  // path "registercode": the terminal's devsn
  static const http::Binding<AgentJsonGetRequest>& Fields() {
    static const auto b =
        http::Binding<AgentJsonGetRequest>().Path("registercode", &AgentJsonGetRequest::ClientId);
    return b;
  }
};

// GET /policyversion/:registercode.
struct PolicyVersionGetRequest {
  std::string ClientId;  // path "registercode"
  static const http::Binding<PolicyVersionGetRequest>& Fields() {
    static const auto b =
        http::Binding<PolicyVersionGetRequest>().Path("registercode", &PolicyVersionGetRequest::ClientId);
    return b;
  }
};

// GET /policies/:registercode.
struct QueryClientPoliciesAndNotLaunchGetRequest {
  std::string ClientId;  // path "registercode"
  static const http::Binding<QueryClientPoliciesAndNotLaunchGetRequest>& Fields() {
    static const auto b = http::Binding<QueryClientPoliciesAndNotLaunchGetRequest>().Path(
        "registercode", &QueryClientPoliciesAndNotLaunchGetRequest::ClientId);
    return b;
  }
};

// POST /getclientinfo/:devsn.
struct GetClientInfoRequest {
  std::string ClientId;  // path "devsn"
  static const http::Binding<GetClientInfoRequest>& Fields() {
    static const auto b =
        http::Binding<GetClientInfoRequest>().Path("devsn", &GetClientInfoRequest::ClientId);
    return b;
  }
};

// POST /getuserinfo/:username.
struct GetUserInfoRequest {
  std::string Username;  // path "username": a platform account name
  static const http::Binding<GetUserInfoRequest>& Fields() {
    static const auto b = http::Binding<GetUserInfoRequest>().Path("username", &GetUserInfoRequest::Username);
    return b;
  }
};

}  // namespace tav::types
