#pragma once
// The heartbeat regulator's construction from the `HeartbeatRegulate` block, and its companion task:
// it follows the fleet-wide cycle key in Redis and logs the regulator's statistics.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "core/errors/error.h"
#include "core/pool/worker_pool.h"
#include "pkg/qredis/redis.h"
#include "pkg/regulator/regulator.h"
#include "pkg/regulator/stop_signal.h"

namespace tav::svc {

// The regulator of the configured driver; the error "unknown regulate driver: <driver>" for any
// other driver.
errors::Result<std::shared_ptr<regulator::Regulator>> NewHeartbeatRegulator(
    const config::AutomaticRegulateHeartbeat& conf, std::shared_ptr<qredis::Redis> redis,
    std::shared_ptr<pool::WorkerPool> pool, boost::asio::any_io_executor ex);

// Start-up form: an unknown driver ends the process with its text.
std::shared_ptr<regulator::Regulator> mustHeartbeatRegulate(const config::AutomaticRegulateHeartbeat& conf,
                                                            std::shared_ptr<qredis::Redis> redis,
                                                            std::shared_ptr<pool::WorkerPool> pool,
                                                            boost::asio::any_io_executor ex);

// The cycle key's value. absent: the key does not exist (only then is it created); value: the
// number held when it is > 0, else 0 (also when Redis failed or the key name is empty).
struct RegulateCycle {
  int64_t value = 0;
  bool absent = false;
};
boost::asio::awaitable<RegulateCycle> getRegulateCycleFromRedis(qredis::Redis& redis, const std::string& key);

// How often the cycle key is read: the cycle, kept between 1 s and 60 s.
std::chrono::seconds RegulateCyclePollPeriod(int64_t cycle_seconds);

// The companion task: creates the cycle key when missing, adopts its value, then polls it and
// reports statistics until stop is signalled or the regulator is closed.
boost::asio::awaitable<void> RunHeartbeatRegulate(std::shared_ptr<regulator::Regulator> reg,
                                                  std::shared_ptr<qredis::Redis> redis,
                                                  config::AutomaticRegulateHeartbeat conf,
                                                  std::shared_ptr<regulator::StopSignal> stop);

// The lines printRegulatorMetrics logs: the summary, then at most the first ten windows.
std::vector<std::string> RegulatorMetricsLines(const regulator::Metrics& m);
void printRegulatorMetrics(const regulator::Metrics& m);

}  // namespace tav::svc
