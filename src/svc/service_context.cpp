#include "svc/service_context.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "core/database/database.h"
#include "core/logger/logger.h"
#include "core/pool/worker_pool.h"
#include "core/proc/local_zone.h"
#include "core/proc/shutdown.h"
#include "core/runtime/runtime.h"
#include "middleware/request_auth_middleware.h"
#include "pkg/auditmgr/auditmgr.h"
#include "pkg/auditmgr/p13audit.h"
#include "pkg/qfile/file_storage.h"
#include "pkg/qredis/redis.h"
#include "pkg/qsync/sync_task_manager.h"
#include "pkg/qtask/scheduler.h"
#include "pkg/quuid/quuid.h"
#include "pkg/regulator/regulator.h"
#include "repo/file_upload_repo.h"
#include "repo/terminal_info_repo.h"
#include "repo/terminal_repo.h"
#include "repo/token_repo.h"
#include "rpc/etcd_lease.h"
#include "rpc/management.h"
#include "rpc/monitor.h"
#include "service/terminal_service.h"
#include "service/token_service.h"
#include "svc/heartbeat_regulate.h"
#include "zelsdk/client.h"

namespace tav::svc {

errors::Result<std::shared_ptr<ServiceContext>> NewServiceContext(const config::Config& c,
                                                                  runtime::Runtime& rt) {
  auto ctx = std::make_shared<ServiceContext>();
  ctx->Config = c;
  ctx->Runtime = &rt;

  // 1. Etcd lease time-to-live.
  rpc::RaiseEtcdLeaseTtl(c.EtcdLeaseTimeout);

  // 2. Worker pool.
  ctx->Pool = pool::WorkerPool::New(rt.Executor(), c.Pool.Size);

  // 3. Synchronous task manager on the worker pool.
  ctx->SyncTaskMgr = qsync::NewSyncTaskManager(
      {.Retry = c.Sync.Retry, .Timeout = c.Sync.Timeout, .RetryInterval = c.Sync.RetryInterval}, ctx->Pool);

  // 4. The task-detail logger.
  if (auto err = qsync::SubmitDetailLogger(ctx->SyncTaskMgr, ctx->Pool)) {
    logger::Errorf("submit sync task detail logger failed: {}", err);
  }

  // 5. At shutdown the manager is closed once the HTTP server has drained, then the pool is released
  // (StopTasks, called by the entry point).

  // 6. Database.
  auto db = database::NewDatabase(c.GetDatabaseConfig(), &rt.BlockingPool());
  if (!db) {
    logger::Errorf("init database failed, err:{}", db.error());
    return errors::Fail(db.error());
  }
  ctx->DB = *db;

  // 7. Redis.
  ctx->Redis = qredis::MustRedis(c.Redis, rt.Executor());

  // 8. Management client; 9. Monitor client. A client that cannot be made stops the process.
  auto management = rpc::MakeManagement(c.ManagementRpc, rt.Executor());
  if (!management) return errors::Fail(management.error());
  ctx->ManagementRpc = *management;
  auto monitor = rpc::MakeMonitor(c.MonitorRpc, rt.Executor());
  if (!monitor) return errors::Fail(monitor.error());
  ctx->MonitorRpc = *monitor;

  // 10. Started.
  ctx->Started = std::chrono::system_clock::now();
  ctx->StartedText = proc::HostLocalText(ctx->Started);

  // 11. ID generator; a configuration error stops the process with its text.
  ctx->IDGenerator =
      quuid::MustIDGenerator(c.IDGenerator.Algorithm, c.IDGenerator.MachineId, c.IDGenerator.StartTimestamp);

  // 12. The local task scheduler, its thread running at once; closed and joined at shutdown.
  ctx->TaskScheduler = qtask::NewLocalTaskScheduler();
  proc::AddShutdownListener([s = ctx->TaskScheduler] { s->Close(); });

  // 14. Identity-service client; the authorization middleware holds it.
  ctx->ZelApi = zelsdk::NewZelApi(c.GetZelApiConfig(), ctx->Redis, rt.BlockingPool());
  ctx->RequestAuthMiddleware = [auth = std::make_shared<middleware::RequestAuthMiddleware>(ctx->ZelApi)](
                                   http::Handler next) { return auth->Handle(std::move(next)); };

  // 15. Heartbeat regulator, and its companion task on the worker pool; at shutdown both stop.
  if (c.HeartbeatRegulate.Enable) {
    logger::Announce("heartbeat regulator enable ...");
    ctx->HeartbeatRegulator =
        mustHeartbeatRegulate(c.HeartbeatRegulate, ctx->Redis, ctx->Pool, rt.Executor());
    auto stop = std::make_shared<regulator::StopSignal>(rt.Executor());
    pool::Task companion = [reg = ctx->HeartbeatRegulator, redis = ctx->Redis, conf = c.HeartbeatRegulate,
                            stop] { return RunHeartbeatRegulate(reg, redis, conf, stop); };
    if (auto err = ctx->Pool->SubmitDetached(std::move(companion))) {
      logger::Errorf("submit heartbeat regulator task failed: {}", err);
    }
    proc::AddShutdownListener([reg = ctx->HeartbeatRegulator, stop] {
      stop->Stop();
      reg->Close();
    });
  }

  // 16. File uploads: the storage on its base folder (a failure ends the process) and the
  // application repository.
  if (const auto& upload = c.Modules.FileUpload) {
    logger::Announce("module file upload load...");
    ctx->FileStorage = qfile::MustLocalFileStorage(upload->BasePath, upload->OverwriteFile,
                                                   {.Uid = upload->FileOwner,
                                                    .Gid = upload->FileGroup,
                                                    .BaseMode = upload->BaseDirModeBits(),
                                                    .DirMode = upload->DirModeBits(),
                                                    .FileMode = upload->FileModeBits()});
    ctx->FileRepo = repo::NewFileUploadRepo(ctx->DB, ctx->Redis);
  }

  // 17. Terminal information repository.
  ctx->TerminalInfoRepo = repo::NewTerminalInfoRepo(ctx->DB, ctx->Redis);

  // 18. Terminal management service over the terminal repository on DB and Redis.
  ctx->TerminalManagementService =
      service::NewTerminalManagementService(repo::NewTerminalManagementRepo(ctx->DB, ctx->Redis));

  // 19. Token service; the sweep runs on the worker pool when the server-driven exit is on.
  auto tokens = service::NewTokenService(repo::NewTokenRepo(ctx->DB, ctx->Redis), ctx->Pool,
                                         c.EnableExitDomainByServer, c.ClearTokenDataInterval);
  if (!tokens) return errors::Fail(tokens.error());
  ctx->TokenManagementService = *tokens;

  // 20. Audit recorders.
  ctx->AuditRecorderMgr = auditmgr::NewRecorderContainer();
  ctx->initRecorderContainer();
  return ctx;
}

void ServiceContext::StopTasks(std::chrono::steady_clock::time_point until) {
  SyncTaskMgr->Close();
  if (!SyncTaskMgr->WaitIdle(until)) {
    logger::Errorf("sync tasks still running at shutdown, the pool is released under them");
  }
  Pool->Release();
}

void ServiceContext::initRecorderContainer() {
  using auditmgr::ActionType;
  using auditmgr::BusiType;
  const std::map<BusiType, std::shared_ptr<auditmgr::Recorder>> recorders = {
      {BusiType::P13Audit, auditmgr::p13audit::NewRecorder()},
  };
  // Heartbeats record with no sink: their Record answers "no register", which the heartbeat ignores.
  const std::vector<std::pair<ActionType, std::vector<BusiType>>> actions = {
      {ActionType::Heartbeat, {}},
  };
  for (const auto& [action, busi_types] : actions) {
    for (BusiType busi : busi_types) {
      auto it = recorders.find(busi);
      AuditRecorderMgr->AddRecorder(action, busi, it == recorders.end() ? nullptr : it->second);
    }
  }
}

}  // namespace tav::svc
