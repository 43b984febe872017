// Routes that take their body as a stream: the handler reads the body from the connection as it
// arrives, under the route's own limits, after its early checks; the other routes keep their
// buffered bodies and limits on the same server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "core/http/server.h"
#include "support/gzip.h"
#include "support/wait_until.h"

namespace tav::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
  bhttp::fields headers;
};

// A client that writes raw bytes when told and reads replies.
class Conn {
 public:
  explicit Conn(uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void Write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  Reply Read() {
    bhttp::response_parser<bhttp::string_body> parser;
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    if (ec) return {};
    auto res = parser.release();
    return {static_cast<int>(res.result_int()), res.body(), res.base()};
  }
  // Whether the server has closed the connection (reads end-of-stream within a second).
  bool ClosedByServer() {
    socket_.non_blocking(false);
    struct timeval tv {
      1, 0
    };
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    boost::system::error_code ec;
    for (;;) {
      socket_.read_some(asio::buffer(&c, 1), ec);
      if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }
  // Reads the interim "100 Continue" if the server sends one within 300 ms.
  bool GotContinue() {
    bhttp::response_parser<bhttp::empty_body> parser;
    struct timeval tv {
      0, 300000
    };
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    boost::system::error_code ec;
    bhttp::read_header(socket_, buffer_, parser, ec);
    tv = {10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return !ec && parser.get().result() == bhttp::status::continue_;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string Head(std::string_view target, size_t length, std::string_view extra = "") {
  return std::string("POST ") + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(extra) +
         "\r\n";
}

using support::GzipOf;

// A body of n bytes with a pattern that shows a byte out of place.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class StreamTest : public ::testing::Test {
 protected:
  void StartWith(ServerSettings settings, StreamLimits limits = {}) {
    settings.Host = "127.0.0.1";
    settings.Port = 0;
    settings.Threads = 2;
    settings.MaxBytes = 1024;
    server_ = std::make_unique<Server>(settings);
    auto& r = server_->Routes();
    ASSERT_FALSE(r.AddRoutes({
        // Reads the whole body through a small buffer and answers its length and a digest.
        {"POST", "/stream/:what",
         [this](RequestContext& ctx) -> asio::awaitable<Response> {
           ++calls_;
           if (ctx.Param("what") == "refuse") co_return Text(400, "refused early");
           if (!ctx.Body().empty()) co_return Text(500, "the body was buffered");
           const auto read_deadline = ctx.HasDeadline();
           std::array<char, 777> buf;
           std::string got;
           for (;;) {
             read_deadline_.store(ctx.HasDeadline());
             auto n = co_await ctx.Stream()->Read(buf);
             if (!n) {
               std::lock_guard lock(mu_);
               last_error_ = n.error().Text();
               co_return Text(422, n.error().Text());
             }
             if (*n == 0) break;
             got.append(buf.data(), *n);
             if (ctx.Param("what") == "half" && got.size() >= 100) co_return Text(200, "enough");
           }
           after_deadline_ = ctx.HasDeadline();
           if (ctx.Param("what") == "linger") {
             asio::steady_timer t(ctx.Executor(), linger_);
             co_await t.async_wait(asio::use_awaitable);
           }
           co_return Text(200, std::to_string(got.size()) + ":" +
                                   std::to_string(std::hash<std::string>{}(got)) + ":" +
                                   (read_deadline ? "d" : "-"));
         },
         limits},
        {"POST", "/raw",
         [](RequestContext& ctx) -> asio::awaitable<Response> { co_return Text(200, ctx.Body()); }},
        {"GET", "/ping", [](RequestContext&) -> asio::awaitable<Response> { co_return Text(200, "pong"); }},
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
  static std::string Digest(const std::string& body) {
    return std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string>{}(body)) + ":d";
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::atomic<int> calls_{0};
  std::atomic<bool> read_deadline_{true};
  std::atomic<bool> after_deadline_{false};
  std::chrono::milliseconds linger_{0};
  std::mutex mu_;
  std::string last_error_;
};

TEST_F(StreamTest, ABodyOverTheBufferedLimitIsReadWholeOnAStreamedRouteOnly) {
  StartWith({});
  const std::string body = Pattern(300000);
  // Content-Length, chunked in odd pieces, and gzip-encoded: the handler reads the same bytes.
  Conn c(Port());
  c.Write(Head("/stream/x", body.size()) + body);
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Digest(body));

  // Keep-alive: a body read to its end leaves the connection ready for the next request.
  std::string chunked = "POST /stream/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 4093) {
    const std::string piece = body.substr(at, 4093);
    char size[16];
    snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  c.Write(chunked);
  r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Digest(body));

  const std::string zipped = GzipOf(body);
  c.Write(Head("/stream/x", zipped.size(), "Content-Encoding: gzip\r\n") + zipped);
  r = c.Read();
  EXPECT_EQ(r.body, Digest(body));
  c.Write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body, "pong");

  // The buffered route keeps the server's limit.
  Conn b(Port());
  b.Write(Head("/raw", body.size()));
  EXPECT_EQ(b.Read().status, 413);
}

TEST_F(StreamTest, BrokenGzipFailsTheRead) {
  StartWith({});
  const std::string broken = GzipOf(Pattern(5000)).substr(0, 40);
  Conn c(Port());
  c.Write(Head("/stream/x", broken.size(), "Content-Encoding: gzip\r\n") + broken);
  Reply r = c.Read();
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "gzip: unexpected EOF");
}

TEST_F(StreamTest, EarlyAnswersComeBeforeTheBodyIsAskedFor) {
  StartWith({});
  // With "Expect: 100-continue" the client is told to send only when the handler reads: a refusal
  // comes without it, and the connection is closed since its body was never read.
  Conn refused(Port());
  refused.Write(Head("/stream/refuse", 100000, "Expect: 100-continue\r\n"));
  Reply r = refused.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "refused early");
  EXPECT_EQ(r.headers[bhttp::field::connection], "close");
  EXPECT_TRUE(refused.ClosedByServer());

  Conn accepted(Port());
  const std::string body = Pattern(5000);
  accepted.Write(Head("/stream/x", body.size(), "Expect: 100-continue\r\n"));
  ASSERT_TRUE(accepted.GotContinue());
  accepted.Write(body);
  EXPECT_EQ(accepted.Read().body, Digest(body));

  // A client that sends its body at once still reads the early answer whole.
  Conn eager(Port());
  eager.Write(Head("/stream/refuse", 200000) + Pattern(200000));
  EXPECT_EQ(eager.Read().body, "refused early");

  // A handler that stops reading half-way: answered, then the connection is closed.
  Conn half(Port());
  half.Write(Head("/stream/half", 5000) + Pattern(5000));
  EXPECT_EQ(half.Read().body, "enough");
  EXPECT_TRUE(half.ClosedByServer());
}

TEST_F(StreamTest, TheRoutesOwnLimits) {
  StartWith({}, StreamLimits{.MaxBytes = 10000, .IdleTimeout = 300ms});
  // A declared length over the limit: 413 before the handler runs.
  Conn declared(Port());
  declared.Write(Head("/stream/x", 10001));
  EXPECT_EQ(declared.Read().status, 413);
  EXPECT_EQ(calls_.load(), 0);

  // A chunked body that grows over the limit: 413 whatever the handler answered.
  Conn chunked(Port());
  std::string req = "POST /stream/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) req += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  chunked.Write(req + "0\r\n\r\n");
  Reply r = chunked.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "");

  // A client that stalls in the middle of its body: the read fails after the idle time-out, and
  // the connection is closed.
  Conn stalled(Port());
  stalled.Write(Head("/stream/x", 5000) + Pattern(2000));
  EXPECT_TRUE(stalled.ClosedByServer());
  auto last_error = [this] {
    std::lock_guard lock(mu_);
    return last_error_;
  };
  EXPECT_TRUE(support::WaitUntil([&] { return last_error() == "http: body read timed out"; }, 5s,
                                 "the handler's read to time out"))
      << last_error();

  // A client that goes away in the middle of its body.
  {
    Conn gone(Port());
    gone.Write(Head("/stream/x", 5000) + Pattern(2000));
  }
  EXPECT_TRUE(support::WaitUntil([&] { return server_->InFlight() == 0; }, 5s, "no request left in flight"));
}

// The request time-out does not run while the body is read (its reads have their own idle
// time-out); the work after the body has the whole time-out again.
TEST_F(StreamTest, TheRequestTimeOutPausesWhileTheBodyIsRead) {
  ServerSettings s;
  s.Timeout = 300;
  StartWith(s);
  Conn slow(Port());
  const std::string body = Pattern(6000);
  slow.Write(Head("/stream/x", body.size()));
  for (size_t at = 0; at < body.size(); at += 1000) {
    // Not a wait: the body arrives slowly, longer in all than the request's time-out.
    std::this_thread::sleep_for(150ms);
    slow.Write(body.substr(at, 1000));
  }
  Reply r = slow.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Digest(body));
  EXPECT_FALSE(read_deadline_.load()) << "no deadline while reading";
  EXPECT_TRUE(after_deadline_.load()) << "a deadline again once the body has ended";

  linger_ = 1000ms;
  Conn late(Port());
  late.Write(Head("/stream/linger", 10) + "0123456789");
  r = late.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Request Timeout");
}

TEST_F(StreamTest, AStreamedRequestHoldsItsPlaceInFlight) {
  ServerSettings s;
  s.MaxConns = 1;
  StartWith(s);
  Conn upload(Port());
  upload.Write(Head("/stream/x", 2000) + Pattern(1000));
  ASSERT_TRUE(support::WaitUntil([&] { return calls_.load() > 0; }, 5s, "the upload's handler to start"));
  Conn other(Port());
  other.Write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.Read().status, 503);
  upload.Write(Pattern(2000).substr(1000));
  EXPECT_EQ(upload.Read().status, 200);
  EXPECT_TRUE(support::WaitUntil([&] { return server_->InFlight() == 0; }, 5s, "no request left in flight"));
}

}  // namespace
}  // namespace tav::http
