/*
 * Connects a Redis client from the test's own thread by running the connecting coroutine on the
 * IoRunner to its end.
 */
#include "support/redis_client.h"

#include <gtest/gtest.h>

namespace tav::support {

std::shared_ptr<qredis::Redis> ConnectRedis(IoRunner& io, qredis::Config conf) {
  // Replaces the caller's time-out, in this function's copy only.
  conf.Timeout = std::chrono::seconds(2);
  auto r = io.Run(qredis::NewRedis(conf, io.Executor()));
  if (!r) {
    // ADD_FAILURE does not end the test, so callers check for null.
    ADD_FAILURE() << "connect to redis " << conf.Host << ": " << r.error().Text();
    return nullptr;
  }
  return *r;
}

std::shared_ptr<qredis::Redis> ConnectRedis(IoRunner& io, const std::string& address) {
  qredis::Config conf;
  conf.Host = address;
  return ConnectRedis(io, conf);
}

}  // namespace tav::support
