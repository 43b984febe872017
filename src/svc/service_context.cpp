#include "svc/service_context.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/logger/logger.h"
#include "core/proc/shutdown.h"
#include "rpc/etcd_lease.h"

namespace tav::svc {

namespace {
[[noreturn]] void Fatal(const std::string& text) {
  logger::StderrWithTime(text);
  logger::Close();
  std::fflush(stderr);
  // Other threads are running: end without running static destructors under them.
  std::_Exit(1);
}

std::string LocalText(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
}  // namespace

std::shared_ptr<ServiceContext> NewServiceContext(const config::Config& c, runtime::Runtime& rt) {
  auto ctx = std::make_shared<ServiceContext>();
  ctx->Config = c;
  ctx->Runtime = &rt;

  // 1. Etcd lease time-to-live.
  rpc::RaiseEtcdLeaseTtl(c.EtcdLeaseTimeout);

  // 2. Worker pool.
  ctx->Pool = pool::WorkerPool::New(rt.Executor(), c.Pool.Size);

  // 5. At shutdown the pool is released (after the synchronous task manager is closed).
  proc::AddShutdownListener([p = ctx->Pool] { p->Release(); });

  // 6. Database.
  auto db = database::NewDatabase(c.GetDatabaseConfig(), &rt.BlockingPool());
  if (!db) {
    logger::Errorf("init database failed, err:{}", db.error());
    Fatal(db.error().Text());
  }
  ctx->DB = *db;

  // 7. Redis.
  ctx->Redis = qredis::MustRedis(c.Redis, rt.Executor());

  // 8. Management client; 9. Monitor client. A client that cannot be made stops the process.
  auto management = rpc::MakeManagement(c.ManagementRpc);
  if (!management) Fatal(management.error().Text());
  ctx->ManagementRpc = *management;
  auto monitor = rpc::MakeMonitor(c.MonitorRpc);
  if (!monitor) Fatal(monitor.error().Text());
  ctx->MonitorRpc = *monitor;

  // 10. Started.
  ctx->Started = std::chrono::system_clock::now();
  ctx->StartedText = LocalText(ctx->Started);
  return ctx;
}

}  // namespace tav::svc
