#pragma once
// The single-node router: a fixed number of pipelined connections to one server, used in turn.
// A broken connection is replaced by the next call that lands on its slot; a call that failed on a
// connection error (not a time-out, not an error reply) is retried on a fresh connection up to
// `Retries` times. While the server refuses dials, they are paced (net::DialBackoff): a call that
// finds no connection and may not dial yet fails at once with the last dial's error.
#include <memory>
#include <mutex>
#include <vector>

#include "core/net/dial_backoff.h"
#include "pkg/qredis/config.h"
#include "pkg/qredis/connection.h"
#include "pkg/qredis/router.h"

namespace tav::qredis {

class NodeRouter : public Router {
 public:
  // backoff: shared with other routers to the same server (the sentinel router makes one per lookup
  // of the master); null: the router's own.
  NodeRouter(asio::any_io_executor ex, ConnOptions opts, int pool_size, int retries,
             std::shared_ptr<net::DialBackoff> backoff = nullptr);
  ~NodeRouter() override;

  asio::awaitable<errors::Result<std::vector<Reply>>> Exec(std::vector<Command> cmds,
                                                           Deadline deadline) override;
  asio::awaitable<void> Warm(int n) override;
  void Close() override;

 private:
  asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Acquire(size_t slot, Deadline deadline);
  // Exec without the metrics.
  asio::awaitable<errors::Result<std::vector<Reply>>> Send(const std::vector<Command>& cmds, Deadline deadline);

  asio::any_io_executor ex_;
  ConnOptions opts_;
  int retries_;
  std::shared_ptr<net::DialBackoff> backoff_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> conns_;
  size_t next_ = 0;
  bool closed_ = false;
};

}  // namespace tav::qredis
