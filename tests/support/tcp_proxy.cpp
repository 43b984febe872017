#include "support/tcp_proxy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace tav::support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct TcpProxy::Link : std::enable_shared_from_this<TcpProxy::Link> {
  Link(TcpProxy& p, tcp::socket c)
      : proxy(p), client(std::move(c)), server(client.get_executor()), generation(p.generation_.load()) {}

  bool Dropped() const { return proxy.generation_.load() != generation; }

  void Close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }

  // Passes what from reads on to to; holds it while the proxy is frozen.
  asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
    auto self = shared_from_this();
    std::array<char, 16384> buf;
    asio::steady_timer pause(from.get_executor());
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (rec || Dropped()) break;
      while (proxy.frozen_ && !Dropped()) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(kTuple);
      }
      if (Dropped()) break;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    Close();
  }

  asio::awaitable<void> Start(tcp::resolver::results_type upstream) {
    auto self = shared_from_this();
    auto [cec, ep] = co_await asio::async_connect(server, upstream, kTuple);
    if (cec) {
      Close();
      co_return;
    }
    asio::co_spawn(client.get_executor(), Pump(client, server), asio::detached);
    asio::co_spawn(client.get_executor(), Pump(server, client), asio::detached);
  }

  TcpProxy& proxy;
  tcp::socket client;
  tcp::socket server;
  const uint64_t generation;
};

void TcpProxy::Down() {
  down_ = true;
  ++generation_;
  // Links blocked in a read notice at their next byte; close them now from the relay's thread.
  asio::post(io_, [this] {
    for (auto& weak : links_) {
      if (auto link = weak.lock()) link->Close();
    }
    links_.clear();
  });
}

TcpProxy::TcpProxy(std::string upstream) : acceptor_(io_) {
  const auto colon = upstream.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("upstream needs host:port");
  host_ = upstream.substr(0, colon);
  port_text_ = upstream.substr(colon + 1);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

TcpProxy::~TcpProxy() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void TcpProxy::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return;
    ++accepted_;
    if (down_) {
      boost::system::error_code ignored;
      socket.close(ignored);
      Accept();
      return;
    }
    auto link = std::make_shared<Link>(*this, std::move(socket));
    links_.push_back(link);
    tcp::resolver resolver(io_);
    boost::system::error_code rec;
    auto upstream = resolver.resolve(host_, port_text_, rec);
    if (!rec) asio::co_spawn(io_, link->Start(upstream), asio::detached);
    Accept();
  });
}

}  // namespace tav::support
