#include "core/http/server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "core/http/binder.h"
#include "support/gzip.h"
#include "support/wait_until.h"

namespace tav::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using support::WaitUntil;

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  bhttp::fields headers;
};

// A small blocking client: one request per connection unless a socket is passed in.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  Reply Send(bhttp::request<bhttp::string_body> req) {
    req.set(bhttp::field::host, "127.0.0.1");
    req.prepare_payload();
    bhttp::write(socket_, req);
    return Read();
  }
  Reply SendRaw(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes));
    return Read();
  }
  Reply Read() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    bhttp::read(socket_, buffer_, parser);
    auto res = parser.release();
    Reply r;
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    r.content_type = std::string(res[bhttp::field::content_type]);
    r.headers = res.base();
    return r;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

bhttp::request<bhttp::string_body> Req(bhttp::verb verb, std::string target, std::string body = {},
                                       std::string content_type = {}) {
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
  req.body() = std::move(body);
  return req;
}

using support::GzipOf;

asio::awaitable<void> Sleep(RequestContext& ctx, std::chrono::milliseconds d) {
  asio::steady_timer t(ctx.Executor(), d);
  co_await t.async_wait(asio::use_awaitable);
}

struct EchoForm {
  std::string Data;
  static const Binding<EchoForm>& Fields() {
    static const auto b = Binding<EchoForm>().Form("data", &EchoForm::Data);
    return b;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void StartWith(ServerSettings settings) {
    settings.Host = "127.0.0.1";
    settings.Port = 0;
    settings.Threads = 2;
    server_ = std::make_unique<Server>(settings);
    auto& r = server_->Routes();
    ASSERT_FALSE(r.AddRoutes({
        {"GET", "/text/:what",
         [](RequestContext& ctx) -> asio::awaitable<Response> {
           co_return Text(200, std::string(ctx.Param("what")) + "|" + ctx.PeerAddress().substr(0, 10));
         }},
        {"GET", "/html",
         [](RequestContext&) -> asio::awaitable<Response> { co_return Text(200, "<html></html>"); }},
        {"POST", "/echo",
         [](RequestContext& ctx) -> asio::awaitable<Response> {
           EchoForm f;
           if (auto err = Bind(ctx, f)) co_return ErrorReply(err);
           co_return JsonString(f.Data);
         }},
        {"POST", "/raw",
         [](RequestContext& ctx) -> asio::awaitable<Response> { co_return Text(200, ctx.Body()); }},
        {"GET", "/crash",
         [](RequestContext&) -> asio::awaitable<Response> {
           throw std::runtime_error("boom");
           co_return Text(200, "");
         }},
        {"GET", "/slow",
         [this](RequestContext& ctx) -> asio::awaitable<Response> {
           entered_ = true;
           co_await Sleep(ctx, std::chrono::milliseconds(slow_ms_));
           co_return Text(200, "finished");
         }},
        {"GET", "/deadline",
         [](RequestContext& ctx) -> asio::awaitable<Response> {
           auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
               ctx.Deadline() - std::chrono::steady_clock::now());
           co_return Text(200, left.count() > 0 && left.count() <= 60000 ? "bounded" : "unbounded");
         }},
        {"GET", "/stubborn",
         [this](RequestContext& ctx) -> asio::awaitable<Response> {
           // A backend that neither answers in time nor looks at the request's deadline.
           const int now = ++running_;
           for (int peak = peak_running_.load();
                now > peak && !peak_running_.compare_exchange_weak(peak, now);) {
           }
           co_await Sleep(ctx, std::chrono::milliseconds(slow_ms_));
           --running_;
           co_return Text(200, "late");
         }},
        {"GET", "/ids",
         [](RequestContext& ctx) -> asio::awaitable<Response> {
           co_return Text(200, ctx.TraceId() + " " + ctx.SpanId() + " " + ctx.Logger().Trace());
         }},
    }));
    ASSERT_FALSE(server_->Listen());
    serving_ = std::thread([this] { server_->Start(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      serving_.join();
    }
  }
  uint16_t Port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::atomic<bool> entered_{false};
  std::atomic<int> running_{0}, peak_running_{0};
  int slow_ms_ = 300;
};

TEST_F(ServerTest, RepliesAndInferredContentTypes) {
  StartWith({});
  Client c(Port());
  auto r = c.Send(Req(bhttp::verb::get, "/text/a%20b"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a b|127.0.0.1:");  // decoded path parameter, peer "ip:port"
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");

  // Keep-alive: the same connection serves the next requests.
  r = c.Send(Req(bhttp::verb::get, "/html"));
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  r = c.Send(Req(bhttp::verb::post, "/echo?data=%3Cq%3E"));
  EXPECT_EQ(r.body, R"("\u003cq\u003e")");
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");

  r = c.Send(Req(bhttp::verb::post, "/echo"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "field \"data\" is not set\n");
  EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");

  r = c.Send(Req(bhttp::verb::get, "/missing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  r = c.Send(Req(bhttp::verb::get, "/echo"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["Allow"], "POST");
}

TEST_F(ServerTest, EachRequestGetsIdentifiersAndADeadline) {
  StartWith({});
  Client c(Port());
  auto a = c.Send(Req(bhttp::verb::get, "/ids")).body;
  auto b = c.Send(Req(bhttp::verb::get, "/ids")).body;
  ASSERT_EQ(a.size(), 32 + 1 + 16 + 1 + 32);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 32), a.substr(50)) << "the logger is bound to the request's trace";
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef "), std::string::npos);
  EXPECT_EQ(c.Send(Req(bhttp::verb::get, "/deadline")).body, "bounded");
}

TEST_F(ServerTest, CrashIs500AndTheServerStaysUp) {
  StartWith({});
  Client c(Port());
  EXPECT_EQ(c.Send(Req(bhttp::verb::get, "/crash")).status, 500);
  EXPECT_EQ(c.Send(Req(bhttp::verb::get, "/text/x")).status, 200);
}

TEST_F(ServerTest, BodyLimits) {
  ServerSettings s;
  s.MaxBytes = 1024;
  s.MaxDecompressedBytes = 4096;
  StartWith(s);
  EXPECT_EQ(Client(Port()).Send(Req(bhttp::verb::post, "/raw", std::string(1024, 'a'))).status, 200);
  EXPECT_EQ(Client(Port()).Send(Req(bhttp::verb::post, "/raw", std::string(1025, 'a'))).status, 413);

  // A gzip body is decompressed before the handler sees it, and bounded once decompressed.
  auto zipped =
      Req(bhttp::verb::post, "/echo", GzipOf("data=zipped+value"), "application/x-www-form-urlencoded");
  zipped.set(bhttp::field::content_encoding, "gzip");
  auto r = Client(Port()).Send(zipped);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("zipped value")");

  auto bomb = Req(bhttp::verb::post, "/raw", GzipOf(std::string(5000, 'z')));
  bomb.set(bhttp::field::content_encoding, "gzip");
  EXPECT_EQ(Client(Port()).Send(bomb).status, 413);

  for (std::string broken : {std::string("not gzip at all"), GzipOf("truncated body here").substr(0, 12)}) {
    auto req = Req(bhttp::verb::post, "/raw", broken);
    req.set(bhttp::field::content_encoding, "gzip");
    EXPECT_EQ(Client(Port()).Send(req).status, 400);
  }
}

TEST_F(ServerTest, HostileInputGetsA4xx) {
  ServerSettings s;
  s.MaxHeaderBytes = 2048;
  StartWith(s);
  const struct {
    std::string bytes;
    int status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET /x HTTP/9.9\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n", 431},
      {"POST /raw HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Client(Port()).SendRaw(c.bytes).status, c.status) << c.bytes.substr(0, 40);
  }
  EXPECT_EQ(Client(Port()).Send(Req(bhttp::verb::get, "/text/ok")).status, 200);
}

// A raw connection that trickles bytes and reports whether the server closed it.
class RawConn {
 public:
  explicit RawConn(uint16_t port) : socket_(io_) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }
  // Sends bytes one at a time, pause apart, until all are sent or the server closed the connection;
  // true when it did.
  bool Trickle(std::string_view bytes, std::chrono::milliseconds pause) {
    for (char c : bytes) {
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(&c, 1), ec);
      if (ec || ClosedWithin(pause)) return true;
    }
    return false;
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Waits up to d for the server to end the connection; true when it did. What it answered before
  // closing is kept in Answer().
  bool ClosedWithin(std::chrono::milliseconds d) {
    socket_.non_blocking(true);
    auto closed = [this] {
      for (;;) {
        char buf[4096];
        boost::system::error_code ec;
        const size_t n = socket_.read_some(asio::buffer(buf), ec);
        if (ec) return ec != asio::error::would_block;
        answer_.append(buf, n);
      }
    };
    return WaitUntil(closed, d, "the server to close the connection");
  }
  const std::string& Answer() const { return answer_; }
  void Close() { socket_.close(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string answer_;
};

// Clients that send slowly hold a connection only as long as the read time-outs allow, and get no
// answer; the connection is closed.
TEST_F(ServerTest, SlowClientsAreCutOffByTheReadTimeouts) {
  ServerSettings s;
  s.ReadHeaderTimeout = 400;
  s.ReadBodyTimeout = 400;
  s.ReadIdleTimeout = 200;
  s.IdleTimeout = 1;
  StartWith(s);
  const std::string head = "POST /raw HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n";
  const struct {
    const char* what;
    std::string before;  // sent at once
    std::string trickled;  // then one byte every pause
    int pause_ms;
  } cases[] = {
      // Never silent for long, but the headers take far longer than their time-out.
      {"headers a byte at a time", "", head, 100},
      {"headers that stop", "GET /text/x HTTP/1.1\r\nHost:", "", 0},
      {"body a byte at a time", head, std::string(20, 'b'), 100},
      {"body that stops", head + "0123456789", "", 0},
      // A connection that never sends a request is closed after the idle time-out.
      {"nothing at all", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(Port());
    if (!c.before.empty()) conn.Send(c.before);
    const bool closed = conn.Trickle(c.trickled, std::chrono::milliseconds(c.pause_ms)) ||
                        conn.ClosedWithin(std::chrono::seconds(5));
    EXPECT_TRUE(closed);
    EXPECT_EQ(conn.Answer(), "");
  }
  // A client that keeps to the limits is served as before, also on a kept-alive connection.
  Client ok(Port());
  EXPECT_EQ(ok.Send(Req(bhttp::verb::post, "/raw", "payload")).body, "payload");
  EXPECT_EQ(ok.Send(Req(bhttp::verb::get, "/text/again")).status, 200);
}

TEST_F(ServerTest, ConnectionsOverTheLimitAre503AndClosed) {
  ServerSettings s;
  s.MaxOpenConns = 2;
  StartWith(s);
  auto a = std::make_unique<Client>(Port());
  Client b(Port());
  EXPECT_EQ(a->Send(Req(bhttp::verb::get, "/text/a")).status, 200);
  EXPECT_EQ(b.Send(Req(bhttp::verb::get, "/text/b")).status, 200);
  RawConn third(Port());
  EXPECT_TRUE(third.ClosedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(third.Answer().starts_with("HTTP/1.1 503 ")) << third.Answer();
  // A connection that goes makes room for the next one.
  a.reset();
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConns() == 1; }, 5s, "the first connection's end"));
  EXPECT_EQ(Client(Port()).Send(Req(bhttp::verb::get, "/text/c")).status, 200);
}

// Garbage after a good request on the same connection: the request is answered, the garbage gets
// 400 and the connection is closed; a client that goes away in the middle of a request, or with a
// request still running, leaves nothing behind.
TEST_F(ServerTest, PipelinedGarbageAndDroppedClients) {
  slow_ms_ = 200;
  StartWith({});
  RawConn pipelined(Port());
  pipelined.Send("GET /text/first HTTP/1.1\r\nHost: x\r\n\r\nGARBAGE GARBAGE\r\n\r\nGET /text/never HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(pipelined.ClosedWithin(std::chrono::seconds(5)));
  const std::string& answer = pipelined.Answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 400 Bad Request"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("never"), std::string::npos) << answer;

  {
    RawConn mid_headers(Port());
    mid_headers.Send("GET /text/x HTTP/1.1\r\nHo");
    RawConn mid_body(Port());
    mid_body.Send("POST /raw HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf");
    RawConn mid_handler(Port());
    mid_handler.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return entered_.load(); }, 5s, "the slow handler to start"));
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConns() == 0 && server_->InFlight() == 0; }, 5s,
                        "no connection and no request left"));
  EXPECT_EQ(Client(Port()).Send(Req(bhttp::verb::get, "/text/after")).status, 200);
}

TEST_F(ServerTest, RequestPastItsTimeoutIs503) {
  ServerSettings s;
  s.Timeout = 100;
  slow_ms_ = 1000;
  StartWith(s);
  auto r = Client(Port()).Send(Req(bhttp::verb::get, "/slow"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Request Timeout");
}

TEST_F(ServerTest, RequestsOverTheLimitAre503) {
  ServerSettings s;
  s.MaxConns = 1;
  slow_ms_ = 500;
  StartWith(s);
  auto slow =
      std::async(std::launch::async, [this] { return Client(Port()).Send(Req(bhttp::verb::get, "/slow")); });
  ASSERT_TRUE(WaitUntil([&] { return entered_.load(); }, 5s, "the slow handler to start"));
  EXPECT_EQ(Client(Port()).Send(Req(bhttp::verb::get, "/text/x")).status, 503);
  EXPECT_EQ(slow.get().status, 200);
}

// Handlers answered 503 at their deadline keep their place until their work has ended, so an overload
// of a slow backend never has more handlers running than MaxConns allows.
TEST_F(ServerTest, HandlersPastTheirDeadlineStillCountAgainstTheLimit) {
  ServerSettings s;
  s.MaxConns = 4;
  s.Timeout = 50;
  slow_ms_ = 400;
  StartWith(s);
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 40; ++i) {
    replies.push_back(std::async(std::launch::async,
                                 [this] { return Client(Port()).Send(Req(bhttp::verb::get, "/stubborn")); }));
    // Not a wait: the requests come one after the other, so that the first ones reach their deadline
    // while the later ones arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int timed_out = 0, refused = 0;
  for (auto& f : replies) {
    Reply r = f.get();
    EXPECT_EQ(r.status, 503);
    (r.body == "Request Timeout" ? timed_out : refused)++;
  }
  // The first requests ran into their deadline; while their handlers were still at work every
  // later one was refused at once instead of starting more work.
  EXPECT_GE(timed_out, 4);
  EXPECT_GT(refused, 0);
  EXPECT_LE(peak_running_.load(), 4);
  EXPECT_TRUE(WaitUntil([&] { return running_ == 0 && server_->InFlight() == 0; }, 5s,
                        "the stubborn handlers to end"));
}

TEST_F(ServerTest, StopLetsAnInFlightRequestFinish) {
  slow_ms_ = 300;
  StartWith({});
  Client idle(Port());
  auto slow =
      std::async(std::launch::async, [this] { return Client(Port()).Send(Req(bhttp::verb::get, "/slow")); });
  ASSERT_TRUE(WaitUntil([&] { return entered_.load(); }, 5s, "the slow handler to start"));
  server_->Stop();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.headers["Connection"], "close");
  serving_.join();
  const uint16_t port = Port();
  server_.reset();
  // Nothing listens any more.
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace tav::http
