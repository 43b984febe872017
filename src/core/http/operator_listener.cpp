/*
 * Runs a small HTTP server on the thread that calls Start. Start resolves and binds the address,
 * publishes a Loop under mu_, and runs its io_context, on which AcceptLoop spawns one Session per
 * connection. Stop may come from another thread: it sets flags under mu_ and posts the closing to
 * the io_context, because the acceptor and the connections belong to that thread. Start returns
 * once the accept loop and the sessions have finished.
 */
#include "core/http/operator_listener.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <set>

#include "core/logger/logger.h"

namespace tav::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Completion errors come back as values in a tuple, so a dropped connection does not throw.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// An address error in the form Go's net package gives it: lower-case first letter.
std::string SysText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

// What one run of Start works with. Start holds it in a shared_ptr while the io_context runs, so
// coroutines may use its members through this.
struct OperatorListener::Loop {
  Loop(std::string n, std::size_t limit, std::shared_ptr<Service> s)
      : name(std::move(n)), body_limit(limit), service(std::move(s)) {}

  std::string name;
  std::size_t body_limit;
  std::shared_ptr<Service> service;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::set<std::shared_ptr<tcp::socket>> conns;  // touched on the io_context's thread only

  // May run more than once, from Stop's post and again when the accept loop ends, so
  // Service::Close has to stand repeated calls.
  void Close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Closing makes the pending reads and writes fail. The sessions resume only after this
    // function returns, so their erase cannot disturb this loop.
    for (const auto& sock : conns) sock->close(ignored);
    conns.clear();
    service->Close();
  }

  asio::awaitable<void> Session(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves one message, while buffer is kept across requests because it may already
      // hold the start of the next one.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(body_limit);
      auto [rec, rn] = co_await bhttp::async_read(*sock, buffer, parser, kAsTuple);
      if (rec) break;
      Request req = parser.release();
      Response res = co_await service->Handle(req);
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to come before the body is cleared for HEAD.
      res.prepare_payload();
      // HEAD: the length of the body a GET gives, without the body.
      if (req.method() == bhttp::verb::head) res.body().clear();
      auto [wec, wn] = co_await bhttp::async_write(*sock, res, kAsTuple);
      if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
    conns.erase(sock);
  }

  // Accepts until the acceptor is closed. Running out of descriptors or memory is waited out, as
  // any server would; any other accept failure ends serving with that error.
  asio::awaitable<errors::Error> AcceptLoop(std::string addr) {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      auto [ec] = co_await acceptor.async_accept(*sock, kAsTuple);
      // The is_open check also covers an accept that had completed just before Close ran; its
      // socket is dropped and serving ends without an error.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return errors::Error();
      if (ec) {
        int e = ec.value();
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR) {
          logger::Errorf("{} accept error: {}; retrying in {}ms", name, ec.message(), backoff.count());
          asio::steady_timer wait(ioc, backoff);
          co_await wait.async_wait(kAsTuple);
          // The waits run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms; a successful accept
          // starts again at 5.
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        co_return errors::Error::New(fmt::format("accept tcp {}: {}", addr, SysText(ec)));
      }
      backoff = std::chrono::milliseconds(5);
      conns.insert(sock);
      // An exception out of one session, such as one thrown by Handle, is logged and leaves the
      // other connections alone.
      asio::co_spawn(ioc, Session(sock), [this](std::exception_ptr ex) {
        if (!ex) return;
        try {
          std::rethrow_exception(ex);
        } catch (const std::exception& e) {
          logger::Errorf("{} connection failed: {}", name, e.what());
        }
      });
    }
  }
};

OperatorListener::OperatorListener(std::string name, std::string addr, std::size_t body_limit,
                                   std::shared_ptr<Service> service)
    : name_(std::move(name)), addr_(std::move(addr)), body_limit_(body_limit), service_(std::move(service)) {}

// Stop does not wait for Start, which still uses mu_ and service_ after serving ends, so Start
// must have returned before destruction.
OperatorListener::~OperatorListener() { Stop(); }

errors::Error OperatorListener::Start() {
  // Every failure before serving settles the state, or WaitListening would block forever.
  auto fail = [this](std::string text) {
    std::lock_guard lock(mu_);
    settled_ = true;
    port_ = 0;
    cv_.notify_all();
    return errors::Error::New(fmt::format("listen tcp {}: {}", addr_, text));
  };
  {
    std::lock_guard lock(mu_);
    // stopped_ is never reset, so a listener stopped before Start does not open at all.
    if (stopped_) {
      settled_ = true;
      cv_.notify_all();
      return {};
    }
  }

  // The last colon separates the port, so "[::1]:9090" gives "[::1]" and "9090"; the brackets are
  // then removed for the resolver.
  std::size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("address {}: missing port in address", addr_));
  std::string host = addr_.substr(0, colon);
  std::string port = addr_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";

  auto loop = std::make_shared<Loop>(name_, body_limit_, service_);
  boost::system::error_code ec;
  tcp::resolver resolver(loop->ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail(fmt::format("lookup {}: {}", addr_, ec ? SysText(ec) : "no address"));
  tcp::endpoint endpoint = results.begin()->endpoint();

  tcp::acceptor& acceptor = loop->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(fmt::format("socket: {}", SysText(ec)));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(fmt::format("bind: {}", SysText(ec)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen: {}", SysText(ec)));

  {
    std::lock_guard lock(mu_);
    // Stop may have come during resolving or binding, when loop_ was not set and it had nothing to
    // close.
    if (stopped_) {
      settled_ = true;
      cv_.notify_all();
      return {};
    }
    loop_ = loop;
    settled_ = true;
    // Asks the socket for the port, because addr may name port 0 and leave the choice to the
    // system.
    port_ = acceptor.local_endpoint(ec).port();
    cv_.notify_all();
  }

  errors::Error serve_err;
  // The handler may capture locals by reference because it runs inside the run() call below.
  asio::co_spawn(loop->ioc, loop->AcceptLoop(addr_),
                 [&serve_err, &loop, addr = addr_](std::exception_ptr ex, errors::Error err) {
                   if (ex) {
                     try {
                       std::rethrow_exception(ex);
                     } catch (const std::exception& e) {
                       err = errors::Error::New(fmt::format("serve {}: {}", addr, e.what()));
                     }
                   }
                   serve_err = err;
                   // Serving has ended for good: drop the connections still open.
                   loop->Close();
                 });
  // Returns when no work is left: the accept loop has ended and every session has finished,
  // including its Handle.
  loop->ioc.run();
  service_->Ended();
  {
    std::lock_guard lock(mu_);
    loop_.reset();
  }
  return serve_err;
}

void OperatorListener::Stop() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    settled_ = true;
    port_ = 0;
    cv_.notify_all();
    loop = loop_;
  }
  if (!loop) return;
  // The posted handler is stored inside the Loop's own io_context; a shared_ptr there would keep
  // the Loop alive through itself if the handler never ran.
  std::weak_ptr<Loop> weak = loop;
  asio::post(loop->ioc, [weak] {
    if (auto l = weak.lock()) l->Close();
  });
}

uint16_t OperatorListener::WaitListening() {
  std::unique_lock lock(mu_);
  // The predicate makes this return at once when Start or Stop has already settled the state.
  cv_.wait(lock, [this] { return settled_; });
  return port_;
}

}  // namespace tav::http
