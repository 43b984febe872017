#pragma once
// The one record of shared objects, built once at start-up and read without locks afterwards.
// Each object joins it as the component that provides it lands.
//
// The objects are only declared here, so that a logic or handler that includes this header does not
// pull in the headers of every client (SOCI, gRPC, hiredis): a source file includes the headers of
// the objects it uses.
#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/http/router.h"

namespace tav {
namespace qsync {
class SyncTaskManager;
}
namespace rpc {
class Management;
class Monitor;
}  // namespace rpc
namespace qredis {
class Redis;
}
namespace quuid {
class IDGenerator;
}
namespace database {
class DB;
}
namespace regulator {
class Regulator;
}
namespace pool {
class WorkerPool;
}
namespace service {
class TerminalManagementService;
class TokenManagementService;
}  // namespace service
namespace zelsdk {
class ZelApi;
}
namespace repo {
class TerminalRepo;
class FileUploadRepo;
}  // namespace repo
namespace qfile {
class FileStorage;
}
namespace qtask {
class Scheduler;
}
namespace auditmgr {
class RecorderContainer;
}
namespace runtime {
class Runtime;
}
}  // namespace tav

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
  // Uploaded files and the file copy applications; both null unless `Modules.FileUpload` is given.
  std::shared_ptr<qfile::FileStorage> FileStorage;
  std::shared_ptr<repo::FileUploadRepo> FileRepo;
  // Periodic jobs of the process, run on the scheduler's own thread.
  std::shared_ptr<qtask::Scheduler> TaskScheduler;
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

  // At shutdown, once the HTTP server has drained (no request can hand over a report any more): closes
  // the synchronous task manager, lets the reports already handed to it finish until `until`, then
  // releases the worker pool. Blocking; call it off the I/O threads.
  void StopTasks(std::chrono::steady_clock::time_point until);

  // Registers the audit recorders of the fixed tables: business type → recorder, and action → the
  // business types that record it.
  void initRecorderContainer();
};

// Builds every shared object in order. A failure is returned with its text for the entry point to end
// the process with; the Must… steps (Redis, ID generator, regulator) end it themselves.
errors::Result<std::shared_ptr<ServiceContext>> NewServiceContext(const config::Config& c,
                                                                  runtime::Runtime& rt);

}  // namespace tav::svc
