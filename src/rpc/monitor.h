#pragma once
// Client of the platform's monitor service: status samples, alarms, online logs, network information.
// Every operation makes one unary call on the service's method path over the channel the client
// picks for it and returns the response or the call's status error (errors::RpcStatusOf), never
// both. The deadline is the earlier of the request's and the client's Timeout. Nothing is retried,
// no metadata is added and nothing is logged here: callers decide what a failure means.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/errors/error.h"
#include "monitor.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/client_conf.h"
#include "rpc/rpc_client.h"

namespace tav::rpc {

namespace monitorpb = ::orvel::service::tav::monitor;

class Monitor {
 public:
  template <class T>
  using Reply = boost::asio::awaitable<errors::Result<T>>;

  virtual ~Monitor() = default;

  virtual Reply<monitorpb::ReportClientStatusInformationResponse> ReportClientStatusInformation(
      const CallContext& call, const monitorpb::ReportClientStatusInformationRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<monitorpb::ReportClientAlarmResponse> ReportClientAlarm(
      const CallContext& call, const monitorpb::ReportClientAlarmRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<monitorpb::GetClientLatestStatusInformationResponse> GetClientLatestStatusInformation(
      const CallContext& call, const monitorpb::GetClientLatestStatusInformationRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<monitorpb::ReportClientOnlineLogResponse> ReportClientOnlineLog(
      const CallContext& call, const monitorpb::ReportClientOnlineLogRequest& req,
      const CallOptions& opts = {}) = 0;
  virtual Reply<monitorpb::ReportNetWorkInfoResponse> ReportNetWorkInfo(
      const CallContext& call, const monitorpb::ReportNetWorkInfoRequest& req,
      const CallOptions& opts = {}) = 0;
};

// The full name of the service, as its method paths and start-up messages give it.
inline constexpr const char* kMonitorService = "orvel.service.tav.monitor.Monitor";

// The Monitor client over an RPC client made with MonitorStubMaker().
std::shared_ptr<Monitor> NewMonitor(std::shared_ptr<RpcClient> client);
RpcClient::StubMaker MonitorStubMaker();
// The client from the settings block MonitorRpc: fails as RpcClient::New does.
// io: the executor the native transport's connections run on (the I/O threads).
errors::Result<std::shared_ptr<Monitor>> MakeMonitor(const RpcClientConf& conf,
                                                     boost::asio::any_io_executor io = {});

}  // namespace tav::rpc
