/*
 * Sends commands to the master that the sentinels name, and finds it again after a failover. Exec
 * gets a router from Master, which returns the cached one or goes through the sentinels with
 * AskSentinel and confirms each answer with Check. When a call shows that the master is lost or
 * has become read-only, Forget drops it and Exec tries again while retries and deadline allow.
 * Running coroutines share State, whose mutex guards the cached master, its address, the closed
 * flag and the backoff map.
 */
#include "pkg/qredis/sentinel_router.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/strings/strings.h"
#include "pkg/qredis/node_router.h"
#include "pkg/qredis/redis_error.h"
#include "pkg/qredis/redis_metrics.h"

namespace tav::qredis {

namespace {

// Error replies leave the Exec result successful, so a demoted master shows up only in the reply
// texts; one READONLY among them is enough.
bool IsReadOnly(const std::vector<Reply>& replies) {
  for (const Reply& r : replies) {
    if (r.IsError() && r.Str().rfind("READONLY", 0) == 0) return true;
  }
  return false;
}

}  // namespace

struct SentinelRouter::State {
  State(asio::any_io_executor e, SentinelOptions o) : ex(std::move(e)), opts(std::move(o)) {
    opts.retries = std::max(0, opts.retries);
  }

  asio::any_io_executor ex;
  SentinelOptions opts;

  // Guards the four members below. It is not held across a co_await, and it is not recursive, so
  // BackoffFor and Forget must be called without it.
  std::mutex mu;
  // Null before the first lookup, after Forget and after Close.
  std::shared_ptr<NodeRouter> master;
  // The last master adopted. Forget and Close leave it as it is, so it may name a server no longer
  // in use.
  std::string address;
  bool closed = false;
  // The dial pacing of each server met, sentinels and masters alike: a master is looked up again
  // (with a router of its own) after every failure, and its dials are still paced.
  std::map<std::string, std::shared_ptr<net::DialBackoff>> backoffs;

  std::shared_ptr<net::DialBackoff> BackoffFor(const std::string& server) {
    std::lock_guard lock(mu);
    // operator[] adds a null entry for a new server, which is filled under the same lock. Entries
    // stay for the life of State, so successive routers for one address share its pacing.
    auto& b = backoffs[server];
    if (!b) b = std::make_shared<net::DialBackoff>();
    return b;
  }

  // Drops the master a failed call used, unless another call already replaced it. Calls still
  // running on it keep it alive until they finish.
  void Forget(const std::shared_ptr<NodeRouter>& failed) {
    std::lock_guard lock(mu);
    // Two calls may fail on the same master: the first drops it, a third may then install a new
    // one, and the second must not drop that.
    if (master == failed) {
      master.reset();
      CountMasterDropped();
    }
  }

  asio::awaitable<errors::Result<std::string>> AskSentinel(const std::string& sentinel, Deadline deadline) {
    ConnOptions conn{sentinel, "", opts.sentinel_password, 0, opts.master.timeout};
    auto opened = co_await Connection::OpenPaced(ex, conn, deadline, *BackoffFor(sentinel));
    if (!opened) co_return errors::Fail(opened.error());
    std::vector<Command> ask;
    ask.push_back(KeylessCommand({"SENTINEL", "get-master-addr-by-name", opts.master_name}));
    // The connection serves this one question and is closed before the result is examined, so a
    // failed question closes it too.
    auto replies = co_await (*opened)->Exec(ask, deadline);
    (*opened)->Close();
    if (!replies) co_return errors::Fail(replies.error());
    const Reply& r = replies->front();
    if (r.IsError()) co_return errors::Fail(r.AsError());
    auto pair = r.AsStrings();
    // A nil reply makes AsStrings fail and ends up here. A good pair such as {redis-a, 6379}
    // becomes redis-a:6379 below.
    if (!pair || pair->size() != 2) {
      co_return errors::Fail(
          fmt::format("redis: sentinel {} does not know master {}", sentinel, strings::Quote(opts.master_name)));
    }
    co_return fmt::format("{}:{}", (*pair)[0], (*pair)[1]);
  }

  // The server at address, if it answers ROLE with "master".
  asio::awaitable<errors::Result<std::shared_ptr<NodeRouter>>> Check(const std::string& address,
                                                                     Deadline deadline) {
    ConnOptions conn = opts.master;
    conn.address = address;
    auto node = std::make_shared<NodeRouter>(ex, conn, opts.pool_size, 0, BackoffFor(address));
    std::vector<Command> role;
    role.push_back(KeylessCommand({"ROLE"}));
    auto replies = co_await node->Exec(std::move(role), deadline);
    if (!replies) co_return errors::Fail(replies.error());
    const Reply& r = replies->front();
    if (r.IsError()) co_return errors::Fail(r.AsError());
    if (!r.IsArray() || r.Elements().empty() || r.Elements()[0].Str() != "master") {
      co_return errors::Fail(ConnError(fmt::format("redis: {} is not a master", address)));
    }
    co_return node;
  }

  asio::awaitable<errors::Result<std::shared_ptr<NodeRouter>>> Master(Deadline deadline) {
    {
      std::lock_guard lock(mu);
      if (closed) co_return errors::Fail(ConnError("redis: client is closed"));
      if (master) co_return master;
    }
    // Sentinels may disagree for a moment during a failover: the first one that names a server
    // which really is master wins.
    errors::Error last = ConnError("redis: no sentinel configured");
    // Each failure replaces last, so its first value is reported only when the list of sentinels
    // is empty.
    for (const std::string& sentinel : opts.sentinels) {
      auto address = co_await AskSentinel(sentinel, deadline);
      if (!address) {
        last = address.error();
        continue;
      }
      auto node = co_await Check(*address, deadline);
      if (!node) {
        last = node.error();
        continue;
      }
      std::lock_guard lock(mu);
      // Close may have run during the lookup; installing the node now would leave a master that
      // Close has already missed.
      if (closed) {
        (*node)->Close();
        co_return errors::Fail(ConnError("redis: client is closed"));
      }
      // Lookups run without the lock, so several calls may arrive here with a node each. The first
      // installs its own; the others close theirs and return the installed one.
      if (!master) {
        master = *node;
        this->address = *address;
      } else {
        (*node)->Close();
      }
      co_return master;
    }
    co_return errors::Fail(errors::Error::Wrapping(
        fmt::format("redis: master {} not found through the sentinels: {}", strings::Quote(opts.master_name), last),
        {ConnError("redis: master not found"), last}));
  }
};

SentinelRouter::SentinelRouter(asio::any_io_executor ex, SentinelOptions opts)
    : state_(std::make_shared<State>(std::move(ex), std::move(opts))) {}

SentinelRouter::~SentinelRouter() { Close(); }

asio::awaitable<errors::Result<std::vector<Reply>>> SentinelRouter::Exec(std::vector<Command> cmds,
                                                                         Deadline deadline) {
  // Keeps State alive if the router is destroyed while this coroutine is suspended.
  auto state = state_;
  for (int attempt = 0;; ++attempt) {
    errors::Result<std::vector<Reply>> result;
    auto master = co_await state->Master(deadline);
    if (!master) {
      result = errors::Fail(master.error());
    } else {
      // The commands are not moved, since a later attempt sends them again.
      result = co_await (*master)->Exec(cmds, deadline);
    }
    bool readonly = result && IsReadOnly(*result);
    // A timeout counts as neither case: it is returned at once and the master is kept.
    bool lost = !result && IsConnError(result.error()) && !IsTimeout(result.error());
    if (!readonly && !lost) co_return result;
    // A replica refuses every write of the pipeline, so sending all of it again to the new master
    // runs no command twice.
    if (master) state->Forget(*master);
    // The retries come after the first attempt, so 2 allows three attempts in all; an absent
    // deadline sets no limit. The master is dropped even when this is false, so the next call
    // looks it up afresh.
    bool again =
        attempt < state->opts.retries && !(deadline && *deadline <= std::chrono::steady_clock::now());
    if (!again) co_return result;
  }
}

asio::awaitable<void> SentinelRouter::Warm(int n) {
  auto state = state_;
  // A failed lookup is not reported here; the first command repeats it and returns the error.
  auto master = co_await state->Master(std::nullopt);
  if (master) co_await (*master)->Warm(n);
}

void SentinelRouter::Close() {
  // Taken out under the lock and closed after the lock is released; a second Close finds null and
  // closes nothing.
  std::shared_ptr<NodeRouter> master;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    master.swap(state_->master);
  }
  if (master) master->Close();
}

std::string SentinelRouter::MasterAddress() {
  std::lock_guard lock(state_->mu);
  return state_->address;
}

}  // namespace tav::qredis
