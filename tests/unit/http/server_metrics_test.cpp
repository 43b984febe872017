// What the server counts of every request without any work of the routes: requests by route pattern,
// method and status, their time, and the requests its own limits answered.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "core/http/server.h"
#include "core/metrics/registry.h"
#include "support/wait_until.h"

namespace tav::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The value of one series in the default registry's exposition, 0 when absent.
double Sample(const std::string& series) {
  const std::string text = metrics::Registry::Default().Expose();
  const std::string head = series + " ";
  for (size_t at = 0; (at = text.find(head, at)) != std::string::npos; at += head.size()) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + head.size()));
  }
  return 0;
}

// The rise of a series since base, waiting up to a second for it to reach want: a request is counted
// once its reply is written, which may be just after the client has read it.
double RiseOf(const std::string& series, double base, double want) {
  double rise = 0;
  (void)support::WaitUntil(
      [&] {
        rise = Sample(series) - base;
        return rise >= want;
      },
      std::chrono::seconds(1), series, std::chrono::milliseconds(10));
  return rise;
}

std::string Requests(const std::string& route, const std::string& method, int code) {
  return "tav_http_requests_total{route=\"" + route + "\",method=\"" + method + "\",code=\"" +
         std::to_string(code) + "\"}";
}
std::string Refused(const std::string& reason) {
  return "tav_http_requests_refused_total{reason=\"" + reason + "\"}";
}

// One request on a connection of its own; the status, 0 when the server closed without an answer.
int Send(uint16_t port, bhttp::verb verb, const std::string& target, std::string body = {}) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.body() = std::move(body);
  req.prepare_payload();
  boost::system::error_code ec;
  bhttp::write(s, req, ec);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res, ec);
  return ec ? 0 : static_cast<int>(res.result_int());
}

class ServerMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { metrics::SetEnabled(true); }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      serving_.join();
    }
    metrics::SetEnabled(false);
  }
  void StartWith(ServerSettings settings) {
    settings.Host = "127.0.0.1";
    settings.Port = 0;
    settings.Threads = 2;
    server_ = std::make_unique<Server>(settings);
    ASSERT_FALSE(server_->Routes().AddRoutes({
        {"GET", "/items/:id",
         [](RequestContext& ctx) -> asio::awaitable<Response> { co_return Text(200, std::string(ctx.Param("id"))); }},
        {"POST", "/items/:id",
         [](RequestContext&) -> asio::awaitable<Response> { co_return Text(400, "no"); }},
        {"GET", "/slow",
         [this](RequestContext& ctx) -> asio::awaitable<Response> {
           entered_.set_value();
           asio::steady_timer t(ctx.Executor(), std::chrono::milliseconds(400));
           co_await t.async_wait(asio::use_awaitable);
           co_return Text(200, "late");
         }},
    }));
    ASSERT_FALSE(server_->Routes().AddRoutes(
        {{"GET", "/items/:id",
          [](RequestContext&) -> asio::awaitable<Response> { co_return Text(200, "two"); }}},
        RouteOptions{"/v2", {}}));
    ASSERT_FALSE(server_->Listen());
    serving_ = std::thread([this] { server_->Start(); });
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::promise<void> entered_;
};

TEST_F(ServerMetricsTest, RequestsAreCountedByRoutePatternMethodAndStatus) {
  StartWith({});
  const uint16_t port = server_->Port();
  struct Case {
    bhttp::verb verb;
    std::string target;
    std::string series;  // what the request is counted under
  } cases[] = {
      {bhttp::verb::get, "/items/1", Requests("/items/:id", "GET", 200)},
      {bhttp::verb::get, "/items/2?x=1", Requests("/items/:id", "GET", 200)},
      {bhttp::verb::post, "/items/3", Requests("/items/:id", "POST", 400)},
      {bhttp::verb::get, "/v2/items/4", Requests("/v2/items/:id", "GET", 200)},
      {bhttp::verb::get, "/nowhere", Requests("unmatched", "GET", 404)},
      {bhttp::verb::delete_, "/items/5", Requests("unmatched", "DELETE", 405)},
      {bhttp::verb::propfind, "/items/6", Requests("unmatched", "other", 405)},
  };
  std::map<std::string, double> before;
  for (const auto& c : cases) before.try_emplace(c.series, Sample(c.series));
  const double timed = Sample("tav_http_request_duration_seconds_count{route=\"/items/:id\"}");
  for (const auto& c : cases) Send(port, c.verb, c.target);
  std::map<std::string, double> want;
  for (const auto& c : cases) want[c.series] += 1;
  for (const auto& [series, n] : want) EXPECT_EQ(RiseOf(series, before[series], n), n) << series;
  EXPECT_EQ(RiseOf("tav_http_request_duration_seconds_count{route=\"/items/:id\"}", timed, 3), 3);
}

TEST_F(ServerMetricsTest, RefusalsOfTheServersOwnLimitsAreCountedByReason) {
  ServerSettings limits;
  limits.Timeout = 100;
  limits.MaxConns = 1;
  limits.MaxBytes = 16;
  StartWith(limits);
  const uint16_t port = server_->Port();
  const double body = Sample(Refused("body_limit")), timeout = Sample(Refused("timeout")),
               conc = Sample(Refused("concurrency")), unmatched413 = Sample(Requests("unmatched", "other", 413)),
               slow503 = Sample(Requests("/slow", "GET", 503));

  EXPECT_EQ(Send(port, bhttp::verb::post, "/items/1", std::string(100, 'x')), 413);
  EXPECT_EQ(RiseOf(Refused("body_limit"), body, 1), 1);
  EXPECT_EQ(RiseOf(Requests("unmatched", "other", 413), unmatched413, 1), 1);

  // The slow handler passes its 100 ms time-out, and holds its place while it winds down: a second
  // request meanwhile is over MaxConns.
  auto slow = std::async(std::launch::async, [port] { return Send(port, bhttp::verb::get, "/slow"); });
  ASSERT_EQ(entered_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Send(port, bhttp::verb::get, "/items/1"), 503);
  EXPECT_EQ(slow.get(), 503);
  EXPECT_EQ(RiseOf(Refused("timeout"), timeout, 1), 1);
  EXPECT_EQ(RiseOf(Refused("concurrency"), conc, 1), 1);
  EXPECT_EQ(RiseOf(Requests("/slow", "GET", 503), slow503, 1), 1);
}

TEST_F(ServerMetricsTest, OpenConnectionsAreAGauge) {
  StartWith({});
  const double open = Sample("tav_http_connections_open");
  asio::io_context io;
  tcp::socket a(io), b(io);
  a.connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
  b.connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
  // The sessions start on the server's threads: wait until both are counted.
  EXPECT_TRUE(support::WaitUntil([&] { return Sample("tav_http_connections_open") == open + 2; },
                                 std::chrono::seconds(2), "two connections counted"));
  a.close();
  b.close();
  EXPECT_TRUE(support::WaitUntil([&] { return Sample("tav_http_connections_open") == open; },
                                 std::chrono::seconds(2), "the connections' end counted"));
}

}  // namespace
}  // namespace tav::http
