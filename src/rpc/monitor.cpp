#include "rpc/monitor.h"

#include <grpcpp/grpcpp.h>

#include <utility>

namespace tav::rpc {

namespace {

using Stub = monitorpb::Monitor::Stub;

class DefaultMonitor final : public Monitor {
 public:
  explicit DefaultMonitor(std::shared_ptr<RpcClient> client) : client_(std::move(client)) {}

  Reply<monitorpb::ReportClientStatusInformationResponse> ReportClientStatusInformation(
      const CallContext& call, const monitorpb::ReportClientStatusInformationRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, monitorpb::ReportClientStatusInformationResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->ReportClientStatusInformation(args...); });
  }
  Reply<monitorpb::ReportClientAlarmResponse> ReportClientAlarm(
      const CallContext& call, const monitorpb::ReportClientAlarmRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, monitorpb::ReportClientAlarmResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->ReportClientAlarm(args...); });
  }
  Reply<monitorpb::GetClientLatestStatusInformationResponse> GetClientLatestStatusInformation(
      const CallContext& call, const monitorpb::GetClientLatestStatusInformationRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, monitorpb::GetClientLatestStatusInformationResponse>(
        *client_, call, req, opts,
        [](Stub* s, auto... args) { s->async()->GetClientLatestStatusInformation(args...); });
  }
  Reply<monitorpb::ReportClientOnlineLogResponse> ReportClientOnlineLog(
      const CallContext& call, const monitorpb::ReportClientOnlineLogRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, monitorpb::ReportClientOnlineLogResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->ReportClientOnlineLog(args...); });
  }
  Reply<monitorpb::ReportNetWorkInfoResponse> ReportNetWorkInfo(
      const CallContext& call, const monitorpb::ReportNetWorkInfoRequest& req,
      const CallOptions& opts) override {
    return UnaryCall<Stub, monitorpb::ReportNetWorkInfoResponse>(
        *client_, call, req, opts, [](Stub* s, auto... args) { s->async()->ReportNetWorkInfo(args...); });
  }

 private:
  std::shared_ptr<RpcClient> client_;
};

}  // namespace

std::shared_ptr<Monitor> NewMonitor(std::shared_ptr<RpcClient> client) {
  return std::make_shared<DefaultMonitor>(std::move(client));
}

RpcClient::StubMaker MonitorStubMaker() {
  return [](const std::shared_ptr<grpc::Channel>& channel) -> std::shared_ptr<void> {
    return std::shared_ptr<Stub>(monitorpb::Monitor::NewStub(channel));
  };
}

errors::Result<std::shared_ptr<Monitor>> MakeMonitor(const RpcClientConf& conf) {
  auto client = RpcClient::New(conf, kMonitorService, MonitorStubMaker());
  if (!client) return errors::Fail(client.error());
  return NewMonitor(std::move(*client));
}

}  // namespace tav::rpc
