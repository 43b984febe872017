/*
 * Runs a batch of commands over one of several connections and dials when the chosen slot is empty
 * or broken. Exec adds timing and metrics around Send; Send picks a slot for each attempt, gets
 * its connection from Acquire and decides whether to try again. One mutex guards the slots, the
 * turn counter and the closed flag. It is released before each co_await, so state read earlier may
 * be stale afterwards.
 */
#include "pkg/qredis/node_router.h"

#include "pkg/qredis/redis_error.h"
#include "pkg/qredis/redis_metrics.h"

namespace tav::qredis {

// A negative retry count becomes 0 and a pool size below 1 becomes 1, which keeps the modulus in
// Send from being zero.
NodeRouter::NodeRouter(asio::any_io_executor ex, ConnOptions opts, int pool_size, int retries,
                       std::shared_ptr<net::DialBackoff> backoff)
    : ex_(std::move(ex)),
      opts_(std::move(opts)),
      retries_(retries < 0 ? 0 : retries),
      backoff_(backoff ? std::move(backoff) : std::make_shared<net::DialBackoff>()),
      conns_(static_cast<size_t>(pool_size < 1 ? 1 : pool_size)) {}

NodeRouter::~NodeRouter() { Close(); }

void NodeRouter::Close() {
  // The swap lets the connections be closed without holding mu_ and leaves nothing for a second
  // Close, such as the destructor's.
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c) c->Close();
  }
}

asio::awaitable<errors::Result<std::shared_ptr<Connection>>> NodeRouter::Acquire(size_t slot,
                                                                                 Deadline deadline) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return errors::Fail("redis: client is closed");
    auto& c = conns_[slot];
    if (c && !c->Broken()) co_return c;
  }
  auto opened = co_await Connection::OpenPaced(ex_, opts_, deadline, *backoff_);
  if (!opened) co_return opened;
  std::shared_ptr<Connection> winner;
  {
    // The lock was free during the dial, so the closed flag and the slot must both be looked at
    // again.
    std::lock_guard lock(mu_);
    if (!closed_) {
      auto& c = conns_[slot];
      // Several calls may have dialled for the same empty slot at once; the first one in keeps it.
      if (c && !c->Broken()) {
        winner = c;
      } else {
        c = *opened;
        co_return c;
      }
    }
  }
  (*opened)->Close();
  // No winner here means that the router was closed while the dial was under way.
  if (!winner) co_return errors::Fail("redis: client is closed");
  co_return winner;
}

asio::awaitable<errors::Result<std::vector<Reply>>> NodeRouter::Exec(std::vector<Command> cmds,
                                                                     Deadline deadline) {
  const auto start = std::chrono::steady_clock::now();
  auto result = co_await Send(cmds, deadline);
  ObserveExec(cmds, result, start);
  co_return result;
}

asio::awaitable<errors::Result<std::vector<Reply>>> NodeRouter::Send(const std::vector<Command>& cmds,
                                                                     Deadline deadline) {
  for (int attempt = 0;; ++attempt) {
    size_t slot;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return errors::Fail("redis: client is closed");
      // Each attempt takes the next slot: with 3 connections and next_ at 5, the first try uses
      // slot 2 and a retry slot 0, unless other calls took a turn between.
      slot = next_++ % conns_.size();
    }
    errors::Result<std::vector<Reply>> result;
    auto conn = co_await Acquire(slot, deadline);
    if (conn) {
      result = co_await (*conn)->Exec(cmds, deadline);
    } else {
      result = errors::Fail(conn.error());
    }
    if (result) co_return result;
    const errors::Error& err = result.error();
    // Only a failure that says nothing about the server's answer is worth another try; a time-out
    // has already spent the caller's budget.
    bool again = IsConnError(err) && !IsTimeout(err) && attempt < retries_ &&
                 !(deadline && *deadline <= std::chrono::steady_clock::now());
    if (!again) co_return result;
  }
}

asio::awaitable<void> NodeRouter::Warm(int n) {
  size_t count;
  {
    std::lock_guard lock(mu_);
    count = std::min(conns_.size(), static_cast<size_t>(n < 0 ? 0 : n));
  }
  // The first failure ends the warm-up and its error is dropped; slots left empty are dialled by
  // the calls that land on them.
  for (size_t slot = 0; slot < count; ++slot) {
    auto conn = co_await Acquire(slot, std::nullopt);
    if (!conn) break;
  }
}

}  // namespace tav::qredis
