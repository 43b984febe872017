#pragma once
// What the Redis facade sends its commands through. A single-node router owns a pool for one server;
// the sentinel router finds the master by name and the cluster router the node of each command's
// key, both over single-node routers of the same connection type.
#include <boost/asio/awaitable.hpp>
#include <memory>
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
  // The servers a key scan has to visit when they are not simply this router: every master and
  // replica of a cluster. Empty: scan through this router.
  virtual boost::asio::awaitable<std::vector<std::shared_ptr<Router>>> ScanNodes() {
    co_return std::vector<std::shared_ptr<Router>>();
  }
};

}  // namespace tav::qredis
