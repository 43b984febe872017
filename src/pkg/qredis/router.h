#pragma once
// What the Redis facade sends its commands through. A single-node router owns a pool for one server;
// sentinel and cluster routers (to come) find the master or the node of each command's key and
// reuse the same connection type.
#include <boost/asio/awaitable.hpp>
#include <vector>

#include "core/errors/error.h"
#include "pkg/qredis/command.h"
#include "pkg/qredis/reply.h"

namespace tav::qredis {

class Router {
 public:
  virtual ~Router() = default;
  // Sends the commands together; replies come back in the commands' order. Error replies are
  // replies; the error result means the commands could not be carried out (connection, deadline).
  virtual boost::asio::awaitable<errors::Result<std::vector<Reply>>> Exec(std::vector<Command> cmds,
                                                                          Deadline deadline) = 0;
  // Opens up to n connections ahead of use; failures are left for the first command to meet.
  virtual boost::asio::awaitable<void> Warm(int n) = 0;
  // Closes every connection; later commands fail. Safe to call more than once.
  virtual void Close() = 0;
};

}  // namespace tav::qredis
