#pragma once
// A loopback server that answers each connection with fixed bytes, for exchanges an HTTP framework
// will not produce: a body cut short, or no answer at all.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>

namespace tav::support {

class RawHttpServer {
 public:
  // reply: the bytes written once the request's headers have arrived; the connection is then
  // closed, or, with keep_open, left open without another byte until the server is destroyed.
  // hold: write nothing and keep the connection open until the server is destroyed.
  explicit RawHttpServer(std::string reply, bool hold = false, bool keep_open = false);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }

 private:
  void Serve();

  std::string reply_;
  bool hold_;
  bool keep_open_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace tav::support
