// Cost of one request authorization against the fake identity service on loopback, next to the bare
// cost of the same HTTP exchange from a keep-alive Beast client on the calling thread. Sequential
// calls, so the figure is latency per call, not throughput.
//
//   bench_authorizate [CALLS]   prints "authorizate_us A bare_us B ratio R connections C"
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/logger/logger.h"
#include "fake_platform.h"
#include "http_fake.h"
#include "pkg/httputils/httputils.h"
#include "support/io_runner.h"
#include "zelsdk/client.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

// Times two sequential loops against one fake server and prints their per-call averages and ratio.
// main warms up the client through AuthorizeLoop, reads the default HTTP client's connection
// counter, then times the same loop again and takes the counter's difference. BareBeast runs
// afterwards on its own connection, so it does not overlap the first measurement. Both durations
// go through this division, which keeps fractions: 5 ms over 2000 calls gives 2.5.
double MicrosPerCall(Clock::duration d, int calls) {
  return std::chrono::duration<double, std::micro>(d).count() / calls;
}

// Awaits each call before starting the next, so at most one is in flight, and returns how many
// came back with an error. api and ctx are held by reference and must outlive the coroutine.
asio::awaitable<int> AuthorizeLoop(const tav::zelsdk::ZelApi& api, const tav::http::RequestContext& ctx,
                                   int calls) {
  int refused = 0;
  for (int i = 0; i < calls; ++i) {
    // Built anew each round because the call below is handed it as an rvalue.
    tav::zelsdk::AurhRequest req{.Token = "bench-token"};
    auto r = co_await api.Authorizate(ctx, std::move(req));
    if (r.Err) ++refused;
  }
  co_return refused;
}

double BareBeast(int port, int calls) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  asio::ip::tcp::resolver resolver(io);
  stream.connect(resolver.resolve("127.0.0.1", std::to_string(port)));
  // Kept across rounds: a read may take in bytes past the end of one response, and they belong to
  // the next.
  beast::flat_buffer buf;
  // Started after the connect, so connection setup stays out of this average, just as the warm-up
  // keeps it out of the other.
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    beast::http::request<beast::http::string_body> req(beast::http::verb::get,
                                                       tav::fakeplatform::kAuthorizedPath, 11);
    req.set(beast::http::field::host, "127.0.0.1");
    req.set(beast::http::field::authorization, "bench-token");
    req.set(beast::http::field::content_type, "application/json");
    req.body() = "{}";
    req.prepare_payload();
    beast::http::write(stream, req);
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buf, res);
  }
  return MicrosPerCall(Clock::now() - start, calls);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  tav::logger::LogConf log_conf;
  log_conf.Level = "severe";
  (void)tav::logger::SetUp(log_conf);
  tav::fakeplatform::Options fake_options;
  fake_options.max_calls = 16;
  auto fake = tav::fakeplatform::FakePlatform::Start(fake_options);
  if (!fake) {
    std::fprintf(stderr, "%s\n", fake.error().Text().c_str());
    return 1;
  }
  asio::thread_pool pool(4);
  tav::support::IoRunner io(2);
  auto api = tav::zelsdk::NewZelApi({.EnableV2ApiAuthorization = true,
                                     .Address = (*fake)->HttpUrl(),
                                     .AuthApiPath = std::string(tav::fakeplatform::kAuthorizedPath),
                                     .AuthMethod = "GET",
                                     .ApplyExitDomainTokenApiPath = "",
                                     .ApplyExitDomainTokenMethod = "POST"},
                                    nullptr, pool);
  // One context serves both the warm-up and the timed loop, hence the distant deadline.
  tav::http::RequestContext ctx(tav::http::RawRequest{}, "127.0.0.1:1", Clock::now() + std::chrono::hours(1),
                                io.Executor());

  // Warm up: the first call opens the connection.
  io.Run(AuthorizeLoop(*api, ctx, 10));
  const int64_t opened = tav::httputils::Client::Default().ConnectionsOpened();
  const auto start = Clock::now();
  const int refused = io.Run(AuthorizeLoop(*api, ctx, calls));
  const double auth_us = MicrosPerCall(Clock::now() - start, calls);
  // If the counter stood at 1 after the warm-up and still does, this is 0: the timed calls opened
  // no connection.
  const int64_t connections = tav::httputils::Client::Default().ConnectionsOpened() - opened;
  const double bare_us = BareBeast((*fake)->HttpPort(), calls);
  pool.join();
  // A refused call may take a different time, so a single refusal discards the figures.
  if (refused > 0) {
    std::fprintf(stderr, "%d of %d authorizations refused\n", refused, calls);
    return 1;
  }
  std::printf("authorizate_us %.1f bare_us %.1f ratio %.2f connections %lld\n", auth_us, bare_us,
              auth_us / bare_us, static_cast<long long>(connections));
  return 0;
}
