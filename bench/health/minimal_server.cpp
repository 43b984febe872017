// The floor for the HTTP part of the gateway: a minimal Beast server on Asio coroutines that answers
// every request with a fixed health-like JSON body, with the same threading as the gateway.
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Serves HTTP on loopback with one coroutine per connection. main spawns Listen, which hands each
// accepted socket to its own Session, and all of them run on the threads that call io.run(). A
// Session strictly alternates reading and writing, so a connection's responses keep the order of
// its requests; it ends on a read or write error or when keep-alive is off.
asio::awaitable<void> Session(tcp::socket sock) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = R"({"startAt":"2026-12-15 10:00:00","runOn":"1m2.5s"})";
    // Follows the client's wish: after a request with "Connection: close" the answer is still
    // written, then the check below ends the session.
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> Listen(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acc.get_executor(), Session(std::move(sock)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: minimal_server PORT [THREADS]\n";
    return 2;
  }
  unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
  int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(io, Listen(acc), asio::detached);
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread runs the context too: with 4 threads, three are started
  // here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
}
