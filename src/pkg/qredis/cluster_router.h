#pragma once
// The cluster router: one single-node router per cluster node, and the slot map that says which
// master serves each of the 16384 key slots.
//
// The map comes from CLUSTER SLOTS of the first node that answers (known nodes first, then the
// seeds). It is loaded again in the background when a node answers MOVED (the moved slot is
// corrected at once) and when it is older than a few seconds; and loaded before the retry when a node
// could not be reached. A pipeline is split by node, the parts run at the same time, and the
// replies are put back in the caller's order. MOVED, ASK (sent after ASKING on the same
// connection), TRYAGAIN and CLUSTERDOWN answers and connection failures are retried per command, up
// to `Retries` times.
//
// Commands that concern every shard (FLUSHDB, FLUSHALL, SCRIPT LOAD / FLUSH) go to every master;
// the reply is the first error, else the first master's reply. Other keyless commands go to the
// masters in turn.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/qredis/connection.h"
#include "pkg/qredis/router.h"

namespace tav::qredis {

struct ClusterOptions {
  std::vector<std::string> seeds;  // host:port of nodes to ask for the slot map
  std::string username;
  std::string password;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  int pool_size = 2;  // per node
  int retries = 1;
};

// A redirection answer of a cluster node.
struct Redirect {
  enum class Kind { kNone, kMoved, kAsk, kTryAgain, kClusterDown };
  Kind kind = Kind::kNone;
  int slot = -1;
  std::string address;  // MOVED and ASK
};

// Reads "MOVED 3999 127.0.0.1:6381", "ASK 3999 :6381", "TRYAGAIN ...", "CLUSTERDOWN ...". An
// address without a host takes the host of the node that answered (from_address).
Redirect ParseRedirect(std::string_view error_text, std::string_view from_address);

class ClusterRouter : public Router {
 public:
  ClusterRouter(asio::any_io_executor ex, ClusterOptions opts);
  ~ClusterRouter() override;

  asio::awaitable<errors::Result<std::vector<Reply>>> Exec(std::vector<Command> cmds,
                                                           Deadline deadline) override;
  asio::awaitable<void> Warm(int n) override;
  void Close() override;
  asio::awaitable<std::vector<std::shared_ptr<Router>>> ScanNodes() override;

  // Loads the slot map now; the error of the last node tried when none answered.
  asio::awaitable<errors::Error> Refresh();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tav::qredis
