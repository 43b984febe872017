#pragma once
// The one record of shared objects, built once at start-up and read without locks afterwards.
// Each object joins it as the component that provides it lands.
#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/database/database.h"
#include "core/http/router.h"
#include "core/pool/worker_pool.h"
#include "core/runtime/runtime.h"
#include "pkg/auditmgr/auditmgr.h"
#include "pkg/qredis/redis.h"
#include "pkg/qsync/sync_task_manager.h"
#include "pkg/quuid/quuid.h"
#include "pkg/regulator/regulator.h"
#include "repo/terminal_info_repo.h"
#include "rpc/management.h"
#include "rpc/monitor.h"
#include "service/terminal_service.h"
#include "service/token_service.h"
#include "zelsdk/client.h"

namespace tav::svc {

struct ServiceContext {
  config::Config Config;
  // Runs the relays requests hand off, on the worker pool.
  std::shared_ptr<qsync::SyncTaskManager> SyncTaskMgr;
  std::shared_ptr<rpc::Management> ManagementRpc;
  std::shared_ptr<rpc::Monitor> MonitorRpc;
  std::shared_ptr<qredis::Redis> Redis;
  // The instant the context was built, and the same instant as local date and time text in the
  // host's own zone (taken before the process switches its zone).
  std::chrono::system_clock::time_point Started;
  std::string StartedText;
  // Identifiers for the records and orders the gateway creates.
  std::shared_ptr<quuid::IDGenerator> IDGenerator;
  std::shared_ptr<database::DB> DB;
  // Seconds until each terminal's next heartbeat; null when `HeartbeatRegulate.Enable` is off.
  std::shared_ptr<regulator::Regulator> HeartbeatRegulator;
  std::shared_ptr<pool::WorkerPool> Pool;
  // User messages, process and file lists for heartbeats; terminal checks and the hostname index.
  std::shared_ptr<service::TerminalManagementService> TerminalManagementService;

  // Identity-service client, and the authorization of version-2 terminal requests through it.
  std::shared_ptr<zelsdk::ZelApi> ZelApi;
  http::Middleware RequestAuthMiddleware;

  // Exit-domain tokens, with the expiry sweep when the server-driven exit is on.
  std::shared_ptr<service::TokenManagementService> TokenManagementService;
  // Terminal id and host name for the policy relay.
  std::shared_ptr<repo::TerminalRepo> TerminalInfoRepo;
  // Audit sinks by kind of event.
  std::shared_ptr<auditmgr::RecorderContainer> AuditRecorderMgr;

  // Executors every request and task runs on.
  runtime::Runtime* Runtime = nullptr;

  // Registers the audit recorders of the fixed tables: business type → recorder, and action → the
  // business types that record it.
  void initRecorderContainer();
};

// Builds every shared object in order; any failure ends the process with its text and status.
std::shared_ptr<ServiceContext> NewServiceContext(const config::Config& c, runtime::Runtime& rt);

}  // namespace tav::svc
