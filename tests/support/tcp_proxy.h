#pragma once
// A loopback TCP relay between the gateway and a server of the test stack, through which a test can
// take the server away from that one gateway (other tests sharing the server are not touched), cut
// the connections that send a given text (one kind of SQL statement, say), or make the server hang:
// while frozen, the relay keeps every connection open and takes what either side sends, but passes
// nothing on, as a stopped server would (its kernel still accepts connections and buffers requests;
// no answer ever comes). Thawed, what was held goes on; connections accepted meanwhile are relayed.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tav::support {

class TcpProxy {
 public:
  TcpProxy(std::string upstream_host, int upstream_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Down: every open connection is closed and new ones are closed as soon as they arrive.
  void SetDown(bool down);
  // A connection whose client sends bytes holding text is closed before they are passed on; empty
  // text cuts nothing.
  void CutOn(std::string text);
  // A hung server, and the same server going on.
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  struct Link;
  void Accept();
  void Pump(std::shared_ptr<Link> link, bool from_client);
  // Writes n bytes read from one side to the other once the relay is not frozen.
  void Forward(std::shared_ptr<Link> link, bool from_client, size_t n);
  void CloseAll();

  std::string host_;
  int upstream_port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> down_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::string cut_on_;
  std::set<std::shared_ptr<Link>> links_;
  std::thread thread_;
};

}  // namespace tav::support
