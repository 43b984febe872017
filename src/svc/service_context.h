#pragma once
// The one record of shared objects, built once at start-up and read without locks afterwards.
// Each object joins it as the component that provides it lands.
#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/database/database.h"
#include "core/pool/worker_pool.h"
#include "core/runtime/runtime.h"
#include "pkg/qredis/redis.h"
#include "rpc/management.h"
#include "rpc/monitor.h"

namespace tav::svc {

struct ServiceContext {
  config::Config Config;
  std::shared_ptr<rpc::Management> ManagementRpc;
  std::shared_ptr<rpc::Monitor> MonitorRpc;
  std::shared_ptr<qredis::Redis> Redis;
  // The instant the context was built, and the same instant as local date and time text in the
  // host's own zone (taken before the process switches its zone).
  std::chrono::system_clock::time_point Started;
  std::string StartedText;
  std::shared_ptr<database::DB> DB;
  std::shared_ptr<pool::WorkerPool> Pool;

  // Executors every request and task runs on.
  runtime::Runtime* Runtime = nullptr;
};

// Builds every shared object in order; any failure ends the process with its text and status.
std::shared_ptr<ServiceContext> NewServiceContext(const config::Config& c, runtime::Runtime& rt);

}  // namespace tav::svc
