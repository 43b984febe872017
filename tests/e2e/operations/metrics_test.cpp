// The metrics of a running gateway, scraped from its operator listener while it serves heartbeats
// against the fake platform: the request, backend, Redis, SQL, task manager and regulator series move,
// and the failure counters rise when the fake fails a method and when Redis is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "scrape.h"
#include "support/gateway.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string HeartbeatPacket(const std::string& devsn) {
  json::object p{
      {"RegisterInfo", json::object{{"RegisterCode", devsn}, {"Devsn", "host-" + devsn}}},
      {"SysInfo", json::object{{"username", "alice"}, {"token", "1700000000.5"}, {"IP", "10.1.1.7"}}}};
  return json::serialize(p);
}

constexpr const char* kHeartbeatRoute = "/monit/server/:registercode";

std::string Requests(const std::string& route, const std::string& method, int code) {
  return "tav_http_requests_total{route=\"" + route + "\",method=\"" + method + "\",code=\"" +
         std::to_string(code) + "\"}";
}
std::string Rpc(const std::string& method, const std::string& code) {
  return "tav_rpc_client_requests_total{service=\"Management\",method=\"" + method + "\",code=\"" + code +
         "\"}";
}

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest()
      : metrics_port_(FreePort()),
        gw_("Metrics:\n  Enable: true\n  ListenOn: 127.0.0.1:" + std::to_string(metrics_port_) +
            "\n"
            "HeartbeatRegulate:\n  Enable: true\n  Driver: redis\n  MetricReportInterval: 1s\n  StartDelay: "
            "10ms\n"
            "EnableExitDomainByServer: true\n") {}

  std::string Scrape() { return e2e::Scrape(metrics_port_); }
  // Scrapes until pred holds of the scrape (work that runs after the reply), at most a few seconds.
  template <class Pred>
  std::string ScrapeUntil(Pred pred) {
    std::string text;
    (void)support::WaitUntil(
        [&] {
          text = Scrape();
          return pred(text);
        },
        5s, "the metrics to show the work", 50ms);
    return text;
  }

  int metrics_port_;
  Gateway gw_;
};

// Every series whose labels are known at start is in the first scrape, at zero: an alert on it can fire
// on its first event, and an absent series is not mistaken for a quiet one.
TEST_F(MetricsTest, TheFirstScrapeHoldsEverySeriesKnownAtStart) {
  const std::string first = Scrape();
  ASSERT_FALSE(first.empty());
  for (const char* series : {
           "tav_heartbeat_replies_total{outcome=\"ok\"}",
           "tav_heartbeat_replies_total{outcome=\"degraded\"}",
           "tav_heartbeat_replies_total{outcome=\"error\"}",
           "tav_heartbeat_degraded_total{dependency=\"management\"}",
           "tav_heartbeat_degraded_total{dependency=\"redis\"}",
           "tav_heartbeat_degraded_total{dependency=\"database\"}",
           "tav_heartbeat_phase_duration_seconds_count{phase=\"completion\"}",
           "tav_http_requests_refused_total{reason=\"shed\"}",
           "tav_http_requests_refused_total{reason=\"timeout\"}",
           "tav_http_requests_in_flight",
           "tav_pool_waiters",
           "tav_pool_submissions_refused_total{reason=\"deadline\"}",
           "tav_redis_dials_total{outcome=\"failed\"}",
           "tav_redis_cluster_redirections_total{kind=\"moved\"}",
           "tav_redis_sentinel_master_dropped_total",
           "tav_sql_statements_total{outcome=\"connection_lost\"}",
           "tav_sql_statement_duration_seconds_count{outcome=\"error\"}",
           "tav_sync_tasks_pending",
           "tav_rpc_client_no_backend_total{service=\"Management\"}",
           "tav_rpc_discovery_changes_total{service=\"Monitor\",change=\"removed\"}",
           "tav_regulator_redis_failures_total{step=\"optimize\"}",
           "tav_regulator_delays_total",
       }) {
    EXPECT_TRUE(Has(first, series)) << series;
    EXPECT_EQ(Sample(first, series), 0) << series;
  }
  // A ratio is a ratio: the CPU use that shedding compares is between 0 and 1.
  ASSERT_TRUE(Has(first, "tav_http_shedding_cpu_usage_ratio"));
  EXPECT_GE(Sample(first, "tav_http_shedding_cpu_usage_ratio"), 0);
  EXPECT_LE(Sample(first, "tav_http_shedding_cpu_usage_ratio"), 1);
}

// Prometheus's own linter on a scrape of a gateway that has served heartbeats, failures included.
TEST_F(MetricsTest, PromtoolFindsNothingToSayOfAScrape) {
  gw_.Script(std::string(R"({"method":")") + M("QueryClientBacklogCommand") +
             R"(","code":14,"message":"down"})");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(gw_.Post(HeartbeatPacket("lint-" + std::to_string(i))).status, 200);
  const std::string path = TempDir() + "/scrape.txt";
  WriteFile(path, Scrape());
  Process promtool({"/bin/sh", "-c", "promtool check metrics < " + path});
  Exit e = promtool.Wait();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0) << promtool.Stdout() << promtool.Stderr();
  EXPECT_EQ(promtool.Stdout() + promtool.Stderr(), "");
}

// A healthy heartbeat (a terminal new to the platform, no exit-domain order, no USB approval setting)
// writes its routine lines at error level and counts them apart: no failure is counted.
TEST_F(MetricsTest, HealthyHeartbeatsCountNoFailure) {
  const std::string before = Scrape();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(gw_.Post(HeartbeatPacket("healthy-" + std::to_string(i))).status, 200);
  const std::string after = ScrapeUntil([&](const std::string& t) {
    return Sample(t, "tav_heartbeat_replies_total{outcome=\"ok\"}") -
               Sample(before, "tav_heartbeat_replies_total{outcome=\"ok\"}") >=
           3;
  });
  EXPECT_EQ(SumOf(after, "tav_log_errors_total") - SumOf(before, "tav_log_errors_total"), 0) << after;
  EXPECT_GE(SumOf(after, "tav_log_routine_errors_total") - SumOf(before, "tav_log_routine_errors_total"), 3);
  EXPECT_EQ(Sample(after, "tav_heartbeat_replies_total{outcome=\"degraded\"}"), 0);
}

TEST_F(MetricsTest, AHeartbeatRunMovesTheRequestBackendRedisSqlTaskAndRegulatorSeries) {
  const std::string before = Scrape();
  ASSERT_FALSE(before.empty());
  const std::string devsn = "m-" + std::to_string(::getpid());
  for (int i = 0; i < 3; ++i) {
    HttpReply r = gw_.Post(HeartbeatPacket(devsn + "-" + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string family =
      "tav_sync_tasks_total{family=\"server.heartbeat.addClientHostsOnline\",outcome=\"ok\"}";
  // A request is counted once its reply is written, and the reports finish after the replies: the
  // scrape waits for both.
  const std::string requests = Requests(kHeartbeatRoute, "POST", 200);
  const std::string durations =
      "tav_http_request_duration_seconds_count{route=\"/monit/server/:registercode\"}";
  const std::string after = ScrapeUntil([&](const std::string& t) {
    return Sample(t, family) - Sample(before, family) >= 3 &&
           Sample(t, requests) - Sample(before, requests) >= 3 &&
           Sample(t, durations) - Sample(before, durations) >= 3;
  });
  auto delta = [&](const std::string& series) { return Sample(after, series) - Sample(before, series); };
  auto sum_delta = [&](const std::string& name, std::initializer_list<std::string> m) {
    return SumOf(after, name, m) - SumOf(before, name, m);
  };

  // The framework counted the route without any work of its own.
  EXPECT_EQ(delta(Requests(kHeartbeatRoute, "POST", 200)), 3);
  EXPECT_EQ(delta("tav_http_request_duration_seconds_count{route=\"/monit/server/:registercode\"}"), 3);
  // Backends: the three lookups of each heartbeat, timed.
  EXPECT_EQ(delta(Rpc("QueryClientInfo", "OK")), 3);
  EXPECT_EQ(
      delta(
          "tav_rpc_client_request_duration_seconds_count{service=\"Management\",method=\"QueryClientInfo\"}"),
      3);
  EXPECT_EQ(Sample(after, "tav_rpc_endpoints{service=\"Management\"}"), 1);
  // Redis, the database (the exit-domain token lookup of each new terminal), the task manager.
  EXPECT_GE(sum_delta("tav_redis_commands_total", {"outcome=\"ok\""}), 3 * 4);
  EXPECT_GT(sum_delta("tav_redis_round_trip_duration_seconds_count", {}), 0);
  EXPECT_GE(sum_delta("tav_sql_statements_total", {}), 3);
  EXPECT_GE(Sample(after, "tav_sql_sessions_open"), 1);
  EXPECT_EQ(delta(family), 3);
  // The heartbeat's own series and the regulator's.
  EXPECT_EQ(delta("tav_heartbeat_replies_total{outcome=\"ok\"}"), 3);
  for (const char* phase : {"decode", "lookups", "login_token", "tasks", "completion"}) {
    EXPECT_EQ(delta(std::string("tav_heartbeat_phase_duration_seconds_count{phase=\"") + phase + "\"}"), 3)
        << phase;
  }
  EXPECT_EQ(delta("tav_regulator_cycles_total{source=\"regulator\"}"), 3);
  EXPECT_EQ(Sample(after, "tav_regulator_limit_per_second"), 100);
  EXPECT_EQ(Sample(after, "tav_regulator_cycle_seconds"), 30);
  // The process.
  EXPECT_GT(Sample(after, "process_cpu_seconds_total"), 0);
  EXPECT_GT(Sample(after, "process_open_fds"), 0);
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"), 0);
  EXPECT_EQ(Sample(after, "tav_build_info{version=\"1.0.0\"}"), 1);
  EXPECT_GE(Sample(after, "tav_http_connections_total"), 3);
}

TEST_F(MetricsTest, AFailingBackendMethodAndAStoppedRedisRaiseTheirFailureCounters) {
  const std::string before = Scrape();
  gw_.Script(std::string(R"({"method":")") + M("QueryClientBacklogCommand") +
             R"(","code":14,"message":"down"})");
  gw_.Post(HeartbeatPacket("f-1"));
  const std::string failed = Scrape();
  // Answered without the backlog: degraded, for the management service.
  EXPECT_EQ(Sample(failed, "tav_heartbeat_replies_total{outcome=\"degraded\"}") -
                Sample(before, "tav_heartbeat_replies_total{outcome=\"degraded\"}"),
            1);
  EXPECT_EQ(Sample(failed, "tav_heartbeat_degraded_total{dependency=\"management\"}") -
                Sample(before, "tav_heartbeat_degraded_total{dependency=\"management\"}"),
            1);
  EXPECT_EQ(Sample(failed, "tav_heartbeat_replies_total{outcome=\"ok\"}"),
            Sample(before, "tav_heartbeat_replies_total{outcome=\"ok\"}"));
  EXPECT_EQ(Sample(failed, Rpc("QueryClientBacklogCommand", "Unavailable")) -
                Sample(before, Rpc("QueryClientBacklogCommand", "Unavailable")),
            1);
  // The heartbeat logged the failure and carried on: counted under the component that logged it.
  EXPECT_GE(SumOf(failed, "tav_log_errors_total", {"component=\"logic/heartbeat_post_logic\""}) -
                SumOf(before, "tav_log_errors_total", {"component=\"logic/heartbeat_post_logic\""}),
            1);

  gw_.redis().Stop();
  gw_.Post(HeartbeatPacket("f-2"));
  const std::string down = Scrape();
  EXPECT_GE(SumOf(down, "tav_redis_commands_total", {"outcome=\"failed\""}) -
                SumOf(failed, "tav_redis_commands_total", {"outcome=\"failed\""}),
            1);
  EXPECT_GE(SumOf(down, "tav_redis_dials_total", {"outcome=\"failed\""}) -
                SumOf(failed, "tav_redis_dials_total", {"outcome=\"failed\""}),
            1);
  // The regulator gave the bare cycle.
  EXPECT_EQ(Sample(down, "tav_regulator_redis_failures_total{step=\"next\"}") -
                Sample(failed, "tav_regulator_redis_failures_total{step=\"next\"}"),
            1);
  // The reply went without its Redis part: degraded, for Redis.
  EXPECT_EQ(Sample(down, "tav_heartbeat_degraded_total{dependency=\"redis\"}") -
                Sample(failed, "tav_heartbeat_degraded_total{dependency=\"redis\"}"),
            1);
  EXPECT_EQ(Sample(down, "tav_heartbeat_replies_total{outcome=\"ok\"}"),
            Sample(failed, "tav_heartbeat_replies_total{outcome=\"ok\"}"));
}

TEST_F(MetricsTest, TheOperatorListenerServesTheTextFormatAndTheTerminalPortDoesNot) {
  HttpReply r = Http(metrics_port_, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_EQ(Http(metrics_port_, "GET", "/other").status, 404);
  EXPECT_EQ(Http(metrics_port_, "POST", "/metrics").status, 405);
  EXPECT_EQ(gw_.Request("GET", "/metrics").status, 404);
}

}  // namespace
}  // namespace tav::e2e
