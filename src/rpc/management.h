#pragma once
// Client of the platform's management service: terminal registry, configuration, pending work,
// users, hosts and software inventory.
// Every operation makes one unary call on the service's method path over the channel the client
// picks for it and returns the response or the call's status error (errors::RpcStatusOf), never
// both. The deadline is the earlier of the request's and the client's Timeout. Nothing is retried,
// no metadata is added and nothing is logged here: callers decide what a failure means.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/errors/error.h"
#include "management.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/client_conf.h"
#include "rpc/rpc_client.h"

namespace tav::rpc {

namespace managementpb = ::orvel::service::tav::management;

class Management {
 public:
  template <class T>
  using Reply = boost::asio::awaitable<errors::Result<T>>;

  virtual ~Management() = default;

  virtual Reply<managementpb::ReportCommandRespondResponse> ReportCommandRespond(
      const CallContext& call, const managementpb::ReportCommandRespondRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::ReportMessageRespondResponse> ReportMessageRespond(
      const CallContext& call, const managementpb::ReportMessageRespondRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryClientInfoResponse> QueryClientInfo(
      const CallContext& call, const managementpb::QueryClientInfoRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::ReportClientInfoResponse> ReportClientInfo(
      const CallContext& call, const managementpb::ReportClientInfoRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::RemoveClientInfoResponse> RemoveClientInfo(
      const CallContext& call, const managementpb::RemoveClientInfoRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryClientBacklogCommandResponse> QueryClientBacklogCommand(
      const CallContext& call, const managementpb::QueryClientBacklogCommandRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryClientUpdateInformationResponse> QueryClientUpdateInformation(
      const CallContext& call, const managementpb::QueryClientUpdateInformationRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::ReportClientEventResponse> ReportClientEvent(
      const CallContext& call, const managementpb::ReportClientEventRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryTavTypeResponse> QueryTavType(const CallContext& call,
                                                                 const managementpb::QueryTavTypeRequest& req,
                                                                 const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryPolicyVersionResponse> QueryPolicyVersion(
      const CallContext& call, const managementpb::QueryPolicyVersionRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryAgentJsonResponse> QueryAgentJson(
      const CallContext& call, const managementpb::QueryAgentJsonRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryAgentJsonResponse> QueryDefaultAgentJson(
      const CallContext& call, const managementpb::QueryDefaultAgentJsonRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::AddClientLocalUserStatusResponse> AddClientLocalUserStatus(
      const CallContext& call, const managementpb::AddClientLocalUserStatusRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryClientPoliciesAndNotLaunchResponse> QueryClientPoliciesAndNotLaunch(
      const CallContext& call, const managementpb::QueryClientPoliciesAndNotLaunchRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryUserLoginClientCountResponse> QueryUserLoginClientCount(
      const CallContext& call, const managementpb::QueryUserLoginClientCountRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryUserLoginClientListResponse> QueryUserLoginClientList(
      const CallContext& call, const managementpb::QueryUserLoginClientListRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::ReportAllSoftwareInfoResponse> ReportAllSoftwareInfo(
      const CallContext& call, const managementpb::ReportAllSoftwareInfoRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::ReportClientSoftwareInfoResponse> ReportClientSoftwareInfo(
      const CallContext& call, const managementpb::ReportClientSoftwareInfoRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryUserInformationResponse> QueryUserInformation(
      const CallContext& call, const managementpb::QueryUserInformationRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::QueryClientInformationResponse> QueryClientInformation(
      const CallContext& call, const managementpb::QueryClientInformationRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<managementpb::ReportMessageRespondResponse> NotifyWebTpmTask(
      const CallContext& call, const managementpb::ReportMessageRespondRequest& req,
      const CallOptions& opts = {}) = 0;
};

// The full name of the service, as its method paths and start-up messages give it.
inline constexpr const char* kManagementService = "orvel.service.tav.management.Management";

// The Management client over an RPC client made with ManagementStubMaker().
std::shared_ptr<Management> NewManagement(std::shared_ptr<RpcClient> client);
RpcClient::StubMaker ManagementStubMaker();
// The client from the settings block ManagementRpc: fails as RpcClient::New does.
// io: the executor the native transport's connections run on (the I/O threads).
errors::Result<std::shared_ptr<Management>> MakeManagement(const RpcClientConf& conf,
                                                           boost::asio::any_io_executor io = {});

}  // namespace tav::rpc
