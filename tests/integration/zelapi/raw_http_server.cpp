/*
 * Accepts loopback connections on a background thread, reads each up to the blank line ending the
 * request headers, then stays silent or writes the fixed reply. The constructor listens before it
 * starts the thread, so clients can connect once it returns. Handlers run on that one thread, so
 * the held sockets need no lock.
 */
#include "raw_http_server.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace tav::support {

namespace asio = boost::asio;
using asio::ip::tcp;

RawHttpServer::RawHttpServer(std::string reply, bool hold, bool keep_open)
    : reply_(std::move(reply)),
      hold_(hold),
      keep_open_(keep_open),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Port 0 let the system pick a free port; this reads back which.
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
  io_.stop();
  boost::system::error_code ec;
  acceptor_.close(ec);
  thread_.join();
}

void RawHttpServer::Serve() {
  std::vector<std::shared_ptr<tcp::socket>> held;
  std::function<void()> accept = [&] {
    auto sock = std::make_shared<tcp::socket>(io_);
    acceptor_.async_accept(*sock, [&, sock](boost::system::error_code ec) {
      if (ec) return;
      ++connections_;
      auto buf = std::make_shared<asio::streambuf>();
      asio::async_read_until(*sock, *buf, "\r\n\r\n", [&, sock, buf](boost::system::error_code ec, size_t) {
        if (ec) return;
        if (hold_) {
          // The stored reference keeps the socket open after the handlers finish.
          held.push_back(sock);
          return;
        }
        asio::async_write(*sock, asio::buffer(reply_), [&, sock](boost::system::error_code, size_t) {
          if (keep_open_) {
            held.push_back(sock);
            return;
          }
          boost::system::error_code ignored;
          sock->shutdown(tcp::socket::shutdown_both, ignored);
          sock->close(ignored);
        });
      });
      // Accepts the next connection without waiting for this exchange.
      accept();
    });
  };
  accept();
  io_.run();
}

}  // namespace tav::support
