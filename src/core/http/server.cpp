/*
 * Takes each connection from accept to close, looping over its requests: read the header, find the
 * route, apply the body limit, run the handler, write the reply. Buffered bodies go through Serve
 * and streamed ones through ServeStreamed; both end in RunRoute, which races the handler against
 * the request's deadline. Each connection is accepted on a strand of its own, and connections
 * share the open set under conns_mu_ and a few atomics. Session and handler hold a request's
 * in-flight place jointly, so the later one frees it. Stop hands the shutdown to Drain, which lets
 * Start return.
 */
#include "core/http/server.h"

#include <zlib.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "core/http/request_reader.h"
#include "core/http/socket_body_stream.h"

namespace tav::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation yield its error code as the first element of a tuple instead of
// throwing, so the loops below test errors as plain values.
constexpr auto kAwait = asio::as_tuple(use_awaitable);

Response PlainReply(int status, std::string body) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", kTextContentType);
  r.body = std::move(body);
  return r;
}

// An IPv6 host is bracketed so that its colons stay apart from the port's: ::1 with port 8080
// gives [::1]:8080.
std::string PeerText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// False for 1xx, 204 and 304, which HTTP defines as having no body; ToBeast then adds no
// Content-Type of its own.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// MaxOpenConns as the server applies it (0: no limit).
int64_t OpenConnsLimit(int64_t setting) {
  // The setting and the result use zero differently: a negative setting becomes 0, no limit, while
  // a setting of 0 goes on to be derived from the descriptor limit.
  if (setting < 0) return 0;
  if (setting > 0) return setting;
  // Descriptors kept for the rest of the process: Redis, the database, backends, files, logs.
  constexpr int64_t kReserved = 256;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  // A soft limit of 1024 gives 768 connections. A limit of 200 would give -56, so the floor of 16
  // applies and the result can never turn into 0, which would mean no limit.
  return std::max<int64_t>(static_cast<int64_t>(lim.rlim_cur) - kReserved, 16);
}

// What a kept-alive connection's read buffer may keep between requests.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;

// The answer to a connection over the limit, written before any of its request is read.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

// Consumes the response. The type is detected while the body is still in r, before it is moved
// out, and prepare_payload comes last because it derives Content-Length from the final body.
bhttp::response<bhttp::string_body> ToBeast(Response&& r, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.result(static_cast<unsigned>(r.status));
  res.version(version);
  bool has_type = false;
  for (auto& [k, v] : r.headers) {
    if (beast::iequals(k, "Content-Type")) has_type = true;
    // insert, unlike set, keeps earlier fields of the same name, so a reply can carry several
    // Set-Cookie lines.
    res.insert(k, v);
  }
  if (!has_type && BodyAllowed(r.status)) {
    const auto type = DetectContentType(r.body);
    res.set(bhttp::field::content_type, beast::string_view(type.data(), type.size()));
  }
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Parse errors of the request itself (as opposed to the peer going away).
bool IsMalformed(const beast::error_code& ec) {
  // Compares categories, so any Beast HTTP error counts except the two that mean the peer closed
  // early. The body and header limit errors belong to the same category, which is why Session
  // tests for them before calling this.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Runs the handler as a coroutine of its own, so that a request that passes its deadline can be
// answered while the handler is still at work.
struct Pending {
  // The timer serves as a wake-up as well as a clock: cancelling it ends the wait in RunRoute
  // early, and the waiter then looks at done to learn why it woke.
  explicit Pending(asio::any_io_executor ex) : signal(ex) {}
  asio::steady_timer signal;
  bool done = false;
  Response response;
};

// Everything is taken by value or shared pointer because this coroutine may outlive RunRoute,
// which returns at the deadline while the handler is still running. No exception leaves it: each
// becomes a 500 with an empty body, so that done is still set and the waiter woken.
awaitable<void> RunHandler(std::shared_ptr<Pending> pending, std::shared_ptr<RequestContext> ctx,
                           Handler handler, std::shared_ptr<void> slot) {
  Response r;
  try {
    r = co_await handler(*ctx);
  } catch (const std::exception& e) {
    ctx->Logger().Errorf("request {} {} crashed: {}", ctx->Method(), ctx->Target(), e.what());
    r = Text(500, "");
  } catch (...) {
    ctx->Logger().Errorf("request {} {} crashed", ctx->Method(), ctx->Target());
    r = Text(500, "");
  }
  // The response is stored before done is set and the waiter woken, since RunRoute moves it out as
  // soon as it sees done.
  pending->response = std::move(r);
  pending->done = true;
  pending->signal.cancel();
  // The request's place in flight is given back only now that its work has ended.
  slot.reset();
}

// Before a connection is closed on a request whose body was not read, what the client still sends for
// a little while is read and dropped, so that its reading of the answer is not cut by a reset.
awaitable<void> DropWhatFollows(Transport& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 8192> sink;
  // Ends at the first read error, which includes the client closing and two seconds of silence, or
  // once 1 MiB has been dropped, so a client that keeps sending cannot hold the connection for an
  // unlimited amount of data.
  for (size_t dropped = 0; dropped < (1 << 20);) {
    stream.expires_after(std::chrono::seconds(2));
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
    if (read_ec) break;
    dropped += n;
  }
}

}  // namespace

// Inflates in pieces of 16 KiB and checks the limit after each, so a small body that expands
// enormously is stopped early. The loop is left by break alone, so that inflateEnd runs on success
// and failure alike.
errors::Result<std::string> Gunzip(std::string_view data, size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip format only; a raw deflate or zlib
  // stream is reported as invalid data.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return errors::Fail("gzip: cannot start decompression");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int ret = Z_OK;
  errors::Error err;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    ret = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof(chunk) - zs.avail_out;
    // Z_BUF_ERROR means zlib could make no progress. With nothing produced the input has run out
    // before the stream's end, as for an empty body, and that is told apart from corrupt data.
    if (ret != Z_OK && ret != Z_STREAM_END && !(ret == Z_BUF_ERROR && produced > 0)) {
      err = errors::Error::New(ret == Z_BUF_ERROR ? "gzip: unexpected EOF" : "gzip: invalid data");
      break;
    }
    // Checked before the append, so out never grows past the limit. With a limit of 20000, a first
    // piece of 16384 is kept and a second full one, making 32768, fails; exactly 20000 bytes would
    // pass.
    if (out.size() + produced > limit) {
      err = errors::Error::Of(BodyTooLarge{}, "http: request body too large");
      break;
    }
    out.append(chunk, produced);
    if (ret == Z_STREAM_END) break;
    // Covers input that was consumed without error but yielded nothing and did not finish, such as
    // data cut off inside the gzip header.
    if (zs.avail_in == 0 && produced == 0) {
      err = errors::Error::New("gzip: unexpected EOF");
      break;
    }
  }
  inflateEnd(&zs);
  if (err) return errors::Fail(err);
  return out;
}

struct Server::InFlightSlot {
  // Does not raise count: the caller has already done so with fetch_add, because it needs the
  // resulting number for its own limit check. The destructor does the lowering, so each fetch_add
  // must be followed by exactly one slot.
  explicit InFlightSlot(std::atomic<int64_t>& c) : count(c) { RequestWatcher::InFlight(1); }
  ~InFlightSlot() {
    count.fetch_sub(1);
    RequestWatcher::InFlight(-1);
  }
  std::atomic<int64_t>& count;
};

struct Server::Conn {
  // The stream is built from the member tls_context, not from the moved-out argument, so
  // tls_context must stay declared first. A null context is what a plain HTTP server passes.
  Conn(tcp::socket s, std::shared_ptr<asio::ssl::context> tls)
      : tls_context(std::move(tls)), stream(std::move(s), tls_context.get()) {}
  std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream that uses it
  Transport stream;
  // Bytes read past the current request's header; a streamed body is read from here too.
  beast::flat_buffer buffer;
  // True from the moment a header has been read until the reply is written. Drain uses it to close
  // only connections that are waiting between requests in its first pass.
  std::atomic<bool> busy{false};
};

struct Server::Routed {
  bool bad_target = false;
  std::string path;
  Router::Match match;
};

// Accepts only a target that starts with a slash, optionally with a query. The path handed to the
// router is percent-decoded and without the query: /a%20b?x=1 is looked up as "/a b". A bad target
// is only recorded here; Serve answers it once the body has been read.
Server::Routed Server::RouteOf(const RawRequest& header) const {
  Routed r;
  const auto target = header.target();
  auto url = boost::urls::parse_origin_form(boost::urls::string_view(target.data(), target.size()));
  if (!url) {
    r.bad_target = true;
    return r;
  }
  r.path = url->path();
  const auto method = header.method_string();
  r.match = router_.Find(std::string_view(method.data(), method.size()), r.path);
  return r;
}

std::chrono::steady_clock::time_point Server::NewDeadline() const {
  // Without a time-out the deadline is the clock's maximum, so RunRoute can compare and wait in
  // the same way without a special case.
  return settings_.Timeout > 0
             ? std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.Timeout)
             : std::chrono::steady_clock::time_point::max();
}

Server::Server(ServerSettings settings)
    : settings_(std::move(settings)),
      own_io_(std::make_unique<asio::io_context>()),
      io_(*own_io_),
      acceptor_(io_),
      max_open_conns_(OpenConnsLimit(settings_.MaxOpenConns)),
      watcher_({.verbose = settings_.Verbose, .cpu_threshold = settings_.CpuThreshold}) {}

// own_io_ stays null here, and that is how Start, Drain and the destructor know that the loop
// belongs to the process and must not be stopped.
Server::Server(ServerSettings settings, asio::io_context& external)
    : settings_(std::move(settings)),
      io_(external),
      acceptor_(io_),
      max_open_conns_(OpenConnsLimit(settings_.MaxOpenConns)),
      watcher_({.verbose = settings_.Verbose, .cpu_threshold = settings_.CpuThreshold}) {}

Server::~Server() {
  // Coroutine frames still queued refer to this server; they go before its members do.
  if (own_io_) io_.stop();
}

errors::Error Server::Listen() {
  // Makes a second call harmless, so Start can call this whether or not the caller already did.
  if (acceptor_.is_open()) return {};
  if (!settings_.CertFile.empty() || !settings_.KeyFile.empty()) {
    auto tls = MakeTlsContext(settings_.CertFile, settings_.KeyFile, settings_.TlsCiphers);
    if (!tls) return tls.error();
    tls_.store(std::move(*tls));
  }
  boost::system::error_code ec;
  tcp::resolver resolver(io_);
  auto results = resolver.resolve(settings_.Host, std::to_string(settings_.Port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return errors::Errorf("listen on {}:{}: {}", settings_.Host, settings_.Port, ec.message());
  // Only the first resolved address is bound, even when the host name has several.
  const tcp::endpoint ep = results.begin()->endpoint();
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported. The address reuse option has to be set before bind to have an effect on it.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closing resets is_open, so that a later Listen tries again instead of reporting success.
    acceptor_.close();
    return errors::Errorf("listen on {}:{}: {}", settings_.Host, settings_.Port, ec.message());
  }
  // Read back from the socket because a configured port of 0 makes the system choose one.
  port_ = acceptor_.local_endpoint().port();
  return {};
}

errors::Error Server::ReloadTls() {
  if (!Tls()) return {};
  auto tls = MakeTlsContext(settings_.CertFile, settings_.KeyFile, settings_.TlsCiphers);
  if (!tls) return tls.error();
  // Stored only after the new context was built, so a failure leaves the old one serving. The
  // atomic swap lets AcceptLoop load the pointer at the same moment from another thread.
  tls_.store(std::move(*tls));
  return {};
}

void Server::Start() {
  if (auto err = Listen()) {
    logger::Errorf("{}", err);
    return;
  }
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  // With an external loop already running, an earlier Stop may have drained before Listen opened
  // the acceptor; this second drain closes it.
  if (stopping_) asio::co_spawn(io_, Drain(), asio::detached);
  if (!own_io_) {
    std::unique_lock lock(done_mu_);
    // The predicate covers a drain that finished before this wait began, whose notification would
    // otherwise be missed.
    done_cv_.wait(lock, [this] { return done_; });
    return;
  }
  int threads =
      settings_.Threads > 0 ? settings_.Threads : static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown.
  if (threads < 1) threads = 1;
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread runs the loop too: 4 threads means 3 started here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : pool) t.join();
}

void Server::Stop() {
  // The exchange lets only the first caller through, so concurrent calls start one drain.
  if (stopping_.exchange(true)) return;
  asio::co_spawn(io_, Drain(), asio::detached);
}

// Shuts down in order: no new connections, idle ones closed, a wait for in-flight work up to the
// grace period, then everything closed. Closing a socket makes the session's pending operation
// fail, and the session then leaves its loop and removes itself.
awaitable<void> Server::Drain() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  {
    std::lock_guard lock(conns_mu_);
    for (const auto& conn : conns_) {
      // Posted to the connection's own executor so that the socket is not touched while its
      // session is using it. busy is read there too, at the time of closing, and the captured
      // pointer keeps the connection alive until then.
      asio::post(conn->stream.get_executor(), [conn] {
        if (!conn->busy) conn->stream.socket().close();
      });
    }
  }
  asio::steady_timer timer(io_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.ShutdownGrace);
  // Polls every 10 ms. A handler that passed its deadline still counts here, because it holds its
  // slot until it ends.
  while (in_flight_.load() > 0 && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kAwait);
  }
  {
    std::lock_guard lock(conns_mu_);
    for (const auto& conn : conns_) {
      asio::post(conn->stream.get_executor(), [conn] { conn->stream.socket().close(); });
    }
  }
  // Let the closes run, then end the serving threads.
  timer.expires_after(std::chrono::milliseconds(10));
  co_await timer.async_wait(kAwait);
  if (own_io_) {
    io_.stop();
  } else {
    std::lock_guard lock(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  }
}

void Server::RefuseConnection(tcp::socket socket) {
  // A fresh socket's send buffer is empty: the short answer goes out whole without waiting.
  boost::system::error_code ec;
  // Non-blocking, because this runs inside the accept loop and a slow peer must not hold up the
  // connections behind it.
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(kTooManyConnections), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  // One line a second at most: a flood of connections must not become a flood of log lines.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t last = refused_logged_at_.load();
  // Seconds are whole numbers, so refusals at 10.2 and 10.9 share one line and one at 11.0 logs
  // again. The exchange lets a single caller win each second.
  if (now > last && refused_logged_at_.compare_exchange_strong(last, now)) {
    logger::Errorf("open connections over {}, new ones are answered 503 and closed", max_open_conns_);
  }
}

// Both exits of Session call this; a connection left in the set would count against the open limit
// for good. The Conn itself lives on while anything else still holds it.
void Server::Forget(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(conns_mu_);
  conns_.erase(conn);
}

awaitable<void> Server::AcceptLoop() {
  while (!stopping_) {
    // The new socket gets its own strand, on which its session then runs, so the serving threads
    // never run two steps of one connection at once.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kAwait);
    if (ec) {
      if (stopping_ || ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors and the like: the listener stays up and tries again shortly.
      logger::Errorf("accept failed: {}", ec.message());
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
      continue;
    }
    bool over = false;
    std::shared_ptr<Conn> conn;
    {
      // The count and the insertion share one lock. With a limit of 768, the connection arriving
      // when 768 are open is refused, and its socket is not moved from, so it can still be
      // answered below.
      std::lock_guard lock(conns_mu_);
      over = max_open_conns_ > 0 && static_cast<int64_t>(conns_.size()) >= max_open_conns_;
      if (!over) {
        conn = std::make_shared<Conn>(std::move(socket), tls_.load());
        conns_.insert(conn);
      }
    }
    if (over) {
      RefuseConnection(std::move(socket));
      continue;
    }
    asio::co_spawn(conn->stream.get_executor(), Session(conn), asio::detached);
  }
}

awaitable<void> Server::Session(std::shared_ptr<Conn> conn) {
  const auto open = watcher_.OpenConnection();
  // Done here rather than in the accept loop, so a client that is slow with its handshake delays
  // only itself.
  if (!co_await conn->stream.Handshake(std::chrono::seconds(10))) {
    boost::system::error_code ignored;
    conn->stream.socket().close(ignored);
    Forget(conn);
    co_return;
  }
  boost::system::error_code ec;
  const auto remote = conn->stream.socket().remote_endpoint(ec);
  const std::string peer = ec ? std::string() : PeerText(remote);
  // Belongs to the connection rather than to one request, because a read may already have taken in
  // the start of the next one.
  beast::flat_buffer& buffer = conn->buffer;
  const auto executor = co_await asio::this_coro::executor;
  const ReadLimits limits{std::chrono::seconds(settings_.IdleTimeout),
                          std::chrono::milliseconds(settings_.ReadHeaderTimeout),
                          std::chrono::milliseconds(settings_.ReadBodyTimeout),
                          std::chrono::milliseconds(settings_.ReadIdleTimeout)};

  while (!stopping_) {
    // A fresh parser per request, with the limits of this server. The body's limit depends on the
    // route, which is known once the header is read.
    RawParser parser;
    // Beast's default body limit would otherwise reject a large Content-Length while the header is
    // being read, before the route's own limit is known.
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<uint32_t>(settings_.MaxHeaderBytes));

    auto [read_ec, n] = co_await ReadRequestHeader(conn->stream, buffer, parser, limits);
    std::optional<Response> early;
    Routed routed;
    if (!read_ec) {
      conn->busy = true;
      routed = RouteOf(parser.get());
      const StreamLimits* stream = routed.match.stream;
      const uint64_t limit = stream ? stream->MaxBytes : static_cast<uint64_t>(settings_.MaxBytes);
      // Refuses on the declared length alone, before a body byte is read: with a limit of 1048576,
      // a length of 1048577 fails and 1048576 passes. A chunked body declares no length, so for
      // buffered routes the parser's limit catches it during the read.
      if (auto length = parser.content_length(); length && *length > limit) {
        read_ec = bhttp::error::body_limit;
      } else if (!stream) {
        parser.body_limit(limit);
        // Such a client holds its body back until told to go on. It is told so only after the
        // length check, so that an oversized body is never invited.
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
          co_await bhttp::async_write(conn->stream, cont, kAwait);
        }
        std::tie(read_ec, n) = co_await ReadRequestBody(conn->stream, buffer, parser, limits);
      }
    }
    if (read_ec == bhttp::error::body_limit) {
      early = Text(413, "");
    } else if (read_ec == bhttp::error::header_limit) {
      early = PlainReply(431, "431 Request Header Fields Too Large");
    } else if (read_ec && IsMalformed(read_ec)) {
      early = PlainReply(400, "400 Bad Request");
    } else if (read_ec) {
      break;  // the peer went away, or stayed idle too long
    }
    if (early) {
      RequestWatcher::Early(early->status);
      // The rest of the stream cannot be trusted to start at a request: answer and close.
      auto res = ToBeast(std::move(*early), 11, false);
      conn->stream.expires_after(std::chrono::seconds(10));
      auto [write_ec, written] = co_await bhttp::async_write(conn->stream, res, kAwait);
      if (!write_ec) co_await DropWhatFollows(conn->stream);
      break;
    }

    conn->stream.expires_never();
    if (routed.match.stream) {
      if (!co_await ServeStreamed(conn, parser, std::move(routed), peer, executor)) break;
      continue;
    }
    RawRequest req = parser.release();
    // Version and keep-alive are read before req is moved into the context.
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    auto ctx = std::make_shared<RequestContext>(std::move(req), peer, NewDeadline(), executor);

    // The returned number includes this request, so with MaxConns at 10000 the 10000th is served
    // and the 10001st refused. Testing one's own number rather than loading the counter again
    // keeps simultaneous arrivals from all slipping under the limit.
    const int64_t now_serving = in_flight_.fetch_add(1) + 1;
    auto slot = std::make_shared<InFlightSlot>(in_flight_);
    RequestWatch watch(watcher_, *ctx);
    Response response;
    if (settings_.MaxConns > 0 && now_serving > settings_.MaxConns) {
      logger::Errorf("concurrent connections over {}, rejected with code 503", settings_.MaxConns);
      watch.Refused(Refusal::kConcurrency);
      response = Text(503, "");
    } else if (!watch.Admit()) {
      response = Text(503, "");
    } else {
      // slot is copied, not moved: this session keeps its share until the reply is written and the
      // handler keeps the other until it ends.
      response = co_await Serve(ctx, slot, std::move(routed));
    }
    auto res = ToBeast(std::move(response), version, keep_alive && !stopping_);
    // The write gets at least 10 seconds: an IdleTimeout of 75 allows 75, one of 5 still allows
    // 10.
    conn->stream.expires_after(std::chrono::seconds(std::max<int64_t>(settings_.IdleTimeout, 10)));
    auto [write_ec, written] = co_await bhttp::async_write(conn->stream, res, kAwait);
    watch.Done(res.result_int());
    slot.reset();
    conn->busy = false;
    // need_eof is true when the reply announced that the connection closes, as it does once
    // stopping_ is set.
    if (write_ec || res.need_eof()) break;
    // A large request leaves a large buffer behind; a kept-alive connection goes back to a small one.
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
  }
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn->stream.socket().close(ec);
  Forget(conn);
}

// Repeats Session's admission and reply steps for a body that the handler reads itself. True means
// the connection stands at a request boundary and Session may read the next header from the same
// buffer.
awaitable<bool> Server::ServeStreamed(std::shared_ptr<Conn> conn, RawParser& parser, Routed routed,
                                      std::string peer, asio::any_io_executor executor) {
  // Takes the parser over along with a share of conn, so the connection's stream and buffer stay
  // alive while a handler past its deadline still holds the body.
  auto body = std::make_shared<SocketBodyStream>(conn, conn->stream, conn->buffer, std::move(parser),
                                                 *routed.match.stream, settings_.Gunzip);
  RawRequest req = body->Header();
  const unsigned version = req.version();
  const bool keep_alive = req.keep_alive();
  auto ctx = std::make_shared<RequestContext>(std::move(req), std::move(peer), NewDeadline(), executor);
  ctx->SetStream(body, std::chrono::milliseconds(settings_.Timeout));
  // Set here because streamed requests bypass Serve, which does this for buffered ones.
  ctx->SetRoute(std::move(routed.path), std::move(routed.match.params));

  const int64_t now_serving = in_flight_.fetch_add(1) + 1;
  auto slot = std::make_shared<InFlightSlot>(in_flight_);
  RequestWatch watch(watcher_, *ctx);
  Response response;
  if (settings_.MaxConns > 0 && now_serving > settings_.MaxConns) {
    logger::Errorf("concurrent connections over {}, rejected with code 503", settings_.MaxConns);
    watch.Refused(Refusal::kConcurrency);
    response = Text(503, "");
  } else if (!watch.Admit()) {
    response = Text(503, "");
  } else {
    response = co_await RunRoute(ctx, *routed.match.handler, slot);
  }
  // Replaces whatever the handler answered, since it did not get the whole body.
  if (body->OverLimit()) response = Text(413, "");
  // A body left unread (an early answer, a failed read) leaves the connection at no request
  // boundary: it is answered and closed.
  const bool complete = body->Complete();
  if (!complete) body->Abandon();
  auto res = ToBeast(std::move(response), version, keep_alive && complete && !stopping_);
  conn->stream.expires_after(std::chrono::seconds(std::max<int64_t>(settings_.IdleTimeout, 10)));
  auto [write_ec, written] = co_await bhttp::async_write(conn->stream, res, kAwait);
  watch.Done(res.result_int());
  slot.reset();
  conn->busy = false;
  if (write_ec) co_return false;
  if (!complete) {
    // Comes after the reply is written, because it shuts down the sending side first.
    co_await DropWhatFollows(conn->stream);
    co_return false;
  }
  co_return !res.need_eof();
}

// Decompression comes before the route's verdict, so a broken gzip body to an unknown path is
// answered 400, not 404.
awaitable<Response> Server::Serve(std::shared_ptr<RequestContext> ctx, std::shared_ptr<InFlightSlot> slot,
                                  Routed routed) {
  RawRequest& raw = const_cast<RawRequest&>(ctx->Raw());
  if (settings_.Gunzip && beast::iequals(raw[bhttp::field::content_encoding], "gzip")) {
    auto plain = Gunzip(raw.body(), static_cast<size_t>(settings_.MaxDecompressedBytes));
    if (!plain) {
      if (errors::Find<BodyTooLarge>(plain.error())) co_return Text(413, "");
      co_return PlainReply(400, plain.error().Text() + "\n");
    }
    raw.body() = std::move(*plain);
    // The headers are made to match the new body: otherwise a handler could decompress it a second
    // time or trust the compressed length. A body that grows from 300 to 4096 bytes gets
    // Content-Length 4096.
    raw.erase(bhttp::field::content_encoding);
    raw.set(bhttp::field::content_length, std::to_string(raw.body().size()));
  }

  // Tested before match is looked at, since RouteOf never fills it for a bad target. The 404 and
  // 405 checks likewise come before the handler is dereferenced.
  if (routed.bad_target) co_return PlainReply(400, "400 Bad Request");
  Router::Match& match = routed.match;
  if (match.status == 404) co_return NotFoundReply();
  if (match.status == 405) co_return MethodNotAllowedReply(match.allow);
  ctx->SetRoute(std::move(routed.path), std::move(match.params));
  co_return co_await RunRoute(ctx, *match.handler, std::move(slot));
}

awaitable<Response> Server::RunRoute(std::shared_ptr<RequestContext> ctx, Handler handler,
                                     std::shared_ptr<InFlightSlot> slot) {
  auto pending = std::make_shared<Pending>(ctx->Executor());
  // A streamed body moves the request's deadline; the watch below then looks again.
  ctx->OnDeadlineMoved([weak = std::weak_ptr<Pending>(pending)] {
    // The context outlives this call while the handler runs and keeps this callback; the weak
    // pointer keeps it from owning the Pending as well.
    if (auto p = weak.lock()) p->signal.cancel();
  });
  asio::co_spawn(ctx->Executor(), RunHandler(pending, ctx, std::move(handler), std::move(slot)),
                 asio::detached);
  while (!pending->done) {
    // Set anew on each turn because the deadline may have moved. If it goes from 3000 to 5000 ms,
    // the cancel wakes the wait, neither test below ends the loop, and the timer is armed for
    // 5000.
    pending->signal.expires_at(ctx->Deadline());
    co_await pending->signal.async_wait(kAwait);
    // The wait ends on completion, a moved deadline or expiry, and its error code does not matter.
    // A handler that is done wins even if the deadline has passed too.
    if (pending->done || std::chrono::steady_clock::now() < ctx->Deadline()) continue;
    // The handler's later waits fail at once, so that it winds down instead of working for nobody.
    ctx->Cancel();
    ctx->Logger().Errorf("request {} {} passed its deadline", ctx->Method(), ctx->Target());
    // The handler may still be running; what it later stores goes into a Pending that nobody
    // reads, and its slot stays taken until then.
    co_return Text(503, "Request Timeout");
  }
  co_return std::move(pending->response);
}

}  // namespace tav::http
