#pragma once
// The gateway's Redis client on a test server, as the integration suites set it up.
#include <chrono>
#include <memory>

#include "pkg/qredis/redis.h"
#include "support/io_runner.h"

namespace tav::support {

// A client of conf with a 2 s time-out; fails the test (and returns null) when it cannot connect.
std::shared_ptr<qredis::Redis> ConnectRedis(IoRunner& io, qredis::Config conf);
// A client of the single server at address ("127.0.0.1:port").
std::shared_ptr<qredis::Redis> ConnectRedis(IoRunner& io, const std::string& address);

}  // namespace tav::support
