/*
 * Relays bytes between accepted clients and one upstream server, with a single background thread
 * running all the socket work. Accept takes a connection, opens its partner to the upstream and
 * starts two Pump loops, one for each direction. The public methods run on the test's thread: they
 * change down_ or cut_on_, and hand the closing of sockets to the background thread by posting it.
 * SetDown(true) and the destructor wait for that posted work, so they must not be called from the
 * proxy's own thread.
 */
#include "support/tcp_proxy.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>

namespace tav::support {

namespace asio = boost::asio;
using asio::ip::tcp;

// Kept alive by the shared pointers in the pending handlers, so the buffers outlast the reads and
// writes that use them.
struct TcpProxy::Link {
  explicit Link(asio::io_context& io) : client(io), server(io) {}
  tcp::socket client;
  tcp::socket server;
  std::array<char, 16384> from_client{};
  std::array<char, 16384> from_server{};
  void Close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

TcpProxy::TcpProxy(std::string upstream_host, int upstream_port)
    : host_(std::move(upstream_host)),
      upstream_port_(upstream_port),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when there is no work pending.
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

TcpProxy::~TcpProxy() {
  std::promise<void> closed;
  asio::post(io_, [this, &closed] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    CloseAll();
    closed.set_value();
  });
  closed.get_future().wait();
  io_.stop();
  thread_.join();
}

void TcpProxy::SetDown(bool down) {
  // The flag goes first. An accept handler that still saw it unset finishes before the posted
  // CloseAll runs, so its link is already in links_ and gets closed too.
  down_ = down;
  if (!down) return;
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    CloseAll();
    done.set_value();
  });
  done.get_future().wait();
}

void TcpProxy::CutOn(std::string text) {
  std::lock_guard lock(mu_);
  cut_on_ = std::move(text);
}

void TcpProxy::CloseAll() {
  std::set<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  for (const auto& l : links) l->Close();
}

void TcpProxy::Accept() {
  auto link = std::make_shared<Link>(io_);
  acceptor_.async_accept(link->client, [this, link](boost::system::error_code ec) {
    // Closing the acceptor in the destructor ends up here and stops the chain of accepts.
    if (ec) return;
    Accept();
    if (down_) {
      link->Close();
      return;
    }
    boost::system::error_code cec;
    // This connect blocks the only thread, so the other links stand still until it returns.
    link->server.connect(
        tcp::endpoint(asio::ip::make_address(host_), static_cast<unsigned short>(upstream_port_)), cec);
    if (cec) {
      link->Close();
      return;
    }
    {
      std::lock_guard lock(mu_);
      links_.insert(link);
    }
    Pump(link, true);
    Pump(link, false);
  });
}

void TcpProxy::Pump(std::shared_ptr<Link> link, bool from_client) {
  tcp::socket& in = from_client ? link->client : link->server;
  auto& buf = from_client ? link->from_client : link->from_server;
  in.async_read_some(asio::buffer(buf), [this, link, from_client](boost::system::error_code ec, size_t n) {
    if (ec) {
      // An end or error on one side closes both, which makes the other direction's pending
      // operation fail and finish as well.
      link->Close();
      return;
    }
    auto& data = from_client ? link->from_client : link->from_server;
    if (from_client) {
      std::string cut;
      {
        std::lock_guard lock(mu_);
        cut = cut_on_;
      }
      if (!cut.empty() && std::string_view(data.data(), n).find(cut) != std::string_view::npos) {
        link->Close();
        return;
      }
    }
    tcp::socket& out = from_client ? link->server : link->client;
    asio::async_write(out, asio::buffer(data.data(), n),
                      [this, link, from_client](boost::system::error_code wec, size_t) {
                        if (wec) {
                          link->Close();
                          return;
                        }
                        // The next read starts only after the whole write is done, as both use the
                        // same buffer; this also keeps the bytes in order.
                        Pump(link, from_client);
                      });
  });
}

}  // namespace tav::support
