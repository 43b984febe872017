#include "rpc/management.h"

#include <grpcpp/grpcpp.h>

#include <utility>

namespace tav::rpc {

namespace {

using Stub = managementpb::Management::Stub;

class DefaultManagement final : public Management {
 public:
  explicit DefaultManagement(std::shared_ptr<RpcClient> client) : client_(std::move(client)) {}

  Reply<managementpb::ReportCommandRespondResponse> ReportCommandRespond(
      const CallContext& call, const managementpb::ReportCommandRespondRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::ReportCommandRespondResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->ReportCommandRespond(args...); });
  }
  Reply<managementpb::ReportMessageRespondResponse> ReportMessageRespond(
      const CallContext& call, const managementpb::ReportMessageRespondRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::ReportMessageRespondResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->ReportMessageRespond(args...); });
  }
  Reply<managementpb::QueryClientInfoResponse> QueryClientInfo(
      const CallContext& call, const managementpb::QueryClientInfoRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryClientInfoResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->QueryClientInfo(args...); });
  }
  Reply<managementpb::ReportClientInfoResponse> ReportClientInfo(
      const CallContext& call, const managementpb::ReportClientInfoRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::ReportClientInfoResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->ReportClientInfo(args...); });
  }
  Reply<managementpb::RemoveClientInfoResponse> RemoveClientInfo(
      const CallContext& call, const managementpb::RemoveClientInfoRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::RemoveClientInfoResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->RemoveClientInfo(args...); });
  }
  Reply<managementpb::QueryClientBacklogCommandResponse> QueryClientBacklogCommand(
      const CallContext& call, const managementpb::QueryClientBacklogCommandRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryClientBacklogCommandResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->QueryClientBacklogCommand(args...); });
  }
  Reply<managementpb::QueryClientUpdateInformationResponse> QueryClientUpdateInformation(
      const CallContext& call, const managementpb::QueryClientUpdateInformationRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryClientUpdateInformationResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->QueryClientUpdateInformation(args...); });
  }
  Reply<managementpb::ReportClientEventResponse> ReportClientEvent(
      const CallContext& call, const managementpb::ReportClientEventRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::ReportClientEventResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->ReportClientEvent(args...); });
  }
  Reply<managementpb::QueryTavTypeResponse> QueryTavType(const CallContext& call,
                                                         const managementpb::QueryTavTypeRequest& req,
                                                         const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryTavTypeResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->QueryTavType(args...); });
  }
  Reply<managementpb::QueryPolicyVersionResponse> QueryPolicyVersion(
      const CallContext& call, const managementpb::QueryPolicyVersionRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryPolicyVersionResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->QueryPolicyVersion(args...); });
  }
  Reply<managementpb::QueryAgentJsonResponse> QueryAgentJson(const CallContext& call,
                                                             const managementpb::QueryAgentJsonRequest& req,
                                                             const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryAgentJsonResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->QueryAgentJson(args...); });
  }
  Reply<managementpb::QueryAgentJsonResponse> QueryDefaultAgentJson(
      const CallContext& call, const managementpb::QueryDefaultAgentJsonRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryAgentJsonResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->QueryDefaultAgentJson(args...); });
  }
  Reply<managementpb::AddClientLocalUserStatusResponse> AddClientLocalUserStatus(
      const CallContext& call, const managementpb::AddClientLocalUserStatusRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::AddClientLocalUserStatusResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->AddClientLocalUserStatus(args...); });
  }
  Reply<managementpb::QueryClientPoliciesAndNotLaunchResponse> QueryClientPoliciesAndNotLaunch(
      const CallContext& call, const managementpb::QueryClientPoliciesAndNotLaunchRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryClientPoliciesAndNotLaunchResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->QueryClientPoliciesAndNotLaunch(args...); });
  }
  Reply<managementpb::QueryUserLoginClientCountResponse> QueryUserLoginClientCount(
      const CallContext& call, const managementpb::QueryUserLoginClientCountRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryUserLoginClientCountResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->QueryUserLoginClientCount(args...); });
  }
  Reply<managementpb::QueryUserLoginClientListResponse> QueryUserLoginClientList(
      const CallContext& call, const managementpb::QueryUserLoginClientListRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryUserLoginClientListResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->QueryUserLoginClientList(args...); });
  }
  Reply<managementpb::ReportAllSoftwareInfoResponse> ReportAllSoftwareInfo(
      const CallContext& call, const managementpb::ReportAllSoftwareInfoRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::ReportAllSoftwareInfoResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->ReportAllSoftwareInfo(args...); });
  }
  Reply<managementpb::ReportClientSoftwareInfoResponse> ReportClientSoftwareInfo(
      const CallContext& call, const managementpb::ReportClientSoftwareInfoRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::ReportClientSoftwareInfoResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->ReportClientSoftwareInfo(args...); });
  }
  Reply<managementpb::QueryUserInformationResponse> QueryUserInformation(
      const CallContext& call, const managementpb::QueryUserInformationRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryUserInformationResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->QueryUserInformation(args...); });
  }
  Reply<managementpb::QueryClientInformationResponse> QueryClientInformation(
      const CallContext& call, const managementpb::QueryClientInformationRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::QueryClientInformationResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->QueryClientInformation(args...); });
  }
  Reply<managementpb::ReportMessageRespondResponse> NotifyWebTpmTask(
      const CallContext& call, const managementpb::ReportMessageRespondRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, managementpb::ReportMessageRespondResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->NotifyWebTpmTask(args...); });
  }

 private:
  std::shared_ptr<RpcClient> client_;
};

}  // namespace

std::shared_ptr<Management> NewManagement(std::shared_ptr<RpcClient> client) {
  return std::make_shared<DefaultManagement>(std::move(client));
}

RpcClient::StubMaker ManagementStubMaker() {
  return [](const std::shared_ptr<grpc::Channel>& channel) -> std::shared_ptr<void> {
    return std::shared_ptr<Stub>(managementpb::Management::NewStub(channel));
  };
}

errors::Result<std::shared_ptr<Management>> MakeManagement(const RpcClientConf& conf) {
  auto client = RpcClient::New(conf, kManagementService, ManagementStubMaker());
  if (!client) return errors::Fail(client.error());
  return NewManagement(std::move(*client));
}

}  // namespace tav::rpc
