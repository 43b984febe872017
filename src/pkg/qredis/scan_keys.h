#pragma once
// Every key matching a pattern, on whichever kind of server the client talks to.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "pkg/qredis/redis.h"

namespace tav::qredis {

// SCAN cursor MATCH pattern COUNT batch until the cursor comes back 0. A cluster client scans every
// master and every replica at the same time, so a key is listed once per node that holds it. Keys
// are gathered in the order they arrive through a queue of batch + 1 names. The result is the keys
// found and one of the errors met (absent when none): a failed scan still returns what it had found.
boost::asio::awaitable<std::pair<std::vector<std::string>, errors::Error>> ScanKeys(Redis& redis,
                                                                                    std::string pattern,
                                                                                    int64_t batch,
                                                                                    Deadline deadline = {});

}  // namespace tav::qredis
