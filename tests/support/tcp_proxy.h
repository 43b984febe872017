#pragma once
// A loopback TCP relay between the gateway and a server of the test stack, through which a test can
// take the server away from that one gateway (other tests sharing the server are not touched), or cut
// the connections that send a given text (one kind of SQL statement, say).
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

  // Down: every open connection is closed and new ones are closed as soon as they arrive.
  void SetDown(bool down);
  // A connection whose client sends bytes holding text is closed before they are passed on; empty
  // text cuts nothing.
  void CutOn(std::string text);

 private:
  struct Link;
  void Accept();
  void Pump(std::shared_ptr<Link> link, bool from_client);
  void CloseAll();

  std::string host_;
  int upstream_port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> down_{false};
  std::mutex mu_;
  std::string cut_on_;
  std::set<std::shared_ptr<Link>> links_;
  std::thread thread_;
};

}  // namespace tav::support
