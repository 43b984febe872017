/*
 * Drives the debug server over real loopback sockets: its pprof paths, HEAD on a kept connection,
 * symbol lookup, overlapping CPU profiles, stopping, and failures to listen. Tests that need a
 * serving listener hold it in Running, which calls Start on a second thread and takes the bound
 * port from WaitListening, and most of them send through Fetch, one new connection per request.
 * The tests where Start returns without serving call it directly on their own thread. The CPU
 * profiler is one per process, so a profile must have ended before another test can take one.
 */
#include "debugmode/debug_mode_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support/wait_until.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Functions whose addresses the symbol lookup must name.
extern "C" __attribute__((noinline)) int TavDebugmodeProbe(int x) { return x * 3 + 1; }
namespace tav::debugmode_test {
// The compiled name of this one is mangled, so the lookup must demangle it to answer Probe(int),
// while the C function above comes out as it stands. Without noinline the calls could be folded
// away; the address is what the test asks for.
__attribute__((noinline)) int Probe(int x) { return x * 5 + 2; }
}  // namespace tav::debugmode_test

namespace tav::debugmode {
namespace {

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Sends one request on a fresh connection and blocks until the whole reply is read. A refused
// connect, or a connection dropped before the reply is complete, throws
// boost::system::system_error, which the stop test relies on.
Reply Fetch(uint16_t port, std::string_view target, bhttp::verb method = bhttp::verb::get,
            std::string body = "") {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.body() = std::move(body);
  // Sets Content-Length from the body; without it the server could not tell where the posted
  // addresses end.
  req.prepare_payload();
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  return {static_cast<int>(res.result_int()), std::string(res[bhttp::field::content_type]), res.body()};
}

// A server running Start on a thread of its own, as the service group runs it.
class Running {
 public:
  // The tests pass port 0 and let the system choose, so the constructor waits for WaitListening
  // before anyone can ask for port(). A port of 0 afterwards means the server is not listening.
  explicit Running(std::string addr) : server_(std::move(addr)) {
    // Started in the constructor's body, when every member is initialised, because the thread
    // writes result_, which is declared after thread_.
    thread_ = std::thread([this] { result_ = server_.Start(); });
    port_ = server_.WaitListening();
  }
  ~Running() { StopAndJoin(); }
  // May be called more than once: the destructor calls it again after a test has, and then finds
  // nothing to join. The thread writes result_, so it is read only after the join.
  errors::Error StopAndJoin() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  uint16_t port() const { return port_; }

 private:
  DebugModeServer server_;
  std::thread thread_;
  errors::Error result_;
  uint16_t port_ = 0;
};

// The kernel ends each argument with a NUL. Only the last one is dropped, so "bin\0arg\0" becomes
// "bin\0arg", the form the server answers.
std::string OwnCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// A CPU profile file of gperftools starts with the header words 0, 3, 0, period, 0.
bool LooksLikeCpuProfile(const std::string& data) {
  // The header is five pointer-sized words, 40 bytes on a 64-bit machine; anything shorter cannot
  // be a profile, and the copy below would read past its end.
  if (data.size() < 5 * sizeof(uintptr_t)) return false;
  uintptr_t words[2];
  std::memcpy(words, data.data(), sizeof(words));
  return words[0] == 0 && words[1] == 3;
}

TEST(DebugModeServerTest, AnswersEveryPath) {
  Running server("127.0.0.1:0");
  ASSERT_NE(server.port(), 0);

  Reply index = Fetch(server.port(), "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.content_type.find("text/html"), std::string::npos);
  for (const char* name : {"cmdline", "heap", "profile", "symbol", "trace"}) {
    EXPECT_NE(index.body.find(name), std::string::npos) << name;
  }

  Reply cmdline = Fetch(server.port(), "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // Under ctest the binary has an argument besides its name, so the NUL separator is compared too.
  EXPECT_EQ(cmdline.body, OwnCmdline());

  Reply heap = Fetch(server.port(), "/debug/pprof/heap");
#ifdef __SANITIZE_ADDRESS__
  // Sanitizer builds have no tcmalloc: the heap profile is not available there.
  EXPECT_EQ(heap.status, 501);
#else
  EXPECT_EQ(heap.status, 200);
  EXPECT_EQ(heap.content_type, "application/octet-stream");
  // Whether tcmalloc samples depends on the environment the test was started with, so each setting
  // has its own expected reply.
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") != nullptr) {
    EXPECT_EQ(heap.body.rfind("heap profile:", 0), 0u) << heap.body.substr(0, 200);
  } else {
    EXPECT_NE(heap.body.find("heap sampling turned off"), std::string::npos) << heap.body.substr(0, 200);
  }
#endif

  // With no address posted, the symbol path still answers 1, and it does so again for two names in
  // the lookup test, so that number does not count results.
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/debug/pprof/symbol", 200, "num_symbols: 1\n"},
      {"/debug/pprof/trace", 501, "not supported\n"},
      {"/debug/pprof/goroutine", 404, "Unknown profile\n"},
      {"/metrics", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Reply r = Fetch(server.port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Fetch does not follow redirects, so the 301 for the path without its final slash is seen as
  // such.
  EXPECT_EQ(Fetch(server.port(), "/debug/pprof").status, 301);
}

// HEAD gets the headers a GET would, without the body, so the next request on the connection is read
// from where it starts.
TEST(DebugModeServerTest, HeadAnswersWithoutABodyOnAKeptConnection) {
  Running server("127.0.0.1:0");
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  beast::flat_buffer buf;
  for (bhttp::verb method : {bhttp::verb::head, bhttp::verb::get}) {
    bhttp::request<bhttp::string_body> req{method, "/debug/pprof/", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(sock, req);
    bhttp::response_parser<bhttp::string_body> parser;
    // A HEAD reply announces a length but sends no body. Without skip the parser would wait for
    // bytes that never come.
    parser.skip(method == bhttp::verb::head);
    bhttp::read(sock, buf, parser);
    auto res = parser.release();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res[bhttp::field::content_length], "0");
    EXPECT_EQ(res.body().empty(), method == bhttp::verb::head);
  }
  EXPECT_EQ(buf.size(), 0u);  // nothing was left over from the HEAD reply
}

TEST(DebugModeServerTest, SymbolLookupNamesKnownAddressesAndSkipsTheRest) {
  Running server("localhost:0");
  ASSERT_NE(server.port(), 0);
  auto c_fn = reinterpret_cast<uintptr_t>(&TavDebugmodeProbe);
  auto cpp_fn = reinterpret_cast<uintptr_t>(&tav::debugmode_test::Probe);
  // The two entries that name nothing stand between the real addresses, so a lookup that gave up
  // at the first bad entry would miss the second function.
  std::string body = fmt::format("{:#x}+nonsense+0x0+{:#x}", c_fn, cpp_fn);
  Reply r = Fetch(server.port(), "/debug/pprof/symbol", bhttp::verb::post, body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            fmt::format("num_symbols: 1\n{:#x} TavDebugmodeProbe\n{:#x} tav::debugmode_test::Probe(int)\n",
                        c_fn, cpp_fn));
}

TEST(DebugModeServerTest, CpuProfileWaitsWithoutBlockingOtherRequests) {
  Running server("127.0.0.1:0");
  ASSERT_NE(server.port(), 0);
  // Two profiles asked for together: one runs, the other is refused at once while it runs.
  auto profile = [&] { return Fetch(server.port(), "/debug/pprof/profile?seconds=3"); };
  auto a = std::async(std::launch::async, profile);
  auto b = std::async(std::launch::async, profile);
  auto ready = [](auto& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(support::WaitUntil([&] { return ready(a) || ready(b); }, std::chrono::seconds(10),
                                 "one of the profiles to be answered"));
  const bool a_first = ready(a);
  auto& first_done = a_first ? a : b;
  auto& running = a_first ? b : a;
  Reply refused = first_done.get();
  Reply index = Fetch(server.port(), "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  // Checked after the index has been answered: the three-second profile must still be running,
  // which shows that it does not hold up other requests.
  EXPECT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the index was answered while the profile was still running";
  Reply cpu = running.get();
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("already in use"), std::string::npos) << refused.body;
  EXPECT_EQ(cpu.status, 200);
  EXPECT_EQ(cpu.content_type, "application/octet-stream");
  EXPECT_TRUE(LooksLikeCpuProfile(cpu.body)) << cpu.body.size();
}

TEST(DebugModeServerTest, StopDropsConnectionsAndEndsARunningProfile) {
  {
    Running server("127.0.0.1:0");
    ASSERT_NE(server.port(), 0);
    auto long_profile = [&]() -> std::optional<Reply> {
      try {
        return Fetch(server.port(), "/debug/pprof/profile?seconds=600");
      } catch (const boost::system::system_error&) {
        return std::nullopt;  // the connection was dropped
      }
    };
    // Of two long profiles one is refused at once; then the other one is surely running.
    auto a = std::async(std::launch::async, long_profile);
    auto b = std::async(std::launch::async, long_profile);
    auto ready = [](auto& f) {
      return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(support::WaitUntil([&] { return ready(a) || ready(b); }, std::chrono::seconds(10),
                                   "one of the profiles to be refused"));
    const bool a_first = ready(a);
    auto& refused = a_first ? a : b;
    auto& running = a_first ? b : a;
    std::optional<Reply> refused_reply = refused.get();
    ASSERT_TRUE(refused_reply.has_value());
    ASSERT_EQ(refused_reply->status, 500);
    // Start has returned once this does, long before the 600 seconds are over, and a requested
    // stop counts as success.
    EXPECT_TRUE(server.StopAndJoin().Ok());
    EXPECT_FALSE(running.get().has_value());
    EXPECT_THROW(Fetch(server.port(), "/debug/pprof/"), boost::system::system_error);
  }
  // The profiler was released: a new listener can profile again.
  Running again("127.0.0.1:0");
  // Had the stopped server kept the profiler, this would be refused with 500, as the second of two
  // profiles is.
  Reply profile = Fetch(again.port(), "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(profile.status, 200);
  EXPECT_TRUE(LooksLikeCpuProfile(profile.body));
}

TEST(DebugModeServerTest, ListenFailuresAreErrors) {
  asio::io_context ioc;
  // Holds a free port for the whole test, so that binding to it must fail.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = taken.local_endpoint().port();

  struct Case {
    std::string addr;
    std::string text;
  };
  const Case cases[] = {
      {fmt::format("127.0.0.1:{}", port),
       fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port)},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    DebugModeServer server(c.addr);
    errors::Error err = server.Start();
    ASSERT_TRUE(err) << c.addr;
    EXPECT_EQ(err.Text(), c.text);
    // After a failed Start this answers 0 instead of waiting, which keeps the constructor of
    // Running from hanging.
    EXPECT_EQ(server.WaitListening(), 0);
  }
}

TEST(DebugModeServerTest, StopBeforeStartMakesStartReturnAtOnce) {
  DebugModeServer server("127.0.0.1:0");
  // The stop has to be remembered: if it were lost, Start would serve on this thread and the test
  // would never end.
  server.Stop();
  EXPECT_TRUE(server.Start().Ok());
  EXPECT_EQ(server.WaitListening(), 0);
}

}  // namespace
}  // namespace tav::debugmode
