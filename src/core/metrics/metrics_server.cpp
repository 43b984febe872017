#include "core/metrics/metrics_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "core/logger/logger.h"
#include "core/metrics/registry.h"

namespace tav::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Reply(http::status status, std::string body, std::string_view type) {
  Response res{status, 11};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

}  // namespace

struct MetricsServer::Listener {
  explicit Listener(std::string p) : path(std::move(p)) {}
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string path;
  std::set<std::shared_ptr<tcp::socket>> conns;  // touched on the io_context's thread only

  void Close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& s : conns) s->close(ignored);
    conns.clear();
  }

  Response Handle(const Request& req) const {
    std::string_view target = req.target();
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target != path) {
      if (target == "/") {
        return Reply(http::status::ok, "<html><body><a href=\"" + path + "\">metrics</a></body></html>\n",
                     "text/html; charset=utf-8");
      }
      return Reply(http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      Response res = Reply(http::status::method_not_allowed, "405 method not allowed\n", "text/plain; charset=utf-8");
      res.set(http::field::allow, "GET, HEAD");
      return res;
    }
    return Reply(http::status::ok, Registry::Default().Expose(), kTextFormat);
  }

  asio::awaitable<void> Session(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024);
      auto [rec, rn] = co_await http::async_read(*sock, buffer, parser, kAsTuple);
      if (rec) break;
      Request req = parser.release();
      Response res = Handle(req);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();
      auto [wec, wn] = co_await http::async_write(*sock, res, kAsTuple);
      if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
    conns.erase(sock);
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      auto [ec] = co_await acceptor.async_accept(*sock, kAsTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: the listener stays up and tries again shortly.
        logger::Errorf("metrics listener accept failed: {}", ec.message());
        asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      conns.insert(sock);
      asio::co_spawn(ioc, Session(sock), asio::detached);
    }
  }
};

MetricsServer::MetricsServer(std::string addr, std::string path) : addr_(std::move(addr)), path_(std::move(path)) {}

MetricsServer::~MetricsServer() { Stop(); }

errors::Error MetricsServer::Start() {
  auto settle = [this](uint16_t port) {
    std::lock_guard lock(mu_);
    settled_ = true;
    port_ = port;
    cv_.notify_all();
  };
  auto fail = [&](const std::string& text) {
    settle(0);
    return errors::Errorf("metrics listener on {}: {}", addr_, text);
  };
  const size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr_.substr(0, colon);
  const std::string port = addr_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";

  auto listener = std::make_shared<Listener>(path_);
  boost::system::error_code ec;
  tcp::resolver resolver(listener->ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
  const tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor& acceptor = listener->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      settled_ = true;
      cv_.notify_all();
      return {};
    }
    listener_ = listener;
    settled_ = true;
    port_ = acceptor.local_endpoint(ec).port();
    cv_.notify_all();
  }
  asio::co_spawn(listener->ioc, listener->AcceptLoop(), [listener](std::exception_ptr ex) {
    if (ex) logger::Errorf("metrics listener stopped serving");
    listener->Close();
  });
  listener->ioc.run();
  std::lock_guard lock(mu_);
  listener_.reset();
  return {};
}

void MetricsServer::Stop() {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    settled_ = true;
    port_ = 0;
    cv_.notify_all();
    listener = listener_;
  }
  if (!listener) return;
  std::weak_ptr<Listener> weak = listener;
  asio::post(listener->ioc, [weak] {
    if (auto l = weak.lock()) l->Close();
  });
}

uint16_t MetricsServer::WaitListening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return settled_; });
  return port_;
}

}  // namespace tav::metrics
