/*
 * Implements the Management interface by turning each operation into one unary call through a
 * shared RpcClient. A macro generates the overrides, taking request and reply types from the
 * interface, so a signature is written only in the header. MakeManagement builds the client with
 * the stub maker from here and then wraps it; a caller of NewManagement must pass a client made
 * with that same maker, because the calls name Stub as the stub's type.
 */
#include "rpc/management.h"

#include <grpcpp/grpcpp.h>

#include <utility>

namespace tav::rpc {

namespace {

using Stub = managementpb::Management::Stub;

// Each override makes one unary call on the method of the same name of the generated stub, with the
// request and response types the interface declares for it.
#define TAV_UNARY(Method)                                                                          \
  Reply<ResponseOf<&Management::Method>> Method(                                                   \
      const CallContext& call, const RequestOf<&Management::Method>& req, const CallOptions& opts) \
      override {                                                                                   \
    static const std::string path = std::string("/") + kManagementService + "/" #Method;           \
    return Unary<Stub>(*client_, &Stub::async::Method, path, call, req, opts);                     \
  }

class DefaultManagement final : public Management {
 public:
  explicit DefaultManagement(std::shared_ptr<RpcClient> client) : client_(std::move(client)) {}

  // The name given here is also the last part of the wire path: QueryTavType yields
  // "/orvel.service.tav.management.Management/QueryTavType", built on the first call and kept in
  // static storage. A pure virtual added to Management needs a line here, or this class stays
  // abstract and NewManagement does not compile.
  TAV_UNARY(ReportCommandRespond)
  TAV_UNARY(ReportMessageRespond)
  TAV_UNARY(QueryClientInfo)
  TAV_UNARY(ReportClientInfo)
  TAV_UNARY(RemoveClientInfo)
  TAV_UNARY(QueryClientBacklogCommand)
  TAV_UNARY(QueryClientUpdateInformation)
  TAV_UNARY(ReportClientEvent)
  TAV_UNARY(QueryTavType)
  TAV_UNARY(QueryPolicyVersion)
  TAV_UNARY(QueryAgentJson)
  TAV_UNARY(QueryDefaultAgentJson)
  TAV_UNARY(AddClientLocalUserStatus)
  TAV_UNARY(QueryClientPoliciesAndNotLaunch)
  TAV_UNARY(QueryUserLoginClientCount)
  TAV_UNARY(QueryUserLoginClientList)
  TAV_UNARY(ReportAllSoftwareInfo)
  TAV_UNARY(ReportClientSoftwareInfo)
  TAV_UNARY(QueryUserInformation)
  TAV_UNARY(QueryClientInformation)
  TAV_UNARY(NotifyWebTpmTask)

 private:
  // Dereferenced unchecked on every call, so it must not be null.
  std::shared_ptr<RpcClient> client_;
};

#undef TAV_UNARY

}  // namespace

std::shared_ptr<Management> NewManagement(std::shared_ptr<RpcClient> client) {
  return std::make_shared<DefaultManagement>(std::move(client));
}

RpcClient::StubMaker ManagementStubMaker() {
  return [](const std::shared_ptr<grpc::Channel>& channel) -> std::shared_ptr<void> {
    // The shared_ptr<Stub> fixes the deleter before the type is erased to void, so the last owner
    // still destroys a Stub.
    return std::shared_ptr<Stub>(managementpb::Management::NewStub(channel));
  };
}

errors::Result<std::shared_ptr<Management>> MakeManagement(const RpcClientConf& conf,
                                                           boost::asio::any_io_executor io) {
  auto client =
      RpcClient::New(conf, kManagementService, ManagementStubMaker(), RpcClient::kDialWait, std::move(io));
  // A client that could not be made ends here with its own error, and no Management is created.
  if (!client) return errors::Fail(client.error());
  return NewManagement(std::move(*client));
}

}  // namespace tav::rpc
