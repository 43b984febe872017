#pragma once
// Named, expiring locks held in Redis, so that one gateway instance among several does a piece of
// periodic work at a time. A lock is the string key "qlocker:<name>", set only if absent and with an
// expiry; its value is this process's random number, "|", and the local date and time of the try, so
// that a holder releases the key only while it still carries the holder's own value.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/errors/error.h"
#include "pkg/qlocker/options.h"
#include "pkg/qredis/redis.h"

namespace tav::qlocker {

inline constexpr const char* kKeyPrefix = "qlocker:";

// Gives the lock back; does nothing when the lock was not acquired. Its own failures are ignored:
// the key expires anyway.
using Release = std::function<boost::asio::awaitable<void>()>;

class Locker {
 public:
  virtual ~Locker() = default;
  // (release, acquired, error). Not acquired without an error: another holder has it (and, when
  // blocking, kept it past the block time-out gives the error "block timeout" instead).
  virtual boost::asio::awaitable<std::tuple<Release, bool, errors::Error>> Lock(
      std::string name, std::vector<Option> opts = {}) = 0;
};

std::shared_ptr<Locker> NewRedisLocker(std::shared_ptr<qredis::Redis> client);

// The value written for a try: random, "|", the current local date and time with nanoseconds and the
// zone ("2026-12-15 02:58:07.123456789 +0800 CST").
std::string LockValue(const std::string& random);

}  // namespace tav::qlocker
