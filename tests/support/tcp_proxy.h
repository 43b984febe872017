#pragma once
// A TCP relay on a free loopback port in front of a server, for tests of a server that hangs: while
// frozen, the relay keeps every connection open and takes what the client sends, but passes nothing
// on in either direction, as a stopped server would (its kernel still accepts connections and
// buffers requests; no answer ever comes). Thawed, what was held goes on. New connections are
// accepted while frozen and relayed once thawed. Down, it drops connections as a dead server would.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tav::support {

class TcpProxy {
 public:
  // upstream: "host:port" of the server.
  explicit TcpProxy(std::string upstream);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }
  // A server that is down: connections open now are closed and new ones closed at once, until Up.
  void Down();
  void Up() { down_ = false; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  struct Link;
  void Accept();

  std::string host_, port_text_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> down_{false};
  std::atomic<uint64_t> generation_{0};  // links of an older generation were dropped by Down
  std::atomic<int> accepted_{0};
  std::vector<std::weak_ptr<Link>> links_;  // relay thread only
  std::thread thread_;
};

}  // namespace tav::support
