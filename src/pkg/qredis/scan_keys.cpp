/*
 * Collects the keys matching a pattern by running SCAN on one server, or on several cluster nodes
 * at once. Each ScanNode walks one server's cursor and puts its keys on a bounded queue, which a
 * single collector empties into the result. After the scans have ended, an eof message stops the
 * collector, and the keys are returned with the first error in the list of results. What ScanNode
 * borrows by reference lives in the frames awaiting it or with the caller, so the Redis object
 * must outlive the call.
 */
#include "pkg/qredis/scan_keys.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/on_strand.h"
#include "pkg/qredis/parallel.h"

namespace tav::qredis {

namespace {

using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
// Makes queue operations return their error code as a value instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One server's scan; its error ends it.
asio::awaitable<errors::Error> ScanNode(Router& router, const std::string& pattern, int64_t batch,
                                        Deadline deadline, Queue& queue) {
  // SCAN uses cursor 0 both to start and to say it is done, hence the test after the body. An
  // empty page with a nonzero cursor is not the end.
  uint64_t cursor = 0;
  do {
    std::vector<Command> step;
    step.push_back(cmd::Scan(cursor, pattern, batch));
    auto replies = co_await router.Exec(std::move(step), deadline);
    if (!replies) co_return replies.error();
    auto page = ReadScanPage(replies->front());
    if (!page) co_return page.error();
    for (std::string& key : page->Keys) {
      // Waits while the queue is full, which holds back this server's next SCAN until the
      // collector catches up.
      co_await queue.async_send(boost::system::error_code(), std::move(key), kTuple);
    }
    cursor = page->Cursor;
  } while (cursor != 0);
  co_return errors::Error();
}

// The scans and the collector wait together (operator &&, a parallel group), so ScanKeys runs this
// on a strand.
asio::awaitable<std::pair<std::vector<std::string>, errors::Error>> ScanAndCollect(Redis& redis,
                                                                                   std::string pattern,
                                                                                   int64_t batch,
                                                                                   Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  // A batch of 100 gives room for 101 names; zero or less gives room for 1.
  Queue queue(ex, static_cast<size_t>(std::max<int64_t>(batch, 0)) + 1);
  std::vector<std::string> keys;

  // The end of the scans is a message of its own rather than closing the queue, so that the
  // collector takes every key still queued before it stops.
  auto collect = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, key] = co_await queue.async_receive(kTuple);
      if (ec) co_return;
      keys.push_back(std::move(key));
    }
  };
  auto scan = [&]() -> asio::awaitable<errors::Error> {
    auto nodes = co_await redis.router().ScanNodes();
    std::vector<asio::awaitable<errors::Error>> scans;
    if (nodes.empty()) {
      scans.push_back(ScanNode(redis.router(), pattern, batch, deadline, queue));
    } else {
      // The nodes vector keeps the routers alive while the scans use these references.
      for (auto& node : nodes) scans.push_back(ScanNode(*node, pattern, batch, deadline, queue));
    }
    auto results = co_await RunAll(std::move(scans));
    // Without this message the collector would go on waiting and the && below would not finish.
    co_await queue.async_send(asio::error::eof, std::string(), kTuple);
    for (auto& err : results) {
      if (err) co_return err;
    }
    co_return errors::Error();
  };

  using namespace asio::experimental::awaitable_operators;
  // collect and scan are named locals because their coroutines reach the captures through the
  // closure objects, which have to outlive this wait.
  errors::Error err = co_await (collect() && scan());
  co_return std::make_pair(std::move(keys), std::move(err));
}

}  // namespace

asio::awaitable<std::pair<std::vector<std::string>, errors::Error>> ScanKeys(Redis& redis,
                                                                             std::string pattern,
                                                                             int64_t batch,
                                                                             Deadline deadline) {
  co_return co_await runtime::OnStrand(ScanAndCollect(redis, std::move(pattern), batch, deadline));
}

}  // namespace tav::qredis
