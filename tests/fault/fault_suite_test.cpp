// The fault suite: the built gateway under a steady heartbeat load from the terminal simulator while
// each of its dependencies fails in turn and heals: Redis killed and restarted (and, on a port of the
// kernel's ephemeral range, down for six seconds with the gateway's dials counted), Redis hung, MariaDB
// restarted, MariaDB hung, a backend slower than the request deadline, a backend that hangs, the
// etcd member killed and restarted, a backend that crashes and comes back on another port announced
// through etcd, a sentinel failover and a cluster slot moved between masters. Every dependency is a
// real server on loopback (private Redis, MariaDB and etcd; the fake platform's backends).
//
// For each fault it checks, and prints as figures:
//   - the fault took effect: before the fault every reply is whole, and then the gateway shows it
//     (a reply without the dependency's part, or for a fault the replies ride out by design, a count
//     of the gateway's that rises), so that an injector that does nothing cannot pass;
//   - every heartbeat is answered 200 (its part of the reply left out while the dependency is
//     away, never 503 or a dropped connection), and the process never exits;
//   - after healing the replies are whole again without a restart, and how long that took;
//   - no report is lost silently: every answered heartbeat's status report reached the monitor
//     backend or its loss is in the gateway's log.
//
// A reply is whole when it carries a marker from each dependency: "region" from the management
// backend, "AllowVncAuto" from Redis, and a process list read from MariaDB (the simulated terminals
// are new to the platform, so every heartbeat reads it).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/operations/scrape.h"
#include "etcd_registration.h"
#include "fake_platform.h"
#include "integration/rpc/etcd_server.h"
#include "pkg/qredis/key_slot.h"
#include "simulator.h"
#include "support/e2e_process.h"
#include "support/mariadb_server.h"
#include "support/redis_cluster.h"
#include "support/redis_sentinel.h"
#include "support/redis_server.h"
#include "support/tcp_proxy.h"
#include "support/wait_until.h"

namespace tav::fault {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

// The load and the time line of one fault: a steady rate of heartbeats, kBaseline of normal
// service, the fault for its hold time, then kAfter to heal.
constexpr double kRate = 40;
constexpr auto kBaseline = 2s;
constexpr auto kAfter = 6s;
// The request time-out of the gateway under test.
constexpr int kTimeoutMs = 3000;

constexpr const char* kManagementKey = "fault.management";
constexpr const char* kMonitorKey = "fault.monitor";
constexpr const char* kRegion = "fault-region";
constexpr const char* kVnc = "fault-vnc";
constexpr const char* kProcess = "fault-proc";

std::string M(const char* method) {
  return std::string("/orvel.service.tav.management.Management/") + method;
}
std::string Mon(const char* method) { return std::string("/orvel.service.tav.monitor.Monitor/") + method; }

// What the backends answer: the management service knows the terminals' region but not their
// registration (so they count as new and read the process lists from the database).
std::string BaseScript() {
  return std::string(R"({"rules":[{"method":")") + M("QueryClientInfo") +
         R"(","response":{"config":{"region":")" + kRegion + R"("}}}]})";
}

// The same with every lookup answered only after the request's deadline.
std::string SlowScript() {
  std::string rules;
  for (const char* m : {"QueryUserInformation", "QueryClientInformation", "QueryClientInfo",
                        "QueryClientBacklogCommand", "QueryClientUpdateInformation"}) {
    rules += std::string(rules.empty() ? "" : ",") + R"({"method":")" + M(m) + R"(","delay_ms":)" +
             std::to_string(kTimeoutMs + 2000) + R"(,"response":{}})";
  }
  return R"({"rules":[)" + rules + "]}";
}

// One instance of the platform's backends as the gateway finds it: the fake platform (management
// and monitor) behind a relay that can hang, registered in etcd under a short lease.
class Backend {
 public:
  explicit Backend(const std::string& etcd) {
    auto fake = fakeplatform::FakePlatform::Start({});
    if (!fake) throw std::runtime_error(fake.error().Text());
    fake_ = std::move(*fake);
    if (auto err = fake_->LoadScript(BaseScript())) throw std::runtime_error(err.Text());
    const std::string grpc = fake_->GrpcAddress();
    const size_t colon = grpc.rfind(':');
    relay_ = std::make_unique<support::TcpProxy>(grpc.substr(0, colon), std::stoi(grpc.substr(colon + 1)));
    auto reg = fakeplatform::EtcdRegistration::Register(
        etcd, {{kManagementKey, relay_->Address()}, {kMonitorKey, relay_->Address()}}, 5);
    if (!reg) throw std::runtime_error(reg.error().Text());
    registration_ = std::move(*reg);
  }
  // The backend dies: its connections reset and calls in flight fail; its registration stays in
  // etcd until its lease runs out, as a crashed process's does.
  void Crash() {
    registration_->Abandon();
    relay_.reset();
    fake_->Stop();
  }
  fakeplatform::FakePlatform& fake() { return *fake_; }
  support::TcpProxy& relay() { return *relay_; }

 private:
  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  std::unique_ptr<support::TcpProxy> relay_;
  std::unique_ptr<fakeplatform::EtcdRegistration> registration_;
};

// The gateway process with its configuration; redis_block is the YAML of its Redis block.
class Gateway {
 public:
  Gateway(const std::string& redis_block, const std::string& etcd, int mysql_port) {
    port_ = e2e::FreePort();
    metrics_port_ = e2e::FreePort();
    dir_ = e2e::TempDir();
    const std::string conf =
        "Name: tavservice\nHost: 127.0.0.1\nPort: " + std::to_string(port_) +
        "\nTimeout: " + std::to_string(kTimeoutMs) +
        "\nLog:\n  Mode: console\n  Encoding: plain\n  Level: error\n" + redis_block +
        "ManagementRpc:\n  Etcd:\n    Hosts: [" + etcd + "]\n    Key: " + kManagementKey +
        "\n  Timeout: 2000\n  NonBlock: true\n"
        "MonitorRpc:\n  Etcd:\n    Hosts: [" +
        etcd + "]\n    Key: " + kMonitorKey +
        "\n  Timeout: 2000\n  NonBlock: true\n"
        "Sync:\n  Retry: 1\n  Timeout: 10s\n"
        "database-config:\n  host: 127.0.0.1\n  port: " +
        std::to_string(mysql_port) +
        "\n  database: tav\n  username: tav\n  password: tav\n  timeout: 2s\n"
        "UserLoginLimit: 3\nEnableExitDomainByServer: true\nEnablePushUserMessage: true\n"
        "InvokeFilesMonitor: true\nInvokeFilesProtect: true\n"
        "Metrics:\n  Enable: true\n  ListenOn: 127.0.0.1:" +
        std::to_string(metrics_port_) + "\n";
    e2e::WriteFile(dir_ + "/tav.yaml", conf);
    proc_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{e2e::BinaryPath(), "-f", dir_ + "/tav.yaml"}, dir_);
    if (e2e::HttpWhenUp(port_, "/health").status != 200) {
      throw std::runtime_error("the gateway did not start: " + proc_->Stderr() + proc_->Stdout());
    }
  }
  ~Gateway() {
    proc_->Signal(SIGTERM);
    proc_->Wait(15s);
  }
  int Port() const { return port_; }
  int MetricsPort() const { return metrics_port_; }
  bool Running() { return !proc_->Wait(0ms).exited; }
  std::string Output() { return proc_->Stdout() + proc_->Stderr(); }
  // The sum of every series of a metric (a counter's total over its labels); -1 when the metrics do not
  // answer.
  double Count(const std::string& metric) {
    const std::string text = e2e::Scrape(metrics_port_);
    return text.empty() ? -1 : e2e::SumOf(text, metric);
  }

 private:
  int port_ = 0;
  int metrics_port_ = 0;
  std::string dir_;
  std::unique_ptr<e2e::Process> proc_;
};

// One heartbeat as the load saw it.
struct Sample {
  Clock::time_point sent;
  Clock::duration took{};
  bool answered = false;  // status 200 with a flushInterval
  bool whole = false;     // and every dependency's marker in it
  std::string error;
};

// The steady load of one fault: simulated terminals "<prefix><n>" posting at kRate for the given
// time; every heartbeat's outcome is kept.
class Load {
 public:
  Load(int port, std::string prefix, Clock::duration length) {
    agentsim::Options o;
    o.targets = {"127.0.0.1:" + std::to_string(port)};
    o.rate = kRate;
    o.terminals = 200;
    o.duration = std::chrono::duration<double>(length).count();
    o.concurrency = 256;
    o.threads = 2;
    o.quiet = true;
    o.timeout = 10;
    o.packet.devsn_prefix = std::move(prefix);
    o.on_reply = [this](const agentsim::Exchanged& e) {
      Sample s;
      s.sent = e.sent;
      s.took = e.took;
      s.answered = e.error.empty();
      s.error = e.error;
      s.whole = s.answered &&
                e.body.find(std::string("\"region\":\"") + kRegion + "\"") != std::string::npos &&
                e.body.find(std::string("\"AllowVncAuto\":\"") + kVnc + "\"") != std::string::npos &&
                e.body.find(kProcess) != std::string::npos;
      std::lock_guard lock(mu_);
      samples_.push_back(std::move(s));
    };
    sim_ = std::make_unique<agentsim::Simulator>(o);
    thread_ = std::thread([this] { sim_->Run(); });
    // The simulator starts on the next whole second; the time line starts with its first reply.
    if (auto first = support::WaitUntil([this] { return Count() > 0; }, 10s, "the load's first reply", 10ms);
        !first) {
      Wait();
      throw std::runtime_error(first.message());
    }
  }
  ~Load() { Wait(); }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  std::vector<Sample> Samples() {
    std::lock_guard lock(mu_);
    auto out = samples_;
    std::sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) { return a.sent < b.sent; });
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Sample> samples_;
  std::unique_ptr<agentsim::Simulator> sim_;
  std::thread thread_;
};

struct Fault {
  std::string name;
  std::function<void()> inject;
  std::function<void()> heal;  // none: the fault heals by itself (a failover)
  Clock::duration hold{};      // between injecting and healing
  // What shows that the fault took effect. Empty: a reply sent after the injection lacks a part (the
  // dependency was really away). Else a metric of the gateway's that the fault must raise, for a
  // fault whose replies stay whole by design.
  std::string rises{};
};

struct Figures {
  std::string name;
  double down_s = 0;  // from injecting to healing
  size_t sent = 0, answered = 0, whole = 0, degraded = 0, failed = 0;
  // Replies before the injection: whole ones, and those answered not whole before it, after the first whole
  // one (a gateway just started may answer its first heartbeats before it has found every dependency).
  size_t whole_before = 0, degraded_before = 0;
  size_t degraded_after = 0;  // replies sent after the injection that were not whole
  double rise = 0;            // of the fault's metric, when it names one
  bool took_effect = false;
  std::string evidence;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double recovered_s = -1;  // after healing; -1: the replies never became whole again
  size_t reports_delivered = 0, reports_logged = 0;
  std::string first_failure;
  long reports_lost() const { return static_cast<long>(answered) - static_cast<long>(reports_delivered); }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

size_t CountLines(const std::string& text, const std::string& a, const std::string& b) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(a, at)) != std::string::npos; at += a.size()) {
    const size_t eol = text.find('\n', at);
    const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    if (line.find(b) != std::string::npos) ++n;
  }
  return n;
}

class FaultSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new rpc::testing::EtcdServer(/*own=*/true);
    mysql_ = new support::MariaDbServer();
    mysql_->Sql(std::string("INSERT INTO monitor_config (param_type, param_value) VALUES ('processes','") +
                kProcess + "')");
    backends_ = new std::vector<std::unique_ptr<Backend>>();
    backends_->push_back(std::make_unique<Backend>(etcd_->Address()));
  }
  static void TearDownTestSuite() {
    delete backends_;
    delete mysql_;
    delete etcd_;
    std::printf(
        "\nfault suite figures (rate %.0f/s, request time-out %d ms, baseline %llds, after healing %llds):\n",
        kRate, kTimeoutMs, static_cast<long long>(kBaseline.count()), static_cast<long long>(kAfter.count()));
    std::printf("%-20s %6s %6s %8s %8s %6s %8s %8s %9s %10s %9s %6s %7s\n", "fault", "down_s", "sent",
                "answered", "degraded", "failed", "p99_ms", "max_ms", "recover_s", "delivered", "lost",
                "logged", "silent");
    for (const Figures& f : figures_) {
      const long silent = std::max<long>(0, f.reports_lost() - static_cast<long>(f.reports_logged));
      std::printf("%-20s %6.1f %6zu %8zu %8zu %6zu %8.0f %8.0f %9.2f %10zu %9ld %6zu %7ld\n", f.name.c_str(),
                  f.down_s, f.sent, f.answered, f.degraded, f.failed, f.p99_ms, f.max_ms, f.recovered_s,
                  f.reports_delivered, f.reports_lost(), f.reports_logged, silent);
    }
    std::fflush(stdout);
  }

  // Every status report the backends received from the terminals of prefix, by its unique id.
  static size_t Delivered(const std::string& prefix) {
    std::set<std::string> ids;
    for (const auto& b : *backends_) {
      for (const auto& call : b->fake().Calls(Mon("ReportClientStatusInformation"))) {
        if (call.devsn.rfind(prefix, 0) != 0) continue;
        const auto* uuid = call.request.is_object() ? call.request.as_object().if_contains("uuid") : nullptr;
        ids.insert(uuid ? json::serialize(*uuid) : call.devsn + std::to_string(call.unix_ms));
      }
    }
    return ids.size();
  }

  // Runs one fault under the load and checks and keeps its figures.
  Figures Run(Gateway& gw, const Fault& fault) {
    const std::string prefix = "f" + std::to_string(figures_.size()) + "-";
    Figures f;
    f.name = fault.name;
    Clock::time_point injected, healed;
    const double count_before = fault.rises.empty() ? 0 : gw.Count(fault.rises);
    {
      Load load(gw.Port(), prefix, kBaseline + fault.hold + kAfter);
      // Not waits for anything: the time line of normal service, the fault and the healing.
      std::this_thread::sleep_for(kBaseline);
      injected = Clock::now();
      fault.inject();
      std::this_thread::sleep_until(injected + fault.hold);
      if (fault.heal) fault.heal();
      healed = Clock::now();
      load.Wait();
      const auto samples = load.Samples();
      f.down_s = std::chrono::duration<double>(healed - injected).count();
      f.sent = samples.size();
      std::vector<double> took;
      for (const auto& s : samples) {
        took.push_back(Ms(s.took));
        if (!s.answered) {
          ++f.failed;
          if (f.first_failure.empty()) f.first_failure = s.error;
        } else if (s.whole) {
          ++f.whole;
          f.whole_before += s.sent < injected;
        } else {
          ++f.degraded;
          if (s.sent >= injected) {
            ++f.degraded_after;
          } else if (f.whole_before > 0 && s.sent + s.took < injected) {
            // (A heartbeat still in the gateway's hands when the fault came may rightly lack a part.)
            ++f.degraded_before;
          }
        }
        f.answered += s.answered;
      }
      std::sort(took.begin(), took.end());
      if (!took.empty()) {
        f.p50_ms = took[took.size() / 2];
        f.p99_ms = took[std::min(took.size() - 1, took.size() * 99 / 100)];
        f.max_ms = took.back();
      }
      // Whole again: the first heartbeat sent after healing from which on every reply was whole.
      size_t from = samples.size();
      while (from > 0 && samples[from - 1].whole && samples[from - 1].sent >= healed) --from;
      const bool last_whole = !samples.empty() && samples.back().whole;
      if (last_whole && from < samples.size()) {
        f.recovered_s =
            std::chrono::duration<double>(samples[from].sent + samples[from].took - healed).count();
      }
    }
    // What shows the fault took effect: the replies, or the gateway's own count.
    if (fault.rises.empty()) {
      f.took_effect = f.degraded_after > 0;
      f.evidence = std::to_string(f.degraded_after) + " replies without a part";
    } else {
      const double count_after = gw.Count(fault.rises);
      f.rise = count_after - count_before;
      f.took_effect = count_before >= 0 && count_after >= 0 && f.rise > 0;
      f.evidence = fault.rises + " " + std::to_string(count_before) + " -> " + std::to_string(count_after);
    }
    // The reports still on their way (retries, a backend that was hung) end within the task
    // manager's time-out.
    const std::string output_key = "reportClientStatus." + prefix;
    (void)support::WaitUntil(
        [&] {
          f.reports_delivered = Delivered(prefix);
          const std::string out = gw.Output();
          f.reports_logged = CountLines(out, "sync task gave up", output_key) +
                             CountLines(out, "submit task to report client " + prefix, "status fail");
          return static_cast<long>(f.reports_delivered + f.reports_logged) >= static_cast<long>(f.answered);
        },
        15s, "every answered heartbeat's report delivered or logged as lost", 100ms);
    std::printf(
        "fault %s: down %.1f s; took effect: %s; heartbeats %zu sent, %zu answered (%zu whole, %zu "
        "degraded), %zu failed; latency p50 %.0f ms p99 %.0f ms max %.0f ms; whole again %.2f s after "
        "healing; status reports %zu answered, %zu delivered, %ld lost, %zu lost and logged\n",
        f.name.c_str(), f.down_s, f.evidence.c_str(), f.sent, f.answered, f.whole, f.degraded, f.failed,
        f.p50_ms, f.p99_ms, f.max_ms, f.recovered_s, f.answered, f.reports_delivered, f.reports_lost(),
        f.reports_logged);
    std::fflush(stdout);

    // First the fault itself: normal service before it, and the gateway saw it. Without this the
    // checks below would pass just as well for a fault that never happened.
    EXPECT_GT(f.whole_before, 0u) << fault.name << ": no whole reply before the fault";
    EXPECT_EQ(f.degraded_before, 0u) << fault.name << ": replies were not whole before the fault";
    EXPECT_TRUE(f.took_effect) << fault.name << ": nothing shows that the fault took effect (" << f.evidence
                               << ")";
    EXPECT_GT(f.sent, 0u) << fault.name;
    EXPECT_EQ(f.failed, 0u) << fault.name << ": first failure " << f.first_failure;
    EXPECT_GE(f.recovered_s, 0) << fault.name << ": the replies were not whole again after healing";
    EXPECT_LE(f.reports_lost(), static_cast<long>(f.reports_logged))
        << fault.name << ": reports lost without a line in the log";
    EXPECT_TRUE(gw.Running()) << fault.name << ": the gateway ended\n" << gw.Output();
    for (const auto& b : *backends_) b->fake().ClearCalls();
    figures_.push_back(f);
    return f;
  }

  static rpc::testing::EtcdServer* etcd_;
  static support::MariaDbServer* mysql_;
  static std::vector<std::unique_ptr<Backend>>* backends_;
  static std::vector<Figures> figures_;
};

rpc::testing::EtcdServer* FaultSuite::etcd_ = nullptr;
support::MariaDbServer* FaultSuite::mysql_ = nullptr;
std::vector<std::unique_ptr<Backend>>* FaultSuite::backends_ = nullptr;
std::vector<Figures> FaultSuite::figures_;

TEST_F(FaultSuite, SingleRedisAndTheBackends) {
  support::RedisServer redis;
  auto seed = [&redis] { support::RedisCli(redis.Port(), {"SET", "AllowVncAuto", kVnc}); };
  seed();
  Gateway gw("Redis:\n  Host: " + redis.Address() + "\n  Timeout: 1s\n", etcd_->Address(), mysql_->Port());
  auto backend = [] { return backends_->back().get(); };

  const std::vector<Fault> faults = {
      // A restarted Redis is empty: the platform's settings are written again as it comes back.
      {"redis-restart", [&] { redis.Stop(); },
       [&] {
         redis.Start();
         seed();
       },
       4s},
      {"redis-hang", [&] { redis.Pause(); }, [&] { redis.Resume(); }, 4s},
      {"mariadb-restart", [&] { mysql_->Stop(); }, [&] { mysql_->Start(); }, 0s},
      {"mariadb-hang", [&] { mysql_->Pause(); }, [&] { mysql_->Resume(); }, 4s},
      {"backend-slow", [&] { ASSERT_FALSE(backend()->fake().LoadScript(SlowScript())); },
       [&] { ASSERT_FALSE(backend()->fake().LoadScript(BaseScript())); }, 4s},
      {"backend-hang", [&] { backend()->relay().Freeze(); }, [&] { backend()->relay().Thaw(); }, 4s},
      // Known backends keep serving while etcd is away: the replies stay whole, and the gateway's watch
      // of the backends' keys starts over.
      {"etcd-restart", [&] { etcd_->Stop(); }, [&] { etcd_->Start(); }, 3s,
       "tav_rpc_discovery_watch_restarts_total"},
      // The backend's process dies; a new one comes up on other ports and registers in etcd.
      {"backend-crash-move", [&] { backend()->Crash(); },
       [&] { backends_->push_back(std::make_unique<Backend>(etcd_->Address())); }, 2s},
  };
  for (const auto& fault : faults) Run(gw, fault);
}

// The first line of the metrics that begins with series, as a number; 0 when absent.
double Scraped(int port, const std::string& series) {
  const std::string text = e2e::Http(port, "GET", "/metrics").body;
  for (size_t at = text.find(series + " "); at != std::string::npos; at = text.find(series + " ", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
  }
  return 0;
}

// Redis on a port of the kernel's ephemeral range, down for six seconds under the load: the
// gateway's dials to it are paced (a few dozen, not thousands: each would take an ephemeral port,
// one of them possibly Redis's own, and connect to itself), Redis starts again on its port, and the
// replies are whole again.
TEST_F(FaultSuite, RedisOutageOnAnEphemeralPort) {
  support::RedisServer redis;
  int first = 0, last = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
  ASSERT_GE(redis.Port(), first);
  ASSERT_LE(redis.Port(), last);
  auto seed = [&redis] { support::RedisCli(redis.Port(), {"SET", "AllowVncAuto", kVnc}); };
  seed();
  Gateway gw("Redis:\n  Host: " + redis.Address() + "\n  Timeout: 1s\n", etcd_->Address(), mysql_->Port());
  const int metrics_port = gw.MetricsPort();
  const std::string failed = "tav_redis_dials_total{outcome=\"failed\"}";
  double dials = 0;
  bool restarted = false;
  Run(gw, {"redis-ephemeral-6s",
           [&] {
             dials = Scraped(metrics_port, failed);
             redis.Stop();
           },
           [&] {
             dials = Scraped(metrics_port, failed) - dials;
             try {
               redis.Start();
               restarted = true;
               seed();
             } catch (const std::exception& e) {
               ADD_FAILURE() << "Redis could not start again on its port: " << e.what();
             }
           },
           6s});
  std::printf("fault redis-ephemeral-6s: %.0f failed dials while Redis was down\n", dials);
  EXPECT_TRUE(restarted);
  EXPECT_GT(dials, 0);
  EXPECT_LE(dials, 60) << "the dials to the stopped Redis were not paced";
}

TEST_F(FaultSuite, SentinelFailover) {
  support::RedisSentinelSet set("faultmaster");
  set.WaitReady();
  support::RedisCli(set.Master().Port(), {"SET", "AllowVncAuto", kVnc});
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        return support::RedisCli(set.Replica().Port(), {"GET", "AllowVncAuto"}) == std::string(kVnc) + "\n";
      },
      5s, "the setting at the replica"));
  Gateway gw(
      "Redis:\n  Host: " + set.SentinelHosts() + "\n  MasterName: " + set.MasterName() + "\n  Timeout: 1s\n",
      etcd_->Address(), mysql_->Port());
  // The master dies; the sentinels promote its replica and the gateway follows them.
  Run(gw, {"sentinel-failover", [&] { set.Master().Stop(); }, {}, 0s});
}

TEST_F(FaultSuite, ClusterSlotMove) {
  support::RedisCluster cluster;
  const int slot = qredis::KeySlot("AllowVncAuto");
  const int owner = cluster.SlotOwnerPort(slot);
  support::RedisCli(owner, {"SET", "AllowVncAuto", kVnc});
  int target = -1;
  for (int port : cluster.MasterPorts()) {
    if (port != owner) target = port;
  }
  ASSERT_GT(target, 0);
  Gateway gw("Redis:\n  Host: " + cluster.Hosts() + "\n  Timeout: 1s\n", etcd_->Address(), mysql_->Port());
  // The slot of the setting the replies carry moves to another master while the load runs; the client
  // follows the redirections, so the replies stay whole and the redirections are counted.
  Run(gw, {"cluster-slot-move",
           [&] { cluster.MoveSlot(slot, target, 200ms); },
           {},
           0s,
           "tav_redis_cluster_redirections_total"});
  EXPECT_EQ(cluster.SlotOwnerPort(slot), target);
}

}  // namespace
}  // namespace tav::fault
