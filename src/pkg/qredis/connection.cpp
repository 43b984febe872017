#include "pkg/qredis/connection.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "core/runtime/on_strand.h"
#include "core/strings/strings.h"
#include "pkg/qredis/redis_error.h"
#include "pkg/qredis/redis_metrics.h"

namespace tav::qredis {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One call waiting for its replies. The reader fills `replies`; whoever finishes the call first (the
// reader, a failure of the connection, the caller's timer) sets the result and wakes the caller.
struct Connection::Request {
  explicit Request(size_t n) : expected(n) { replies.reserve(n); }

  size_t expected;
  std::vector<Reply> replies;  // reader only

  std::mutex mu;
  bool done = false;
  errors::Result<std::vector<Reply>> result;
  asio::any_completion_handler<void()> handler;
  asio::any_io_executor resume_ex;  // the waiting coroutine's

  void Complete(errors::Result<std::vector<Reply>> r) {
    asio::any_completion_handler<void()> h;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      result = std::move(r);
      // swap, not move assignment: Boost 1.81's move assignment of any_completion_handler wraps the
      // source again instead of taking it over, and recurses.
      h.swap(handler);
    }
    if (h) Resume(resume_ex, std::move(h));
  }

  // Resumes the waiting coroutine on its own executor, never inside the completer's stack.
  static void Resume(const asio::any_io_executor& ex, asio::any_completion_handler<void()> h) {
    asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
  }

  asio::awaitable<void> Wait() {
    resume_ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto h) {
          std::unique_lock lock(mu);
          if (done) {
            lock.unlock();
            Resume(resume_ex, asio::any_completion_handler<void()>(std::move(h)));
            return;
          }
          asio::any_completion_handler<void()>(std::move(h)).swap(handler);
        },
        asio::use_awaitable);
  }
};

// Outlives its context's service: a connection released after the context still leaves the list.
struct Connection::OpenList {
  std::mutex mu;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> open;
};

// The open connections of one execution context. A call waiting on a connection is kept by the
// connection's queue, and the waiting coroutines keep the connection: when the context is destroyed
// with calls still waiting (a program or test tearing down without closing its clients), the two
// would keep each other alive. So the context's shutdown fails every connection still open first;
// the waiting coroutines are handed back to the context's queues and destroyed with them.
class Connection::Registry : public asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline asio::execution_context::id id;

  explicit Registry(asio::execution_context& ctx) : service(ctx) {}

  const std::shared_ptr<OpenList>& List() const { return list_; }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(list_->mu);
      for (auto& [_, weak] : list_->open) {
        if (auto conn = weak.lock()) open.push_back(std::move(conn));
      }
    }
    for (auto& conn : open) conn->Close();
  }

  std::shared_ptr<OpenList> list_ = std::make_shared<OpenList>();
};

namespace {

std::chrono::steady_clock::time_point Limit(std::chrono::nanoseconds timeout, Deadline deadline,
                                            bool* by_timeout) {
  auto limit = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  *by_timeout = true;
  if (deadline && *deadline < limit) {
    limit = *deadline;
    *by_timeout = false;
  }
  return limit;
}

bool ConnectedToItself(const tcp::socket& socket) {
  boost::system::error_code lec, rec;
  const tcp::endpoint local = socket.local_endpoint(lec);
  const tcp::endpoint remote = socket.remote_endpoint(rec);
  return !lec && !rec && local == remote;
}

errors::Error IoError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return ConnError("EOF");
  return ConnError(ec.message());
}

}  // namespace

asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Connection::Open(Executor ex, ConnOptions opts,
                                                                              Deadline deadline) {
  co_return co_await runtime::OnStrand(Dial(std::move(ex), std::move(opts), deadline));
}

asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Connection::OpenPaced(
    Executor ex, ConnOptions opts, Deadline deadline, net::DialBackoff& backoff) {
  auto turn = backoff.Begin();
  if (!turn) {
    CountDialDeferred();
    co_return errors::Fail(backoff.LastError());
  }
  auto opened = co_await Open(std::move(ex), std::move(opts), deadline);
  CountDial(opened.has_value());
  if (opened) {
    backoff.Succeeded(*turn);
  } else if (IsCallerDeadline(opened.error())) {
    backoff.Abandoned(*turn);
  } else {
    backoff.Failed(*turn, opened.error());
  }
  co_return opened;
}

asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Connection::Dial(Executor ex, ConnOptions opts,
                                                                              Deadline deadline) {
  auto colon = opts.address.rfind(':');
  if (colon == std::string::npos) {
    co_return errors::Fail(fmt::format("redis: address {} lacks a port", strings::Quote(opts.address)));
  }
  std::string host = opts.address.substr(0, colon);
  std::string port = opts.address.substr(colon + 1);
  auto strand = asio::make_strand(ex);

  bool by_timeout = true;
  asio::steady_timer timer(strand, Limit(opts.timeout, deadline, &by_timeout));
  auto expired = [&]() { return by_timeout ? TimeoutError() : DeadlineError(); };
  auto dial_error = [&](errors::Error cause) {
    return errors::Errorf("dial tcp {}: {}", opts.address, cause);
  };

  tcp::resolver resolver(strand);
  auto resolved = co_await (resolver.async_resolve(host, port, kTuple) || timer.async_wait(kTuple));
  if (resolved.index() == 1) co_return errors::Fail(dial_error(expired()));
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return errors::Fail(dial_error(ConnError(rec.message())));

  tcp::socket socket(strand);
  auto connected = co_await (asio::async_connect(socket, endpoints, kTuple) || timer.async_wait(kTuple));
  if (connected.index() == 1) co_return errors::Fail(dial_error(expired()));
  if (auto cec = std::get<0>(std::get<0>(connected)))
    co_return errors::Fail(dial_error(ConnError(cec.message())));
  // With nothing listening on a port of the kernel's ephemeral range, the kernel may pick that very
  // port for this side: the SYN meets its own socket and TCP's simultaneous open connects the socket
  // to itself. It would read its own commands back as replies, and hold the server's port so that the
  // server cannot start again. It is a refused dial.
  if (ConnectedToItself(socket)) {
    // Aborted (reset), not closed: a closed one would wait out TIME_WAIT on the port.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    co_return errors::Fail(dial_error(ConnError("connected to itself: nothing listens on the port")));
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  auto conn = std::make_shared<Connection>(strand, std::move(socket), opts);
  conn->Start();

  std::vector<Command> hello;
  if (!opts.username.empty()) {
    hello.push_back(KeylessCommand({"AUTH", opts.username, opts.password}));
  } else if (!opts.password.empty()) {
    hello.push_back(KeylessCommand({"AUTH", opts.password}));
  }
  if (opts.db != 0) hello.push_back(KeylessCommand({"SELECT", std::to_string(opts.db)}));
  if (!hello.empty()) {
    auto replies = co_await conn->Exec(hello, deadline);
    if (!replies) {
      conn->Close();
      co_return errors::Fail(replies.error());
    }
    for (const Reply& r : *replies) {
      if (r.IsError()) {
        conn->Close();
        co_return errors::Fail(r.AsError());
      }
    }
  }
  co_return conn;
}

Connection::Connection(asio::strand<Executor> strand, tcp::socket socket, ConnOptions opts)
    : strand_(std::move(strand)), socket_(std::move(socket)), opts_(std::move(opts)) {
  CountConnection(1);
}

Connection::~Connection() {
  if (open_list_) {
    std::lock_guard lock(open_list_->mu);
    open_list_->open.erase(this);
  }
  CountConnection(-1);
}

void Connection::Start() {
  auto list = asio::use_service<Registry>(asio::query(strand_, asio::execution::context)).List();
  {
    std::lock_guard lock(list->mu);
    list->open.emplace(this, weak_from_this());
  }
  open_list_ = std::move(list);
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->ReadLoop(); }, asio::detached);
}

bool Connection::Broken() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(broken_);
}

void Connection::Close() { Fail(ConnError("redis: connection closed")); }

void Connection::Fail(errors::Error err) {
  std::deque<std::shared_ptr<Request>> waiting;
  {
    std::lock_guard lock(mu_);
    if (broken_) return;
    broken_ = err;
    waiting.swap(waiting_);
    outbuf_.clear();
  }
  for (auto& req : waiting) req->Complete(errors::Fail(err));
  // The reader is parked on the socket and ends once it is closed; that releases the connection.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  });
}

asio::awaitable<errors::Result<std::vector<Reply>>> Connection::Exec(const std::vector<Command>& cmds,
                                                                     Deadline deadline) {
  if (cmds.empty()) co_return std::vector<Reply>();
  if (deadline && *deadline <= std::chrono::steady_clock::now()) co_return errors::Fail(DeadlineError());

  std::string bytes;
  for (const Command& c : cmds) bytes += EncodeCommand(c.args);
  auto req = std::make_shared<Request>(cmds.size());
  bool start_flush = false;
  {
    std::lock_guard lock(mu_);
    if (broken_) co_return errors::Fail(broken_);
    outbuf_ += bytes;
    waiting_.push_back(req);
    start_flush = !flushing_;
    flushing_ = true;
  }
  // Outside the lock: the writer may start right here on this thread and take the lock itself.
  if (start_flush) {
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->FlushLoop(); }, asio::detached);
  }

  // A server that leaves a reply pending for longer than `Timeout` is taken for gone, as a read
  // time-out on the socket would; a caller's earlier deadline gives up on this call alone, and its
  // replies, when they come, are read and dropped.
  bool by_timeout = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, Limit(opts_.timeout, deadline, &by_timeout));
  timer.async_wait([req, weak = weak_from_this(), by_timeout](const boost::system::error_code& ec) {
    if (ec) return;
    if (!by_timeout) {
      req->Complete(errors::Fail(DeadlineError()));
      return;
    }
    if (auto self = weak.lock()) self->Fail(TimeoutError());
    req->Complete(errors::Fail(TimeoutError()));
  });
  co_await req->Wait();
  timer.cancel();
  co_return std::move(req->result);
}

asio::awaitable<void> Connection::FlushLoop() {
  asio::steady_timer timer(strand_);
  for (;;) {
    std::string out;
    {
      std::lock_guard lock(mu_);
      if (broken_ || outbuf_.empty()) {
        flushing_ = false;
        co_return;
      }
      out.swap(outbuf_);
    }
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.timeout));
    auto written =
        co_await (asio::async_write(socket_, asio::buffer(out), kTuple) || timer.async_wait(kTuple));
    if (written.index() == 1) {
      Fail(TimeoutError());
      co_return;
    }
    if (auto ec = std::get<0>(std::get<0>(written))) {
      Fail(IoError(ec));
      co_return;
    }
  }
}

asio::awaitable<void> Connection::ReadLoop() {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kTuple);
    if (ec) {
      Fail(IoError(ec));
      co_return;
    }
    if (auto err = parser_.Feed(std::string_view(buf.data(), n))) {
      Fail(ConnError(err.Text()));
      co_return;
    }
    for (;;) {
      auto next = parser_.Next();
      if (!next) {
        Fail(ConnError(next.error().Text()));
        co_return;
      }
      if (!*next) break;
      Deliver(std::move(**next));
    }
    if (Broken()) co_return;
  }
}

void Connection::Deliver(Reply reply) {
  std::shared_ptr<Request> finished;
  bool unexpected = false;
  {
    std::lock_guard lock(mu_);
    if (broken_) return;
    if (waiting_.empty()) {
      unexpected = true;
    } else {
      auto& front = waiting_.front();
      front->replies.push_back(std::move(reply));
      if (front->replies.size() == front->expected) {
        finished = std::move(front);
        waiting_.pop_front();
      }
    }
  }
  // A reply nobody asked for means the stream is out of step with the calls: nothing read from it
  // can be trusted any more.
  if (unexpected) Fail(ConnError("redis: reply without a pending command"));
  if (finished) finished->Complete(std::move(finished->replies));
}

}  // namespace tav::qredis
