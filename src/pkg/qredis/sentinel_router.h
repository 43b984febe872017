#pragma once
// The sentinel router: asks the sentinels where the master named `MasterName` is, checks that the
// server there calls itself master (ROLE), and sends every command to it through a single-node
// router. When the master cannot be reached or answers READONLY (it has been turned into a replica
// by a failover), the master is looked up again and the command retried, up to `Retries` times; a
// replica never receives a command.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/qredis/connection.h"
#include "pkg/qredis/router.h"

namespace tav::qredis {

struct SentinelOptions {
  std::vector<std::string> sentinels;  // host:port
  std::string master_name;
  std::string sentinel_password;
  ConnOptions master;  // user name, password, database and time-out for the master; address unused
  int pool_size = 2;
  int retries = 1;
};

class SentinelRouter : public Router {
 public:
  SentinelRouter(asio::any_io_executor ex, SentinelOptions opts);
  ~SentinelRouter() override;

  asio::awaitable<errors::Result<std::vector<Reply>>> Exec(std::vector<Command> cmds,
                                                           Deadline deadline) override;
  asio::awaitable<void> Warm(int n) override;
  void Close() override;

  // The master's address as last resolved; empty before the first command.
  std::string MasterAddress();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tav::qredis
