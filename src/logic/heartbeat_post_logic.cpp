#include "logic/heartbeat_post_logic.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <mutex>
#include <vector>

#include "constants/heartbeat_packet.h"
#include "core/json/writer.h"
#include "core/runtime/run_all.h"
#include "entity/terminal_exit_domain_message.h"
#include "logic/heartbeat_convert.h"
#include "logic/heartbeat_settings.h"
#include "pkg/auditmgr/auditmgr.h"
#include "rpc/call.h"

namespace tav::logic {

namespace asio = boost::asio;
namespace managementpb = ::orvel::service::tav::management;
namespace monitorpb = ::orvel::service::tav::monitor;
using Clock = std::chrono::system_clock;

errors::Error ErrRegisterCodeRequired() {
  return errors::Wrap(errors::NewBadRequest(), "register code required");
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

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
struct HeartbeatPostLogic::Run {
  explicit Run(HeartbeatPostLogic& logic) : l(logic) {}
  HeartbeatPostLogic& l;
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
  std::mutex errs_mu;
  std::vector<errors::Error> errs;  // the error queue, in the order entries arrive
  // Lookups end a little before the request's deadline so the rest of the reply can still be made.
  rpc::CallContext lookup;

  const config::Config& cfg() const { return l.svcCtx.Config; }
  const logger::Logger& log() const { return l.Logger; }

  void Queue(errors::Error e) {
    std::lock_guard<std::mutex> lock(errs_mu);
    errs.push_back(std::move(e));
  }

  asio::awaitable<errors::Error> Submit(qsync::SyncTask task, const char* name) {
    std::vector<std::string> names{"server", "heartbeat", name, devsn};
    co_return co_await l.svcCtx.SyncTaskMgr->Submit(std::move(task), std::move(names));
  }

  // ---- first phase ----
  asio::awaitable<void> UserLookup() {
    if (username == cfg().LocalUserName) {
      log().Infof("heartbeat systemInfo.username == LocalUser, fast return, devsn:{} ", devsn);
      co_return;
    }
    managementpb::QueryUserInformationRequest req;
    req.set_username(username);
    const auto begin = Clock::now();
    auto resp = co_await l.svcCtx.ManagementRpc->QueryUserInformation(lookup, req);
    log().Infof("invoke ManagementRpc.QueryUserInformation devsn:{} begin:{} duration:{}", devsn,
                InstantText(begin), MillisSince(begin));
    if (!resp) log().Errorf("query UserInformation by Username  {} fail: {}", Quote(username), resp.error());
    log().Infof("userResp: {}\n", RecordText(resp ? &*resp : nullptr));
    if (!resp) co_return;
    auto& e = reply.extended_info;
    e.user_full_name = resp->userfullname();
    e.user_enabled_status = resp->userenabledstatus();
    e.user_zel_unique_id = resp->userzeluniqueid();
    e.user_employed = resp->useremployed();
    e.user_employed_time = resp->useremployedtime();
    e.user_area_name = resp->userareaname();
    e.user_area_id = resp->userareaid();
    e.user_origin = resp->userorigin();
    e.user_tel = resp->usertel();
    e.user_job_id = resp->userjobid();
    e.user_email = resp->useremail();
    e.user_group_name = resp->usergroupname();
    e.user_group_id = resp->usergroupid();
    if (resp->userisdeleted() != 0) reply.configs->user_status = resp->userisdeleted();
  }

  asio::awaitable<void> ClientLookup() {
    managementpb::QueryClientInformationRequest req;
    req.set_clientid(devsn);
    const auto begin = Clock::now();
    auto resp = co_await l.svcCtx.ManagementRpc->QueryClientInformation(lookup, req);
    log().Infof("invoke ManagementRpc.QueryClientInformation devsn:{} begin:{} duration:{}", devsn,
                InstantText(begin), MillisSince(begin));
    if (!resp) log().Errorf("query ClientInformation by ClientId  {} fail: {}", Quote(devsn), resp.error());
    log().Infof("clientResp: {}\n", RecordText(resp ? &*resp : nullptr));
    if (!resp) co_return;
    auto& e = reply.extended_info;
    e.host_area_name = resp->hostareaname();
    e.host_area_id = resp->hostareaid();
    e.host_group_name = resp->hostgroupname();
    e.host_group_id = resp->hostgroupid();
    e.host_zel_registry_status = resp->hostzelregistrystatus();
    e.host_enabled_status = resp->hostenabledstatus();
    if (resp->hostisdeleted() != 0) reply.configs->host_status = resp->hostisdeleted();
  }

  asio::awaitable<void> RegisterLookup() {
    managementpb::QueryClientInfoRequest req;
    req.set_clientid(devsn);
    const auto begin = Clock::now();
    auto resp = co_await l.svcCtx.ManagementRpc->QueryClientInfo(lookup, req);
    log().Infof("invoke ManagementRpc.QueryClientInfo devsn:{} begin:{} duration:{}", devsn,
                InstantText(begin), MillisSince(begin));
    if (!resp) {
      // Treated as a terminal the management service does not know yet.
      log().Errorf("query client {} info fail: {}", devsn, resp.error());
      co_return;
    }
    info = std::move(*resp);
  }

  // ---- second phase ----
  asio::awaitable<void> RegisterTask() {
    reply.VantorNtpAddress = info.vantorntpaddress();
    auto& c = *reply.configs;
    if (info.has_config()) {
      const auto& ic = info.config();
      c.region = ic.region();
      c.trustedSites = ic.trustedsites();
      c.softwareUpdated = ic.softwareupdatetime();
      c.regionId = ic.regionid();
      c.agentJsonVersion = ic.agentjsonversion();
      c.localUserEnabled = ic.localuserenabled() ? "enabled" : "disabled";
    }
    if (info.has_threshold()) {
      const auto& it = info.threshold();
      types::ClientThresholdConfig t;
      t.times = it.times();
      auto entry = [](const managementpb::ThresholdEntry& e) {
        return types::ThresholdEntry{e.low(), e.medium(), e.high()};
      };
      if (it.has_cpu()) t.cpu = entry(it.cpu());
      if (it.has_mem()) t.memory = entry(it.mem());
      if (it.has_disk()) t.disk = entry(it.disk());
      if (it.has_exchange()) t.exchange = entry(it.exchange());
      if (it.has_switches()) {
        const auto& s = it.switches();
        t.switches = types::SwitchEntry{s.cpu_status(), s.mem_status(), s.disk_status(), s.exchange_status()};
      }
      reply.Threshold = std::move(t);
    }
    const managementpb::RegisterInfo* known = info.has_register_() ? &info.register_() : nullptr;
    auto record = BuildRegisterInfo(packet, c.localUserEnabled, client_address, token, known);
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
    qsync::SyncTask task = [mgmt = l.svcCtx.ManagementRpc,
                            req](const qsync::TaskContext& tc) -> asio::awaitable<errors::Error> {
      rpc::CallContext call(tc.Deadline);
      auto r = co_await mgmt->ReportClientInfo(call, *req);
      co_return r ? errors::Error{} : r.error();
    };
    auto err = co_await Submit(std::move(task), "reportClientRegister");
    Queue(err ? errors::Errorf("submit task to update client {} register info fail: {}", devsn, err)
              : errors::Error{});
  }

  asio::awaitable<void> MonitorProcessTask() {
    log().Infof("invoke TerminalManagementService.GetMonitorProcessList...");
    auto m = co_await l.svcCtx.TerminalManagementService->GetMonitorProcessList(l.ctx);
    if (!m) {
      log().Errorf("invoke TerminalManagementService.GetMonitorProcessList failed err:{}", m.error());
      co_return;
    }
    std::string text = *m ? (*m)->ToJson() : std::string("<nil>");
    log().Infof("invoke TerminalManagementService.GetMonitorProcessList success, messages:{}", text);
    if (*m) holders[kMonitorProcess].push_back(std::move(text));
  }

  asio::awaitable<void> ProtectProcessTask() {
    log().Infof("invoke TerminalManagementService.GetProcessProtectList...");
    auto m = co_await l.svcCtx.TerminalManagementService->GetProcessProtectList(l.ctx);
    if (!m) {
      log().Errorf("invoke TerminalManagementService.GetProcessProtectList failed err:{}", m.error());
      co_return;
    }
    std::string text = *m ? (*m)->ToJson() : std::string("<nil>");
    log().Infof("invoke TerminalManagementService.GetProcessProtectList success, messages:{}", text);
    if (*m) holders[kProtectProcess].push_back(std::move(text));
  }

  asio::awaitable<void> StatusTask() {
    auto req = std::make_shared<monitorpb::ReportClientStatusInformationRequest>();
    req->set_clientid(devsn);
    *req->mutable_clientstatus() = covertClientStatus(packet);
    *req->mutable_timestamp() = ToTimestamp(l.startTime);
    req->set_uuid(static_cast<int64_t>(l.svcCtx.IDGenerator->NextID().value));
    req->set_hostname(packet.RegisterInfo.Devsn);
    qsync::SyncTask task = [mon = l.svcCtx.MonitorRpc,
                            req](const qsync::TaskContext& tc) -> asio::awaitable<errors::Error> {
      rpc::CallContext call(tc.Deadline);
      auto r = co_await mon->ReportClientStatusInformation(call, *req);
      co_return r ? errors::Error{} : r.error();
    };
    auto err = co_await Submit(std::move(task), "reportClientStatus");
    Queue(err ? errors::Errorf("submit task to report client {} status fail: {}", devsn, err)
              : errors::Error{});
  }

  asio::awaitable<void> ExitDomainTask() {
    auto token = co_await l.svcCtx.TokenManagementService->GetTokenByDevSn(l.ctx, devsn);
    if (!token) {
      log().Errorf("invoke TokenManagementService.GetTokenByDevSn failed, devsn:{} err:{}", devsn,
                   token.error());
      co_return;
    }
    log().Infof("invoke TokenManagementService.GetTokenByDevSn success, devsn:{} token:{}", devsn,
                token->ToJson());
    holders[kExitDomain].push_back(entity::NewDefaultTerminalExitDomainMessage(*token).ToJson());
  }

  asio::awaitable<void> UserMessageTask() {
    if (username == cfg().LocalUserName) co_return;
    auto msgs = co_await l.svcCtx.TerminalManagementService->AssignUserMessageToTerminalByUserAccount(
        l.ctx, devsn, username);
    if (!msgs) {
      log().Errorf("invoke TerminalManagementService.GetMessageByUserAccount failed, user_account:{}, err:{}",
                   username, msgs.error());
      co_return;
    }
    auto& holder = holders[kUserMessages];
    for (const auto& m : *msgs) holder.push_back(m.ToJson());
    log().Infof(
        "invoke TerminalManagementService.BatchGetMessagesByUserAccount success, user_account:{}, "
        "messages:[{}]",
        username, fmt::join(holder, " "));
  }

  std::string FileVersion(bool monitor) const {
    if (!packet.SysInfo) return {};
    return monitor ? packet.SysInfo->file_monitor_version : packet.SysInfo->file_protect_version;
  }

  asio::awaitable<void> MonitorFilesTask() {
    auto m =
        co_await l.svcCtx.TerminalManagementService->GetFileMonitorMessageByVersion(l.ctx, FileVersion(true));
    if (!m) {
      log().Errorf("invoke TerminalManagementService.GetFileMonitorMessageByVersion failed, err:{}",
                   m.error());
      co_return;
    }
    if (!*m) co_return;
    std::string text = (*m)->ToJson();
    log().Infof("invoke TerminalManagementService.GetFileMonitorMessageByVersion success, message:{}", text);
    holders[kMonitorFiles].push_back(std::move(text));
  }

  asio::awaitable<void> ProtectFilesTask() {
    auto m =
        co_await l.svcCtx.TerminalManagementService->GetFileProtecMessageByVersion(l.ctx, FileVersion(false));
    if (!m) {
      log().Errorf("invoke TerminalManagementService.GetFileProtecMessageByVersion failed, err:{}",
                   m.error());
      co_return;
    }
    if (!*m) co_return;
    std::string text = (*m)->ToJson();
    log().Infof("invoke TerminalManagementService.GetFileProtecMessageByVersion success, message:{}", text);
    holders[kProtectFiles].push_back(std::move(text));
  }

  asio::awaitable<void> BacklogTask() {
    managementpb::QueryClientBacklogCommandRequest req;
    req.set_clientid(devsn);
    const auto begin = Clock::now();
    auto resp = co_await l.svcCtx.ManagementRpc->QueryClientBacklogCommand(lookup, req);
    log().Infof("invoke ManagementRpc.QueryClientBacklogCommand devsn:{} begin:{} duration:{}", devsn,
                InstantText(begin), MillisSince(begin));
    if (!resp) {
      Queue(errors::Errorf("query client {} backlog command fail: {}", devsn, resp.error()));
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
    const auto begin = Clock::now();
    auto resp = co_await l.svcCtx.ManagementRpc->QueryClientUpdateInformation(lookup, req);
    log().Infof("invoke ManagementRpc.QueryClientUpdateInformation devsn:{} begin:{} duration:{}", devsn,
                InstantText(begin), MillisSince(begin));
    if (!resp) {
      Queue(errors::Errorf("query client {} update info fail: {}", devsn, resp.error()));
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
    req->set_uuid(static_cast<int64_t>(l.svcCtx.IDGenerator->NextID().value));
    qsync::SyncTask task = [mon = l.svcCtx.MonitorRpc,
                            req](const qsync::TaskContext& tc) -> asio::awaitable<errors::Error> {
      rpc::CallContext call(tc.Deadline);
      auto r = co_await mon->ReportClientAlarm(call, *req);
      co_return r ? errors::Error{} : r.error();
    };
    auto err = co_await Submit(std::move(task), "reportClientAlarm");
    Queue(err ? errors::Errorf("submit task to report client {} alarm fail: {}", devsn, err)
              : errors::Error{});
  }

  std::shared_ptr<const managementpb::ReportMessageRespondRequest> message_req;

  asio::awaitable<void> MessageAnswerTask() {
    qsync::SyncTask task = [mgmt = l.svcCtx.ManagementRpc, req = message_req](
                               const qsync::TaskContext& tc) -> asio::awaitable<errors::Error> {
      rpc::CallContext call(tc.Deadline);
      auto r = co_await mgmt->ReportMessageRespond(call, *req);
      co_return r ? errors::Error{} : r.error();
    };
    auto err = co_await Submit(std::move(task), "reportMessageResponse");
    Queue(err ? errors::Errorf("submit task to report client {} message reponse fail: {}", devsn, err)
              : errors::Error{});
  }

  asio::awaitable<void> MessageNotifyTask() {
    log().Infof("WebTpmTaskUrl msgRspRequest: {}\n", RecordText(message_req.get()));
    qsync::SyncTask task = [mgmt = l.svcCtx.ManagementRpc, req = message_req](
                               const qsync::TaskContext& tc) -> asio::awaitable<errors::Error> {
      rpc::CallContext call(tc.Deadline);
      auto r = co_await mgmt->NotifyWebTpmTask(call, *req);
      co_return r ? errors::Error{} : r.error();
    };
    auto err = co_await Submit(std::move(task), "NotifyWebMessageRespond");
    Queue(err ? errors::Errorf("submit task to report client {} message reponse fail: {}", devsn, err)
              : errors::Error{});
  }

  std::shared_ptr<const managementpb::ReportCommandRespondRequest> command_req;

  asio::awaitable<void> CommandResultTask() {
    qsync::SyncTask task = [mgmt = l.svcCtx.ManagementRpc, req = command_req](
                               const qsync::TaskContext& tc) -> asio::awaitable<errors::Error> {
      rpc::CallContext call(tc.Deadline);
      auto r = co_await mgmt->ReportCommandRespond(call, *req);
      co_return r ? errors::Error{} : r.error();
    };
    auto err = co_await Submit(std::move(task), "reportCommandStatus");
    Queue(err ? errors::Errorf("submit task to report client {} command {} status fail: {}", devsn,
                               ValueText(packet.CommandStatus->key ? &*packet.CommandStatus->key : nullptr),
                               err)
              : errors::Error{});
  }
};

HeartbeatPostLogic::HeartbeatPostLogic(http::RequestContext& c, svc::ServiceContext& s)
    : Logger(c.Logger()), ctx(c), svcCtx(s), startTime(Clock::now()) {}

asio::awaitable<errors::Result<types::HeartbeatPostResponse>> HeartbeatPostLogic::HeartbeatPost(
    const types::HeartbeatPostRequest& req, std::optional<std::string> client_address) {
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

  // Lookups keep a tenth of the time left (at most 200 ms) for the steps after them.
  const auto now = std::chrono::steady_clock::now();
  const auto left = ctx.Deadline() - now;
  const auto reserve =
      std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(200), left / 10);
  run.lookup = rpc::CallContext(left > left.zero() ? ctx.Deadline() - reserve : ctx.Deadline());
  const qredis::Deadline redis_deadline = ctx.Deadline();

  {
    std::vector<asio::awaitable<void>> first;
    first.push_back(run.UserLookup());
    first.push_back(run.ClientLookup());
    first.push_back(run.RegisterLookup());
    co_await runtime::RunAll(std::move(first));
  }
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
    Logger.Infof("invoke MonitorRpc.ReportClientStatusInformation devsn:{} begin:{} duration:{}", run.devsn,
                 InstantText(Clock::now()), 0);
    co_await RecordLoginToken(*svcCtx.Redis, tokens, redis_deadline);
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

  auto& reply = run.reply;
  size_t count = 0;
  for (const auto& h : run.holders) count += h.size();
  reply.Messages.reserve(count);
  for (auto& h : run.holders) {
    for (auto& m : h) reply.Messages.push_back(std::move(m));
  }

  cfgs.validTokens.emplace();
  if (sys) {
    *cfgs.validTokens = co_await ValidTokens(*svcCtx.Redis, tokens, redis_deadline);
    cfgs.AllowVncAuto = co_await AllowVncAuto(*svcCtx.Redis, redis_deadline);
  }
  for (const auto& e : run.errs) {
    if (e) Logger.Errorf("{}", e);
  }
  if (run.new_client && !reply.UpdateList.contains("Processes")) {
    if (auto names = co_await DefaultProcessList(*svcCtx.Redis, redis_deadline)) {
      reply.UpdateList["Processes"] = std::move(*names);
    }
  }
  {
    std::vector<std::string> names{"server", "heartbeat", "addClientHostsOnline", run.devsn};
    auto task = HostsOnlineTask(svcCtx.Redis, run.devsn);
    (void)co_await svcCtx.SyncTaskMgr->Submit(std::move(task), std::move(names));
  }
  cfgs.usbApprovalPermission = co_await UsbApprovalPermission(*svcCtx.Redis, Logger, redis_deadline);
  Logger.Infof("HeartbeatPost over, [req] RegisterCode:{} [resp] region:{} regionId:{} localUserEnable:{} ",
               run.devsn, cfgs.region, cfgs.regionId, cfgs.localUserEnabled);
  co_return std::move(run.reply);
}

}  // namespace tav::logic
