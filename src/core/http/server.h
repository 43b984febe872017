#pragma once
// The HTTP server: one io_context run by a few threads, every connection and every request a
// coroutine, HTTP/1.1 with keep-alive, over TLS when a certificate is given. Limits: request
// time-out, concurrent requests, open connections, body size, header size, the size of a
// gzip-encoded body once decompressed, the time a client may take to send a request (see
// request_reader.h), and load shedding; every request is counted in the metrics (RequestWatch).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/errors/error.h"
#include "core/http/body_stream.h"
#include "core/http/request_context.h"
#include "core/http/request_watch.h"
#include "core/http/response.h"
#include "core/http/router.h"
#include "core/http/transport.h"

namespace tav::http {

// Plain settings, filled by the caller from the configuration.
struct ServerSettings {
  std::string Host = "0.0.0.0";
  uint16_t Port = 0;  // 0: an ephemeral port, see Server::Port
  // Milliseconds a request may take; it sets the request's deadline, and a handler still running
  // then is answered 503 with the body "Request Timeout". The handler's operation is cancelled: its
  // next wait on a shared resource fails, and its reply is dropped. 0: no time-out.
  int64_t Timeout = 3000;
  // Requests in flight at once; one more is answered 503 at once. A request is in flight from the
  // moment its headers are read until its reply is written AND its handler has ended: a handler
  // that was answered 503 at its deadline still holds its place while it winds down, so work never
  // piles up beyond this bound. 0: no limit.
  int64_t MaxConns = 10000;
  // Bytes of request body; a larger one is answered 413 and the connection closed. Routes that take
  // their body as a stream have limits of their own (StreamLimits).
  int64_t MaxBytes = 1 << 20;
  // Bytes of request line and headers; more is answered 431 and the connection closed.
  int64_t MaxHeaderBytes = 64 << 10;
  // Content-Encoding: gzip bodies are decompressed before routing (broken data: 400) up to this
  // many bytes (more: 413).
  bool Gunzip = true;
  int64_t MaxDecompressedBytes = 16 << 20;
  // Threads running the io_context; 0: one per core.
  int Threads = 0;
  // Milliseconds that Stop lets in-flight requests finish before connections are closed.
  int64_t ShutdownGrace = 5500;
  // Seconds a keep-alive connection may stay idle between requests.
  int64_t IdleTimeout = 75;
  // Milliseconds from a request's first byte to the end of its headers, from the end of its headers
  // to the end of its body, and of any one silence of the client within a request. A request that
  // passes one is not answered: its connection is closed.
  int64_t ReadHeaderTimeout = 10000;
  int64_t ReadBodyTimeout = 60000;
  int64_t ReadIdleTimeout = 10000;
  // Connections open at once; one more is answered 503 and closed at once. 0: the process's limit of
  // open files less 256 kept for everything else (Redis, the database, backends, files); -1: no limit.
  int64_t MaxOpenConns = 0;
  // TLS on the listener when both are given (PEM files; TLS 1.2 at least), plain HTTP when both are
  // empty. Listen fails when they cannot be used.
  std::string CertFile;
  std::string KeyFile;
  // The cipher suites offered with TLS 1.2 (an OpenSSL cipher list).
  std::string TlsCiphers = kDefaultTlsCiphers;
  // Load shedding (see Shedder) above this CPU use, in thousandths; 0: none.
  int64_t CpuThreshold = 0;
  // Log every request at info level (status, method, path, peer, user agent, duration).
  bool Verbose = false;
};

class Server {
 public:
  // Runs its own io_context on settings.Threads threads in Start.
  explicit Server(ServerSettings settings);
  // Serves on an io_context that the process runs itself (Start then only waits until drained).
  Server(ServerSettings settings, boost::asio::io_context& external);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes are registered before Start and never change afterwards.
  Router& Routes() { return router_; }

  // Binds the listening socket (Start does it when not done yet). An error names the address.
  errors::Error Listen();
  // The bound port (after Listen).
  uint16_t Port() const { return port_; }
  // Reads the certificate and key files of the settings again and serves new connections with them;
  // connections already open keep theirs. An error (the files as they are now cannot serve) keeps
  // the ones in use. Nothing to do for a plain HTTP server. Safe from any thread.
  errors::Error ReloadTls();
  bool Tls() const { return !settings_.CertFile.empty() || !settings_.KeyFile.empty(); }

  // Serves until Stop has drained the server; returns then. Runs the io_context on
  // settings.Threads threads, the calling one included.
  void Start();
  // Stops accepting, closes idle connections, lets in-flight requests finish for up to
  // ShutdownGrace, then closes the rest and makes Start return. Safe from any thread; returns at
  // once; calling it again does nothing.
  void Stop();

  // For the process's own coroutines that share the serving threads.
  boost::asio::io_context& IoContext() { return io_; }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }

  // Requests in flight now (see MaxConns).
  int64_t InFlight() const { return in_flight_.load(); }
  // Connections open now (see MaxOpenConns).
  int64_t OpenConns() {
    std::lock_guard lock(conns_mu_);
    return static_cast<int64_t>(conns_.size());
  }

 private:
  struct Conn;
  using RawParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  // Holds a place among the requests in flight until every holder has let go.
  struct InFlightSlot;
  // A request's route, found once its header is read.
  struct Routed;
  Routed RouteOf(const RawRequest& header) const;
  boost::asio::awaitable<Response> Serve(std::shared_ptr<RequestContext> ctx,
                                         std::shared_ptr<InFlightSlot> slot, Routed routed);
  // A request whose route takes its body as a stream; whether the connection can serve another.
  boost::asio::awaitable<bool> ServeStreamed(std::shared_ptr<Conn> conn, RawParser& parser, Routed routed,
                                             std::string peer, boost::asio::any_io_executor executor);
  // Runs the route's handler under the watch of the request's deadline.
  boost::asio::awaitable<Response> RunRoute(std::shared_ptr<RequestContext> ctx, Handler handler,
                                            std::shared_ptr<InFlightSlot> slot);
  // The time-out's deadline for a request starting now.
  std::chrono::steady_clock::time_point NewDeadline() const;
  boost::asio::awaitable<void> Drain();
  void Forget(const std::shared_ptr<Conn>& conn);
  // Answers a connection over MaxOpenConns 503 and closes it.
  void RefuseConnection(boost::asio::ip::tcp::socket socket);

  const ServerSettings settings_;
  std::unique_ptr<boost::asio::io_context> own_io_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // With an external io_context: Start waits here until the drain is over.
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  Router router_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> in_flight_{0};
  std::mutex conns_mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  int64_t max_open_conns_ = 0;                 // MaxOpenConns resolved; 0: no limit
  std::atomic<int64_t> refused_logged_at_{0};  // steady seconds of the last "too many connections" line
  // Set by Listen when the settings ask for TLS, replaced by ReloadTls; each connection keeps the one
  // it was accepted with.
  std::atomic<std::shared_ptr<boost::asio::ssl::context>> tls_;
  RequestWatcher watcher_;
};

// Decompresses a gzip body; an error when the data is not gzip or is cut short, and when the
// result would exceed limit bytes (Find<BodyTooLarge> tells the two apart).
errors::Result<std::string> Gunzip(std::string_view data, size_t limit);

}  // namespace tav::http
