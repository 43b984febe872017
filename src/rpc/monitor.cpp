/*
 * Implements the Monitor interface as a thin layer over one shared RpcClient. MakeMonitor builds
 * that client with the stub factory from MonitorStubMaker, then wraps it with NewMonitor. Each
 * call hands the client, a stub member pointer and its method path to Unary, so the object holds
 * no state per call.
 */
#include "rpc/monitor.h"

#include <grpcpp/grpcpp.h>

#include <utility>

namespace tav::rpc {

namespace {

using Stub = monitorpb::Monitor::Stub;

// Each override makes one unary call on the method of the same name of the generated stub, with the
// request and response types the interface declares for it.
#define TAV_UNARY(Method)                                                                                  \
  Reply<ResponseOf<&Monitor::Method>> Method(                                                              \
      const CallContext& call, const RequestOf<&Monitor::Method>& req, const CallOptions& opts) override { \
    static const std::string path = std::string("/") + kMonitorService + "/" #Method;                      \
    return Unary<Stub>(*client_, &Stub::async::Method, path, call, req, opts);                             \
  }

class DefaultMonitor final : public Monitor {
 public:
  explicit DefaultMonitor(std::shared_ptr<RpcClient> client) : client_(std::move(client)) {}

  // The path in each of these is a function-local static: built once, on the first call, and still
  // valid while the returned coroutine is suspended.
  TAV_UNARY(ReportClientStatusInformation)
  TAV_UNARY(ReportClientAlarm)
  TAV_UNARY(GetClientLatestStatusInformation)
  TAV_UNARY(ReportClientOnlineLog)
  TAV_UNARY(ReportNetWorkInfo)

 private:
  std::shared_ptr<RpcClient> client_;
};

#undef TAV_UNARY

}  // namespace

std::shared_ptr<Monitor> NewMonitor(std::shared_ptr<RpcClient> client) {
  return std::make_shared<DefaultMonitor>(std::move(client));
}

RpcClient::StubMaker MonitorStubMaker() {
  return [](const std::shared_ptr<grpc::Channel>& channel) -> std::shared_ptr<void> {
    // Converting to shared_ptr<Stub> before erasing the type to void keeps the deleter that
    // destroys a Stub.
    return std::shared_ptr<Stub>(monitorpb::Monitor::NewStub(channel));
  };
}

errors::Result<std::shared_ptr<Monitor>> MakeMonitor(const RpcClientConf& conf,
                                                     boost::asio::any_io_executor io) {
  // Unless conf.NonBlock is set, this blocks the calling thread until a backend is ready or
  // kDialWait runs out. The native transport fails here if io is empty.
  auto client =
      RpcClient::New(conf, kMonitorService, MonitorStubMaker(), RpcClient::kDialWait, std::move(io));
  if (!client) return errors::Fail(client.error());
  return NewMonitor(std::move(*client));
}

}  // namespace tav::rpc
