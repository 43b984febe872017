// The operator listener's probes. Liveness answers 200 while the process serves, whatever its
// dependencies do. Readiness names Redis, the database and each backend, answers 503 while one of
// them does not answer (a hung one included: each check has its bound) and 200 again once it does,
// and turns 503 first thing in a graceful stop, while the terminal listener drains.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/gateway.h"
#include "support/tcp_proxy.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string MetricsBlock(int port) {
  return "Metrics:\n  Enable: true\n  ListenOn: 127.0.0.1:" + std::to_string(port) + "\n";
}

struct Probe {
  int status = 0;
  json::object body;
};

Probe Ask(int port, const std::string& path) {
  HttpReply r = Http(port, "GET", path);
  Probe p{r.status, {}};
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (!ec && v.is_object()) p.body = v.as_object();
  EXPECT_EQ(r.headers["content-type"], "application/json") << path;
  return p;
}

// Whether each dependency of a readiness answer is ok, in the order redis, database, management,
// monitor.
std::vector<bool> Oks(const Probe& p) {
  std::vector<bool> out;
  for (const char* name : {"redis", "database", "management", "monitor"}) {
    const auto* checks = p.body.if_contains("checks");
    const auto* check = checks && checks->is_object() ? checks->as_object().if_contains(name) : nullptr;
    out.push_back(check && check->is_object() && check->as_object().at("ok").as_bool());
  }
  return out;
}

// The gateway's database behind a relay that can take it away.
class DatabaseRelay {
 public:
  DatabaseRelay()
      : relay_(Env("TAV_TEST_MYSQL_HOST", "127.0.0.1"), std::stoi(Env("TAV_TEST_MYSQL_PORT", "13306"))),
        port_(Env("TAV_TEST_MYSQL_PORT", "13306")) {
    ::setenv("TAV_TEST_MYSQL_PORT", std::to_string(relay_.Port()).c_str(), 1);
  }
  void Restore() { ::setenv("TAV_TEST_MYSQL_PORT", port_.c_str(), 1); }
  ~DatabaseRelay() { Restore(); }
  support::TcpProxy& relay() { return relay_; }

 private:
  support::TcpProxy relay_;
  std::string port_;
};

TEST(Probes, ReadinessNamesEachDependencyAndFollowsItsFailures) {
  const int port = FreePort();
  DatabaseRelay db;
  Gateway gw(MetricsBlock(port));
  db.Restore();

  Probe ready = Ask(port, "/readyz");
  ASSERT_EQ(ready.status, 200) << json::serialize(ready.body);
  EXPECT_EQ(ready.body.at("status").as_string(), "ready");
  EXPECT_EQ(Oks(ready), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(ready.body.at("checks").at("management").at("endpoints").as_int64(), 1);
  EXPECT_EQ(ready.body.at("checks").at("management").at("reachable").as_int64(), 1);

  // One dependency at a time: readiness names it and comes back when it does; liveness never moves.
  struct Case {
    const char* name;
    std::function<void()> fail, heal;
    std::vector<bool> oks;
  } cases[] = {
      {"redis hangs", [&] { gw.redis().Pause(); }, [&] { gw.redis().Resume(); }, {false, true, true, true}},
      {"database gone",
       [&] { db.relay().SetDown(true); },
       [&] { db.relay().SetDown(false); },
       {true, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    Probe down = Ask(port, "/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body.at("status").as_string(), "not ready");
    EXPECT_EQ(Oks(down), c.oks) << json::serialize(down.body);
    EXPECT_EQ(Ask(port, "/livez").status, 200);
    c.heal();
    EXPECT_TRUE(support::WaitUntil([&] { return Ask(port, "/readyz").status == 200; }, 10s, "ready again"));
  }

  // The backends gone (both are the fake platform): each is named, with the addresses it knew.
  gw.fake().Stop();
  Probe no_backend = Ask(port, "/readyz");
  EXPECT_EQ(no_backend.status, 503);
  EXPECT_EQ(Oks(no_backend), (std::vector<bool>{true, true, false, false}))
      << json::serialize(no_backend.body);
  const auto& management = no_backend.body.at("checks").at("management").as_object();
  EXPECT_EQ(management.at("endpoints").as_int64(), 1);
  EXPECT_EQ(management.at("reachable").as_int64(), 0);
  EXPECT_FALSE(management.at("error").as_string().empty());
  Probe live = Ask(port, "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body.at("status").as_string(), "live");
  // The public health route stays as it was: Redis only.
  EXPECT_EQ(gw.Request("GET", "/health").status, 200);
}

TEST(Probes, AGracefulStopTurnsReadinessFirstThenDrains) {
  const int port = FreePort();
  Gateway gw(MetricsBlock(port) + "ShutdownWaitTime: 5s\n");
  // A heartbeat that is still in flight when the signal comes.
  gw.Script(std::string(R"({"method":")") + M("QueryClientInfo") + R"(","delay_ms":1500,"response":{}})");
  ASSERT_EQ(Ask(port, "/readyz").status, 200);
  HttpReply slow;
  std::atomic<bool> answered{false};
  std::thread post([&] {
    slow = gw.Post(R"({"RegisterInfo":{"RegisterCode":"gs-probe","Devsn":"h"}})", "/monit/server/gs-probe");
    answered = true;
  });
  ASSERT_TRUE(support::WaitUntil([&] { return !gw.fake().Calls(M("QueryClientInfo")).empty(); }, 5s,
                                 "the heartbeat in flight"));
  gw.proc().Signal(SIGTERM);
  // While the heartbeat drains: not ready, still live, still scraped; the terminal port takes nothing new.
  Probe stopping;
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        stopping = Ask(port, "/readyz");
        return stopping.status == 503;
      },
      5s, "readiness 503"));
  EXPECT_EQ(stopping.body.at("status").as_string(), "stopping");
  EXPECT_FALSE(answered) << "the heartbeat was answered before readiness turned";
  EXPECT_EQ(Ask(port, "/livez").status, 200);
  EXPECT_EQ(Http(port, "GET", "/metrics").status, 200);
  EXPECT_TRUE(support::WaitUntil([&] { return gw.Request("GET", "/health").status == 0; }, 5s,
                                 "the terminal listener closed"));
  post.join();
  EXPECT_EQ(slow.status, 200) << slow.body;
  Exit e = gw.proc().Wait(15s);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0) << gw.Output();
  EXPECT_EQ(Http(port, "GET", "/livez").status, 0);
}

}  // namespace
}  // namespace tav::e2e
