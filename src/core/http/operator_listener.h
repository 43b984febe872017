#pragma once
// A listener for operators (metrics scrapes, profiles): a small HTTP/1.1 server of its own, plain
// Beast on its own io_context and thread, apart from the terminal listener, its limits and its
// framework. Requests to it never wait behind terminal requests, and terminal requests never reach
// it. What it answers is the service's: the listener reads requests, hands each to the service and
// writes the reply (keep-alive as the client asks; no body for HEAD).
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors/error.h"

namespace tav::http {

class OperatorListener {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // What the listener serves. Every call is made on the listener's one thread.
  class Service {
   public:
    virtual ~Service() = default;
    // Answers one request; may wait (on the listener's executor) without holding up other requests.
    virtual boost::asio::awaitable<Response> Handle(const Request& req) = 0;
    // The listener is closing: end waits that Handle has started.
    virtual void Close() {}
    // Serving has ended for good (after the last Handle).
    virtual void Ended() {}
  };

  // name: for log lines ("<name> accept error: ..."). addr: "host:port"; the host may be a name
  // ("localhost") or empty for every interface. body_limit: the largest request body read.
  OperatorListener(std::string name, std::string addr, std::size_t body_limit, std::shared_ptr<Service> service);
  ~OperatorListener();
  OperatorListener(const OperatorListener&) = delete;
  OperatorListener& operator=(const OperatorListener&) = delete;

  // Listens on addr and serves until Stop. Returns an absent error after Stop, and an error
  // ("listen tcp <addr>: ...") for a listener that cannot be opened, or for an accept failure that
  // serving cannot go on after (running out of descriptors or memory is waited out).
  errors::Error Start();
  // Closes the listener at once and drops open connections. Safe before, during and after Start, and
  // more than once.
  void Stop();
  // Blocks until Start listens (the bound port, useful with port 0) or has failed or been stopped (0).
  uint16_t WaitListening();

 private:
  struct Loop;

  std::string name_;
  std::string addr_;
  std::size_t body_limit_;
  std::shared_ptr<Service> service_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Loop> loop_;  // while Start serves
  bool stopped_ = false;
  bool settled_ = false;  // Start has listened, failed, or been stopped
  uint16_t port_ = 0;
};

}  // namespace tav::http
