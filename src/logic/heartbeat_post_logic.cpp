#include "logic/heartbeat_post_logic.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <vector>

#include "constants/heartbeat_packet.h"
#include "core/json/writer.h"
#include "core/pool/worker_pool.h"
#include "core/runtime/run_all.h"
#include "core/strings/strings.h"
#include "entity/terminal_exit_domain_message.h"
#include "logic/heartbeat_budget.h"
#include "logic/heartbeat_convert.h"
#include "logic/heartbeat_copy.h"
#include "logic/heartbeat_metrics.h"
#include "logic/heartbeat_settings.h"
#include "pkg/auditmgr/auditmgr.h"
#include "pkg/qredis/redis.h"
#include "pkg/qsync/sync_task_manager.h"
#include "pkg/quuid/quuid.h"
#include "pkg/regulator/regulator.h"
#include "rpc/call.h"
#include "rpc/management.h"
#include "rpc/monitor.h"
#include "service/terminal_service.h"
#include "service/token_service.h"
#include "svc/service_context.h"

namespace tav::logic {

namespace asio = boost::asio;
namespace managementpb = ::orvel::service::tav::management;
namespace monitorpb = ::orvel::service::tav::monitor;
using Clock = std::chrono::system_clock;

errors::Error ErrRegisterCodeRequired() {
  return errors::Wrap(errors::NewBadRequest(), "register code required");
}

namespace {

using strings::TrimSpace;

// The shares of the request's time that the heartbeat may wait on each dependency (see
// DependencyBudget). A hung backend costs half of it, a hung Redis or database a fifth; with all
// three hung the reply still leaves before the deadline. Far more than a working dependency needs:
// a lookup takes milliseconds, a Redis step or a statement less.
constexpr double kBackendShare = 0.5;
constexpr double kRedisShare = 0.2;
constexpr double kDatabaseShare = 0.2;

// An instant as local date and time with nanoseconds and zone, e.g.
// "2026-12-15 13:20:01.123456789 +0800 CST".
std::string InstantText(Clock::time_point t) {
  if (!logger::Enabled(logger::Level::kInfo)) return {};  // only info lines print it
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ns / 1000000000);
  const long frac = static_cast<long>(ns % 1000000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char date[32], zone[32];
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof(zone), "%z %Z", &tm);
  return fmt::format("{}.{:09d} {}", date, frac, zone);
}

int64_t MillisSince(Clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

template <class Msg>
std::string RecordText(const Msg* m) {
  if (!logger::Enabled(logger::Level::kInfo)) return {};
  return m ? "{" + m->ShortDebugString() + "}" : std::string("<nil>");
}

google::protobuf::Timestamp ToTimestamp(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp ts;
  ts.set_seconds(ns / 1000000000);
  ts.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return ts;
}

// The "invoke <call> devsn:%v begin:%v duration:%v" line of a timed call.
void LogCallTime(const logger::Logger& log, std::string_view call, const std::string& devsn,
                 Clock::time_point begin) {
  log.Infof("invoke {} devsn:{} begin:{} duration:{}", call, devsn, InstantText(begin), MillisSince(begin));
}

// A report for the synchronous task manager: one backend call, made under the task's deadline. With
// a call log the call's timing line is written when the call has been made.
struct CallLog {
  logger::Logger log;
  const char* call;
  std::string devsn;
};

template <class Client, class Req, class Resp>
qsync::SyncTask ReportTask(std::shared_ptr<Client> client,
                           asio::awaitable<errors::Result<Resp>> (Client::*method)(const rpc::CallContext&,
                                                                                   const Req&,
                                                                                   const rpc::CallOptions&),
                           std::shared_ptr<const Req> req, std::shared_ptr<const CallLog> timing = nullptr) {
  return [client = std::move(client), method, req = std::move(req),
          timing = std::move(timing)](const qsync::TaskContext& tc) -> asio::awaitable<errors::Error> {
    const rpc::CallContext call(tc.Deadline);
    const rpc::CallOptions opts;
    const auto begin = Clock::now();
    auto r = co_await ((*client).*method)(call, *req, opts);
    if (timing) LogCallTime(timing->log, timing->call, timing->devsn, begin);
    co_return r ? errors::Error{} : r.error();
  };
}

// Decodes a JSON text that must hold an object.
errors::Result<boost::json::value> DecodeObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return errors::Fail(fmt::format("json: {}", ec.message()));
  if (!v.is_object())
    return errors::Fail("json: cannot unmarshal a non-object value into map[string]interface {}");
  return v;
}

}  // namespace

// The working state of one heartbeat and the tasks of its two phases.
//
// Every task of both phases runs on the request's executor, which is the strand of its connection
// (runtime::RunAll spawns them there, and every backend, Redis and SQL completion resumes them
// there), so the tasks never run at the same time: they share the reply, the holders and the error
// queue without a lock. Each still writes only its own members, as the phases are described.
struct HeartbeatPostLogic::Run {
  explicit Run(HeartbeatPostLogic& logic) : l(logic), svc(logic.svcCtx) {}
  HeartbeatPostLogic& l;
  const svc::ServiceContext& svc;
  constants::HeartbeatPacket packet;
  std::string devsn;
  std::string username;
  std::string client_address;
  double token = 0;
  types::HeartbeatPostResponse reply;
  managementpb::QueryClientInfoResponse info;
  bool new_client = false;
  // Message holders in the order their items are sent.
  enum Holder {
    kMonitorProcess,
    kProtectProcess,
    kExitDomain,
    kUserMessages,
    kMonitorFiles,
    kProtectFiles,
    kBacklog,
    kHolders
  };
  std::array<std::vector<std::string>, kHolders> holders;
  std::vector<errors::Error> errs;  // the error queue, in the order entries arrive
  // Entries of the queue that are a backend's answer (a terminal it does not know), not a failure.
  std::vector<bool> errs_routine;
  // What the heartbeat may wait on the management service, Redis and the database (set up in
  // heartbeatPost).
  std::optional<DependencyBudget> backend, redis, db;
  std::shared_ptr<const managementpb::ReportMessageRespondRequest> message_req;
  std::shared_ptr<const managementpb::ReportCommandRespondRequest> command_req;

  const config::Config& cfg() const { return svc.Config; }
  const logger::Logger& log() const { return l.Logger; }
  const opctx::Context& ctx() const { return l.ctx; }

  // ---- helpers ----

  // One management lookup with its timing line.
  template <class Req, class Resp>
  asio::awaitable<errors::Result<Resp>> Lookup(
      const char* name,
      asio::awaitable<errors::Result<Resp>> (rpc::Management::*method)(const rpc::CallContext&, const Req&,
                                                                       const rpc::CallOptions&),
      const Req& req) {
    const rpc::CallOptions opts;
    const auto begin = Clock::now();
    auto wait = backend->Wait();
    const rpc::CallContext call(wait.Until());
    auto resp = co_await ((*svc.ManagementRpc).*method)(call, req, opts);
    LogCallTime(log(), name, devsn, begin);
    if (!resp) l.degraded_.Management(resp.error());
    co_return resp;
  }

  // Hands a report to the synchronous task manager as "server.heartbeat.<name>.<devsn>", waiting
  // for a worker no longer than the request may take. The submission's outcome goes into the error
  // queue: an empty entry on success, else the failure in the task's own words.
  template <class... A>
  asio::awaitable<void> Submit(qsync::SyncTask task, const char* name,
                               fmt::format_string<A..., const errors::Error&> failure, const A&... args) {
    std::vector<std::string> names{"server", "heartbeat", name, devsn};
    errors::Error err = co_await svc.SyncTaskMgr->Submit(std::move(task), std::move(names), ctx().Deadline());
    if (!err) {
      errs.emplace_back();
      co_return;
    }
    // The text was checked against its arguments where it was written.
    errs.push_back(errors::Error::Wrapping(
        fmt::vformat(static_cast<fmt::string_view>(failure), fmt::make_format_args(args..., err)), {err}));
  }

  // A process list of the terminal management service into its holder.
  asio::awaitable<void> ProcessListTask(
      Holder holder, const char* name,
      service::TerminalManagementService::Task<std::optional<entity::ProcessManagementMessage>> (
          service::TerminalManagementService::*get)(const opctx::Context&)) {
    log().Infof("invoke TerminalManagementService.{}...", name);
    auto wait = db->Wait();
    const opctx::Context bounded = ctx().WithDeadline(wait.Until());
    auto m = co_await ((*svc.TerminalManagementService).*get)(bounded);
    if (!m) {
      l.degraded_.Stores(m.error());
      // No list set up for the whole fleet (no rows) is the common case: routine, not a failure.
      if (heartbeat_metrics::IsAnswer(m.error())) {
        log().RoutineErrorf("invoke TerminalManagementService.{} failed err:{}", name, m.error());
      } else {
        log().Errorf("invoke TerminalManagementService.{} failed err:{}", name, m.error());
      }
      co_return;
    }
    std::string text = *m ? (*m)->ToJson() : std::string("<nil>");
    log().Infof("invoke TerminalManagementService.{} success, messages:{}", name, text);
    if (*m) holders[holder].push_back(std::move(text));
  }

  // A file list of the terminal management service into its holder, when the terminal's is stale.
  asio::awaitable<void> FileListTask(
      Holder holder, const char* name,
      service::TerminalManagementService::Task<std::optional<entity::FileManagementMessage>> (
          service::TerminalManagementService::*get)(const opctx::Context&, std::string),
      std::string version) {
    auto wait = redis->Wait();
    const opctx::Context bounded = ctx().WithDeadline(wait.Until());
    auto m = co_await ((*svc.TerminalManagementService).*get)(bounded, std::move(version));
    if (!m) {
      l.degraded_.Stores(m.error());
      if (heartbeat_metrics::IsAnswer(m.error())) {
        log().RoutineErrorf("invoke TerminalManagementService.{} failed, err:{}", name, m.error());
      } else {
        log().Errorf("invoke TerminalManagementService.{} failed, err:{}", name, m.error());
      }
      co_return;
    }
    if (!*m) co_return;
    std::string text = (*m)->ToJson();
    log().Infof("invoke TerminalManagementService.{} success, message:{}", name, text);
    holders[holder].push_back(std::move(text));
  }

  // ---- first phase ----
  asio::awaitable<void> UserLookup() {
    if (username == cfg().LocalUserName) {
      log().Infof("heartbeat systemInfo.username == LocalUser, fast return, devsn:{} ", devsn);
      co_return;
    }
    managementpb::QueryUserInformationRequest req;
    req.set_username(username);
    auto resp =
        co_await Lookup("ManagementRpc.QueryUserInformation", &rpc::Management::QueryUserInformation, req);
    if (!resp) {
      // A user the platform does not know is an answer, written as the system writes it but no failure.
      if (heartbeat_metrics::IsAnswer(resp.error())) {
        log().RoutineErrorf("query UserInformation by Username  {} fail: {}", Quote(username), resp.error());
      } else {
        log().Errorf("query UserInformation by Username  {} fail: {}", Quote(username), resp.error());
      }
    }
    log().Infof("userResp: {}\n", RecordText(resp ? &*resp : nullptr));
    if (resp) CopyUserInformation(*resp, reply);
  }

  asio::awaitable<void> ClientLookup() {
    managementpb::QueryClientInformationRequest req;
    req.set_clientid(devsn);
    auto resp = co_await Lookup("ManagementRpc.QueryClientInformation",
                                &rpc::Management::QueryClientInformation, req);
    if (!resp) {
      if (heartbeat_metrics::IsAnswer(resp.error())) {
        log().RoutineErrorf("query ClientInformation by ClientId  {} fail: {}", Quote(devsn), resp.error());
      } else {
        log().Errorf("query ClientInformation by ClientId  {} fail: {}", Quote(devsn), resp.error());
      }
    }
    log().Infof("clientResp: {}\n", RecordText(resp ? &*resp : nullptr));
    if (resp) CopyClientInformation(*resp, reply);
  }

  asio::awaitable<void> RegisterLookup() {
    managementpb::QueryClientInfoRequest req;
    req.set_clientid(devsn);
    auto resp = co_await Lookup("ManagementRpc.QueryClientInfo", &rpc::Management::QueryClientInfo, req);
    if (!resp) {
      // Treated as a terminal the management service does not know yet.
      if (heartbeat_metrics::IsAnswer(resp.error())) {
        log().RoutineErrorf("query client {} info fail: {}", devsn, resp.error());
      } else {
        log().Errorf("query client {} info fail: {}", devsn, resp.error());
      }
      co_return;
    }
    info = std::move(*resp);
  }

  // ---- second phase ----
  asio::awaitable<void> RegisterTask() {
    CopyClientInfo(info, reply);
    const managementpb::RegisterInfo* known = info.has_register_() ? &info.register_() : nullptr;
    auto record = BuildRegisterInfo(packet, reply.configs->localUserEnabled, client_address, token, known);
    if (!known) {
      new_client = true;
      log().Infof("found new client {}", devsn);
    }
    const bool changed = hasChanged(known, record);
    log().Infof("client {} register compare whether changed: {}", devsn, changed);
    if (!changed) co_return;
    log().Infof("client {} register info changed, submit to update...", devsn);
    auto req = std::make_shared<managementpb::ReportClientInfoRequest>();
    *req->mutable_register_() = std::move(record);
    *req->mutable_timestamp() = ToTimestamp(l.startTime);
    req->set_isnewclient(new_client);
    req->set_loginusername(username);
    auto task = ReportTask(svc.ManagementRpc, &rpc::Management::ReportClientInfo,
                           std::shared_ptr<const managementpb::ReportClientInfoRequest>(std::move(req)));
    co_await Submit(std::move(task), "reportClientRegister",
                    "submit task to update client {} register info fail: {}", devsn);
  }

  asio::awaitable<void> MonitorProcessTask() {
    co_await ProcessListTask(kMonitorProcess, "GetMonitorProcessList",
                             &service::TerminalManagementService::GetMonitorProcessList);
  }

  asio::awaitable<void> ProtectProcessTask() {
    co_await ProcessListTask(kProtectProcess, "GetProcessProtectList",
                             &service::TerminalManagementService::GetProcessProtectList);
  }

  asio::awaitable<void> StatusTask() {
    auto req = std::make_shared<monitorpb::ReportClientStatusInformationRequest>();
    req->set_clientid(devsn);
    *req->mutable_clientstatus() = covertClientStatus(packet);
    *req->mutable_timestamp() = ToTimestamp(l.startTime);
    req->set_uuid(static_cast<int64_t>(svc.IDGenerator->NextID().value));
    req->set_hostname(packet.RegisterInfo.Devsn);
    // The call is made later by the task manager: its timing line is written when it has been made.
    std::shared_ptr<const CallLog> timing;
    if (logger::Enabled(logger::Level::kInfo)) {
      timing =
          std::make_shared<const CallLog>(CallLog{log(), "MonitorRpc.ReportClientStatusInformation", devsn});
    }
    auto task =
        ReportTask(svc.MonitorRpc, &rpc::Monitor::ReportClientStatusInformation,
                   std::shared_ptr<const monitorpb::ReportClientStatusInformationRequest>(std::move(req)),
                   std::move(timing));
    co_await Submit(std::move(task), "reportClientStatus", "submit task to report client {} status fail: {}",
                    devsn);
  }

  // The context of a step that uses both Redis and the database: it ends with the first of the two
  // budgets.
  opctx::Context BothStores(const DependencyBudget::Step& r, const DependencyBudget::Step& d) const {
    return ctx().WithDeadline(std::min(r.Until(), d.Until()));
  }

  asio::awaitable<void> ExitDomainTask() {
    auto on_redis = redis->Wait();
    auto on_db = db->Wait();
    const opctx::Context bounded = BothStores(on_redis, on_db);
    auto token = co_await svc.TokenManagementService->GetTokenByDevSn(bounded, devsn);
    if (!token) {
      l.degraded_.Stores(token.error());
      // Most terminals have no exit-domain order: that answer is routine.
      if (heartbeat_metrics::IsAnswer(token.error())) {
        log().RoutineErrorf("invoke TokenManagementService.GetTokenByDevSn failed, devsn:{} err:{}", devsn,
                            token.error());
      } else {
        log().Errorf("invoke TokenManagementService.GetTokenByDevSn failed, devsn:{} err:{}", devsn,
                     token.error());
      }
      co_return;
    }
    log().Infof("invoke TokenManagementService.GetTokenByDevSn success, devsn:{} token:{}", devsn,
                token->ToJson());
    holders[kExitDomain].push_back(entity::NewDefaultTerminalExitDomainMessage(*token).ToJson());
  }

  asio::awaitable<void> UserMessageTask() {
    if (username == cfg().LocalUserName) co_return;
    auto on_redis = redis->Wait();
    auto on_db = db->Wait();
    const opctx::Context bounded = BothStores(on_redis, on_db);
    auto msgs = co_await svc.TerminalManagementService->AssignUserMessageToTerminalByUserAccount(
        bounded, devsn, username);
    if (!msgs) {
      l.degraded_.Stores(msgs.error());
      log().Errorf(
          "invoke TerminalManagementService.AssignUserMessageToTerminalByUserAccount failed, "
          "user_account:{}, "
          "err:{}",
          username, msgs.error());
      co_return;
    }
    auto& holder = holders[kUserMessages];
    for (const auto& m : *msgs) holder.push_back(m.ToJson());
    log().Infof(
        "invoke TerminalManagementService.AssignUserMessageToTerminalByUserAccount success, user_account:{}, "
        "messages:[{}]",
        username, fmt::join(holder, " "));
  }

  std::string FileVersion(bool monitor) const {
    if (!packet.SysInfo) return {};
    return monitor ? packet.SysInfo->file_monitor_version : packet.SysInfo->file_protect_version;
  }

  asio::awaitable<void> MonitorFilesTask() {
    co_await FileListTask(kMonitorFiles, "GetFileMonitorMessageByVersion",
                          &service::TerminalManagementService::GetFileMonitorMessageByVersion,
                          FileVersion(true));
  }

  asio::awaitable<void> ProtectFilesTask() {
    co_await FileListTask(kProtectFiles, "GetFileProtecMessageByVersion",
                          &service::TerminalManagementService::GetFileProtecMessageByVersion,
                          FileVersion(false));
  }

  asio::awaitable<void> BacklogTask() {
    managementpb::QueryClientBacklogCommandRequest req;
    req.set_clientid(devsn);
    auto resp = co_await Lookup("ManagementRpc.QueryClientBacklogCommand",
                                &rpc::Management::QueryClientBacklogCommand, req);
    if (!resp) {
      errs_routine.resize(errs.size());
      errs_routine.push_back(heartbeat_metrics::IsAnswer(resp.error()));
      errs.push_back(errors::Errorf("query client {} backlog command fail: {}", devsn, resp.error()));
      co_return;
    }
    if (resp->has_doit()) {
      const auto& d = resp->doit();
      reply.Doit = d.doaction();
      if (!d.parameter().empty()) {
        auto data = DecodeObject(d.parameter());
        if (data) {
          reply.Data = std::move(*data);
        } else {
          log().Errorf("unmarshal client {} do parameter {} fail: {}", Quote(devsn), Quote(d.parameter()),
                       data.error());
        }
      }
      reply.Key = d.key();
    }
    reply.configs->policyversion = resp->policyversion();
    auto& holder = holders[kBacklog];
    for (const auto& text : resp->jsonmessages()) {
      auto v = DecodeObject(text);
      if (!v) {
        log().Errorf("unmarshal client {} backlog message {} fail: {}", devsn, text, v.error());
        continue;
      }
      std::string encoded;
      json::AppendValue(encoded, *v);
      holder.push_back(std::move(encoded));
    }
    auto policies = [&](const auto& list, std::vector<boost::json::value>& out) {
      for (const auto& text : list) {
        auto v = DecodeObject(text);
        if (!v) {
          log().Errorf("unmarshal client {} backlog policy {} fail: {}", devsn, text, v.error());
          continue;
        }
        out.push_back(std::move(*v));
      }
    };
    policies(resp->jsonpolicies(), reply.FullPolicies);
    policies(resp->jsonpolicyincrements(), reply.PolicyIncrements);
  }

  asio::awaitable<void> UpdateListTask() {
    managementpb::QueryClientUpdateInformationRequest req;
    req.set_clientid(devsn);
    auto resp = co_await Lookup("ManagementRpc.QueryClientUpdateInformation",
                                &rpc::Management::QueryClientUpdateInformation, req);
    if (!resp) {
      errs_routine.resize(errs.size());
      errs_routine.push_back(heartbeat_metrics::IsAnswer(resp.error()));
      errs.push_back(errors::Errorf("query client {} update info fail: {}", devsn, resp.error()));
      co_return;
    }
    auto& u = reply.UpdateList;
    auto list = [](const auto& l) { return std::vector<std::string>(l.begin(), l.end()); };
    if (!resp->processupdatelist().empty()) u["Processes"] = list(resp->processupdatelist());
    if (!resp->dockerupdatelist().empty()) u["Dockers"] = list(resp->dockerupdatelist());
    if (resp->cleanprocess()) u["Processes"] = {};
    if (!resp->monitorprocess().empty()) {
      u["MonitorProcesses"] = list(resp->monitorprocess());
      logger::Infof("get MonitoredProcesses:{}  tmp:[{}]", devsn, fmt::join(resp->monitorprocess(), " "));
    }
    if (resp->cleanmonitorprocess()) u["MonitorProcesses"] = {};
  }

  asio::awaitable<void> AlarmTask() {
    auto req = std::make_shared<monitorpb::ReportClientAlarmRequest>();
    req->set_clientid(devsn);
    *req->mutable_alarmlist() = BuildAlarmList(packet);
    *req->mutable_timestamp() = ToTimestamp(l.startTime);
    req->set_uuid(static_cast<int64_t>(svc.IDGenerator->NextID().value));
    auto task = ReportTask(svc.MonitorRpc, &rpc::Monitor::ReportClientAlarm,
                           std::shared_ptr<const monitorpb::ReportClientAlarmRequest>(std::move(req)));
    co_await Submit(std::move(task), "reportClientAlarm", "submit task to report client {} alarm fail: {}",
                    devsn);
  }

  asio::awaitable<void> MessageAnswerTask() {
    auto task = ReportTask(svc.ManagementRpc, &rpc::Management::ReportMessageRespond, message_req);
    co_await Submit(std::move(task), "reportMessageResponse",
                    "submit task to report client {} message reponse fail: {}", devsn);
  }

  asio::awaitable<void> MessageNotifyTask() {
    log().Infof("WebTpmTaskUrl msgRspRequest: {}\n", RecordText(message_req.get()));
    auto task = ReportTask(svc.ManagementRpc, &rpc::Management::NotifyWebTpmTask, message_req);
    co_await Submit(std::move(task), "NotifyWebMessageRespond",
                    "submit task to report client {} message reponse fail: {}", devsn);
  }

  asio::awaitable<void> CommandResultTask() {
    auto task = ReportTask(svc.ManagementRpc, &rpc::Management::ReportCommandRespond, command_req);
    const std::string key = ValueText(packet.CommandStatus->key ? &*packet.CommandStatus->key : nullptr);
    co_await Submit(std::move(task), "reportCommandStatus",
                    "submit task to report client {} command {} status fail: {}", devsn, key);
  }
};

namespace {

// The cycle, and the Unix second at which a slots-mode regulator was asked for it (0 otherwise).
using CycleQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, int64_t, int64_t)>;

// Starts the task that asks the regulator when the terminal is to come back, on the worker pool
// beside the heartbeat: the regulator's answer when it gives one, else the default cycle.
// Its value arrives in the returned one-slot queue; a task the pool refused (released at shutdown,
// or no worker free before the request's deadline) gives the default cycle at once.
asio::awaitable<std::shared_ptr<CycleQueue>> StartCycleTask(const svc::ServiceContext& svc,
                                                            opctx::Clock::time_point deadline) {
  auto queue = std::make_shared<CycleQueue>(co_await asio::this_coro::executor, 1);
  const auto& conf = svc.Config.HeartbeatRegulate;
  const bool slots = regulator::ModeByName(conf.RegulateMode) == regulator::Mode::kSlots;
  pool::Task task = [reg = svc.HeartbeatRegulator, cycle = conf.DefaultCycle, slots,
                     queue]() -> asio::awaitable<void> {
    const int64_t at = slots ? regulator::UnixNow() : 0;
    const int64_t n = co_await reg->Next();
    heartbeat_metrics::CountCycle(n > 0 ? n : cycle, reg->GetCycleTime(), n > 0);
    queue->try_send(boost::system::error_code{}, n > 0 ? n : cycle, n > 0 ? at : int64_t{0});
  };
  if (co_await svc.Pool->Submit(task, deadline))
    queue->try_send(boost::system::error_code{}, conf.DefaultCycle, int64_t{0});
  co_return queue;
}

}  // namespace

HeartbeatPostLogic::HeartbeatPostLogic(const opctx::Context& c, const svc::ServiceContext& s)
    : Logger(c.Logger()), ctx(c), svcCtx(s), startTime(Clock::now()) {}

asio::awaitable<errors::Result<types::HeartbeatPostResponse>> HeartbeatPostLogic::HeartbeatPost(
    const types::HeartbeatPostRequest& req, std::optional<std::string> client_address) {
  const auto& regulate = svcCtx.Config.HeartbeatRegulate;
  int64_t cycle = regulate.DefaultCycle;
  errors::Result<types::HeartbeatPostResponse> result = errors::Fail("heartbeat not run");
  if (!regulate.Enable || !svcCtx.HeartbeatRegulator) {
    // Without a regulator the cycle is the default one: no task, no worker taken from the pool.
    result = co_await auditedHeartbeatPost(req, client_address);
    heartbeat_metrics::CountCycle(cycle, cycle, false);
  } else {
    auto queue = co_await StartCycleTask(svcCtx, ctx.Deadline());
    result = co_await auditedHeartbeatPost(req, client_address);
    // The cycle is waited for whatever the heartbeat's outcome.
    auto [ec, next, asked] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    // A claimed second is kept only if the wait counts from the reply: the heartbeat may have
    // taken seconds since the regulator was asked.
    if (!ec) cycle = asked > 0 ? regulator::SlotDelayAtReply(next, asked, regulator::UnixNow()) : next;
    queue->close();
  }
  heartbeat_metrics::CountReply(result, degraded_);
  if (result) {
    if (!result->configs) result->configs.emplace();
    result->configs->flushInterval = cycle;
  }
  co_return result;
}

asio::awaitable<errors::Result<types::HeartbeatPostResponse>> HeartbeatPostLogic::auditedHeartbeatPost(
    const types::HeartbeatPostRequest& req, const std::optional<std::string>& client_address) {
  auditmgr::HeartbeatContent content;
  content.RequestData = req.Data;
  content.StartTime = Clock::now();
  std::exception_ptr crash;
  errors::Result<types::HeartbeatPostResponse> result = errors::Fail("heartbeat not run");
  try {
    result = co_await heartbeatPost(req, client_address);
  } catch (...) {
    crash = std::current_exception();
  }
  // The audit step runs on every way out, a crash included.
  if (crash) {
    content.Message = "[HeartbeatPost] do heartbeat failed:crashed";
  } else if (!result) {
    content.Message = fmt::format("[HeartbeatPost] do heartbeat failed:{}", result.error());
  } else {
    content.Message = "[HeartbeatPost] do heartbeat success";
  }
  content.EndTime = Clock::now();
  if (svcCtx.AuditRecorderMgr)
    (void)svcCtx.AuditRecorderMgr->Record(ctx, auditmgr::ActionType::Heartbeat, content);
  if (crash) std::rethrow_exception(crash);
  co_return result;
}

asio::awaitable<errors::Result<types::HeartbeatPostResponse>> HeartbeatPostLogic::heartbeatPost(
    const types::HeartbeatPostRequest& req, const std::optional<std::string>& client_address) {
  heartbeat_metrics::Phases phases;
  auto packet = constants::DecodeHeartbeatPacket(req.Data);
  if (!packet) {
    Logger.Errorf("unmarshal the heartbeat packet [{}] fail: {}", req.Data, packet.error());
    co_return errors::Fail(packet.error());
  }
  Run run(*this);
  run.packet = std::move(*packet);
  run.devsn = std::string(TrimSpace(run.packet.RegisterInfo.RegisterCode));
  if (run.devsn.empty()) co_return errors::Fail(ErrRegisterCodeRequired());
  auto& sys = run.packet.SysInfo;
  run.username = sys ? sys->username : std::string();
  Logger.Infof("HeartbeatPost RegisterCode:  {} , HostName: {}, IP: {} loginUser:{}", run.devsn,
               run.packet.RegisterInfo.Devsn, sys ? sys->IP : std::string("unknown"), run.username);
  if (client_address) run.client_address = *client_address;
  run.reply.configs.emplace();

  // Waits end a tenth of the time left (at most 200 ms) before the deadline, for the steps after
  // them; each dependency may take its share of the time left, and no more, however many steps use it.
  {
    using Duration = DependencyBudget::Clock::duration;
    const bool bounded = ctx.HasDeadline();
    const Duration left =
        bounded ? std::max(ctx.Remaining(), Duration::zero()) : Duration::max();
    auto end = ctx.Deadline();
    if (bounded) end -= std::min<Duration>(std::chrono::milliseconds(200), left / 10);
    auto budget = [&](double share) {
      return bounded ? std::chrono::duration_cast<Duration>(left * share) : Duration::max();
    };
    run.backend.emplace(budget(kBackendShare), end);
    run.redis.emplace(budget(kRedisShare), end);
    run.db.emplace(budget(kDatabaseShare), end);
  }
  // One Redis step of the reply, bounded by what is left of the Redis budget.
  auto on_redis = [&run] { return run.redis->Wait(); };
  // A failure of one of those steps (they go on with their starting values).
  errors::Error redis_failure;
  phases.End("decode");

  {
    std::vector<asio::awaitable<void>> first;
    first.push_back(run.UserLookup());
    first.push_back(run.ClientLookup());
    first.push_back(run.RegisterLookup());
    co_await runtime::RunAll(std::move(first));
  }
  phases.End("lookups");
  auto& cfgs = *run.reply.configs;
  if (cfgs.user_status == 1 || cfgs.host_status == 1) {
    Logger.Infof(
        "invoke ManagementRpc query client and user information is deleted, devsn:{} status:{} user:{} "
        "status:{}",
        run.devsn, cfgs.host_status, run.username, cfgs.user_status);
    co_return std::move(run.reply);
  }

  if (sys) sys->CpuFramework = std::string(TrimSpace(sys->CpuFramework));
  run.token = sys ? constants::TokenNumber(sys->token) : 0;
  const config::Config& c = svcCtx.Config;
  LoginTokenInput tokens{run.username,
                         sys ? sys->token : std::string(),
                         run.packet.RegisterInfo.RegisterCode,
                         run.token,
                         c.UserLoginLimit,
                         c.LocalUserName};

  std::vector<asio::awaitable<void>> second;
  second.reserve(15);
  second.push_back(run.RegisterTask());
  if (!run.info.has_register_()) {
    second.push_back(run.MonitorProcessTask());
    second.push_back(run.ProtectProcessTask());
  }
  if (sys) {
    second.push_back(run.StatusTask());
    auto wait = on_redis();
    co_await RecordLoginToken(*svcCtx.Redis, tokens, wait.Until(), &redis_failure);
    phases.End("login_token");
  }
  if (c.EnableExitDomainByServer) second.push_back(run.ExitDomainTask());
  if (c.EnablePushUserMessage) second.push_back(run.UserMessageTask());
  if (c.InvokeFilesMonitor) second.push_back(run.MonitorFilesTask());
  if (c.InvokeFilesProtect) second.push_back(run.ProtectFilesTask());
  second.push_back(run.BacklogTask());
  second.push_back(run.UpdateListTask());
  if (!run.packet.CheckResult.empty()) second.push_back(run.AlarmTask());
  if (!run.packet.MessageResponse.empty()) {
    auto msg = std::make_shared<managementpb::ReportMessageRespondRequest>();
    for (auto& [key, respond] : convertMessageResponses(run.packet.MessageResponse)) {
      (*msg->mutable_messageresponds())[key] = std::move(respond);
    }
    *msg->mutable_timestamp() = ToTimestamp(startTime);
    msg->set_clientid(run.devsn);
    run.message_req = std::move(msg);
    second.push_back(run.MessageAnswerTask());
    second.push_back(run.MessageNotifyTask());
  }
  if (run.packet.CommandStatus) {
    if (auto cmd = convertCommandStatus(*run.packet.CommandStatus)) {
      cmd->set_clientid(run.devsn);
      *cmd->mutable_timestamp() = ToTimestamp(startTime);
      run.command_req = std::make_shared<managementpb::ReportCommandRespondRequest>(std::move(*cmd));
      second.push_back(run.CommandResultTask());
    }
  }
  co_await runtime::RunAll(std::move(second));
  phases.End("tasks");

  auto& reply = run.reply;
  size_t count = 0;
  for (const auto& h : run.holders) count += h.size();
  reply.Messages.reserve(count);
  for (auto& h : run.holders) {
    for (auto& m : h) reply.Messages.push_back(std::move(m));
  }

  cfgs.validTokens.emplace();
  if (sys) {
    {
      auto wait = on_redis();
      *cfgs.validTokens = co_await ValidTokens(*svcCtx.Redis, tokens, wait.Until(), &redis_failure);
    }
    auto wait = on_redis();
    cfgs.AllowVncAuto = co_await AllowVncAuto(*svcCtx.Redis, wait.Until(), &redis_failure);
  }
  run.errs_routine.resize(run.errs.size());
  for (size_t i = 0; i < run.errs.size(); ++i) {
    if (!run.errs[i]) continue;
    if (run.errs_routine[i]) {
      Logger.RoutineErrorf("{}", run.errs[i]);
    } else {
      Logger.Errorf("{}", run.errs[i]);
    }
  }
  if (run.new_client && !reply.UpdateList.contains("Processes")) {
    auto wait = on_redis();
    if (auto names = co_await DefaultProcessList(*svcCtx.Redis, wait.Until(), &redis_failure)) {
      reply.UpdateList["Processes"] = std::move(*names);
    }
  }
  {
    std::vector<std::string> names{"server", "heartbeat", "addClientHostsOnline", run.devsn};
    auto task = HostsOnlineTask(svcCtx.Redis, run.devsn);
    (void)co_await svcCtx.SyncTaskMgr->Submit(std::move(task), std::move(names), ctx.Deadline());
  }
  {
    auto wait = on_redis();
    cfgs.usbApprovalPermission =
        co_await UsbApprovalPermission(*svcCtx.Redis, Logger, wait.Until(), &redis_failure);
  }
  degraded_.Redis(redis_failure);
  phases.End("completion");
  Logger.Infof("HeartbeatPost over, [req] RegisterCode:{} [resp] region:{} regionId:{} localUserEnable:{} ",
               run.devsn, cfgs.region, cfgs.regionId, cfgs.localUserEnabled);
  co_return std::move(run.reply);
}

}  // namespace tav::logic
