#pragma once
// One pipelined connection to one Redis server. Any number of coroutines may send through it at
// once: each call appends its encoded commands to the outgoing buffer and queues itself; a single
// writer flushes the buffer in batches and a single reader parses replies and hands them to the
// queued calls in order. When the connection breaks (reset, closed, a reply late by more than
// `Timeout`) every queued call fails with that error and the connection is not used again.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/net/dial_backoff.h"
#include "pkg/qredis/command.h"
#include "pkg/qredis/reply.h"

namespace tav::qredis {

namespace asio = boost::asio;

struct ConnOptions {
  std::string address;  // host:port
  std::string username;
  std::string password;
  int db = 0;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Executor = asio::any_io_executor;
  struct Request;

  // Dials, authenticates (AUTH when a user name or password is set) and selects the database (when
  // not 0); each step is bounded by the time-out and by the deadline.
  static asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Open(Executor ex, ConnOptions opts,
                                                                           Deadline deadline = {});
  // Open paced by the server's dial back-off: while it says no, fails at once with the last dial's
  // error and dials nothing. Counts the dial (or the call turned away) in the metrics.
  static asio::awaitable<errors::Result<std::shared_ptr<Connection>>> OpenPaced(Executor ex, ConnOptions opts,
                                                                                Deadline deadline,
                                                                                net::DialBackoff& backoff);

  Connection(asio::strand<Executor> strand, asio::ip::tcp::socket socket, ConnOptions opts);
  ~Connection();

  // Sends the commands together and returns their replies in order. Error replies are replies here;
  // the error result is for the connection's failures, the time-out and the caller's deadline.
  asio::awaitable<errors::Result<std::vector<Reply>>> Exec(const std::vector<Command>& cmds,
                                                           Deadline deadline);

  bool Broken() const;
  // Fails the queued calls with err and closes the socket; later calls fail at once. Thread-safe.
  void Fail(errors::Error err);
  void Close();

 private:
  // Open's steps, on a strand (their time-outs race each step in a parallel group).
  static asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Dial(Executor ex, ConnOptions opts,
                                                                           Deadline deadline);
  void Start();
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> FlushLoop();
  void Deliver(Reply reply);

  asio::strand<Executor> strand_;
  asio::ip::tcp::socket socket_;  // touched only on strand_ once started
  ConnOptions opts_;
  ReplyParser parser_;  // reader only

  // The open connections of the strand's context, which closes them at its shutdown (a service of
  // the context); set by Start.
  struct OpenList;
  class Registry;
  std::shared_ptr<OpenList> open_list_;

  mutable std::mutex mu_;
  std::string outbuf_;
  std::deque<std::shared_ptr<Request>> waiting_;
  bool flushing_ = false;
  errors::Error broken_;
};

}  // namespace tav::qredis
