// The slots mode's Redis side under many callers in several gateway instances (processes) at once,
// against a redis-server or a 3-master cluster that the benchmark starts on loopback.
//
//   tav_bench_regulator_claims [--redis single|cluster] [--instances N] [--callers C] [--load herd|fleet]
//                              [--seconds S] [--cycle C] [--terminals F] [--threads T]
//
// herd:  every caller asks again as soon as it has its answer, each ask a new terminal (a restart
//        herd: every claim searches the next window); what counts is how many claims a second the
//        instances get through together (closed loop, C callers over all instances).
// fleet: F terminals, all due at the start, each coming back when its reply tells it (the reply's
//        second plus the delay, as a terminal does), served by C callers over the instances; each
//        terminal keeps to one instance. Once spread, F ÷ cycle claims a second, nearly all of them
//        a terminal keeping its second. Reported from the second window on: claims a second, the
//        share that kept their second, and how late terminals were served.
//
// Each instance is a child process with its own Redis client (two connections, as the gateway's
// default) and regulator; all share one key prefix. The result line gives claims a second over all
// instances, the Redis server's time per claim (INFO commandstats: the scripts' time, every master),
// its CPU time per claim (INFO cpu of every master), the claims per script call, and per master its
// share of the claims (the windows' statistics it holds) and of the scripts' time.
// CLAIMS_COMMANDSTATS set in the environment also prints every master's INFO commandstats.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/qredis/redis.h"
#include "pkg/regulator/regulator.h"
#include "pkg/regulator/regulator_redis.h"
#include "support/io_runner.h"
#include "support/redis_cluster.h"
#include "support/redis_server.h"

namespace {

using namespace tav;
namespace asio = boost::asio;
using namespace std::chrono_literals;

int64_t NowMs() { return regulator::UnixMilliNow(); }

struct Options {
  std::string redis = "single";
  int instances = 2;
  int callers = 512;
  std::string load = "herd";
  int64_t seconds = 0;  // 0: 10 for a herd, three cycles for a fleet
  int64_t cycle = 30;
  int64_t terminals = 1000000;
  int threads = 2;
  // Child only.
  std::string hosts;
  int instance = -1;
  int64_t start_ms = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--redis")
      o.redis = v;
    else if (k == "--instances")
      o.instances = std::stoi(v);
    else if (k == "--callers")
      o.callers = std::stoi(v);
    else if (k == "--load")
      o.load = v;
    else if (k == "--seconds")
      o.seconds = std::stoll(v);
    else if (k == "--cycle")
      o.cycle = std::stoll(v);
    else if (k == "--terminals")
      o.terminals = std::stoll(v);
    else if (k == "--threads")
      o.threads = std::stoi(v);
    else if (k == "--hosts")
      o.hosts = v;
    else if (k == "--instance")
      o.instance = std::stoi(v);
    else if (k == "--start-ms")
      o.start_ms = std::stoll(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  if (o.seconds == 0) o.seconds = o.load == "herd" ? 10 : 3 * o.cycle;
  return o;
}

constexpr const char* kPrefix = "bench:";

// ---- one instance (a child process) ----

struct Counts {
  std::atomic<int64_t> claims{0};  // answered within the measured span
  std::atomic<int64_t> kept{0};    // of those, given exactly the cycle
  std::atomic<int64_t> late_ms_max{0};
  std::atomic<int64_t> late_over_1s{0};  // served more than a second after due
};

void Max(std::atomic<int64_t>& m, int64_t v) {
  int64_t cur = m.load();
  while (v > cur && !m.compare_exchange_weak(cur, v)) {
  }
}

// The instance's terminals of a fleet, by when they are due (Unix ms); the callers take the due ones.
class Schedule {
 public:
  void Add(int64_t due, int64_t id) {
    std::lock_guard lock(mu_);
    due_.push({due, id});
  }
  // A terminal due by now, or -1 and the time of the next one.
  std::pair<int64_t, int64_t> Take(int64_t now) {
    std::lock_guard lock(mu_);
    if (due_.empty()) return {-1, now + 1000};
    auto [at, id] = due_.top();
    if (at > now) return {-1, at};
    due_.pop();
    return {id, at};
  }

 private:
  using Due = std::pair<int64_t, int64_t>;
  std::mutex mu_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
};

int RunInstance(const Options& o) {
  support::IoRunner io(o.threads);
  qredis::Config conf;
  conf.Host = o.hosts;
  auto client = io.Run(qredis::NewRedis(conf, io.Executor()));
  if (!client) {
    std::fprintf(stderr, "instance %d: %s\n", o.instance, client.error().Text().c_str());
    return 1;
  }
  auto reg =
      regulator::NewRedisRegulator(*client, io.Executor(),
                                   {regulator::WithCycleTime(o.cycle), regulator::WithRedisKeyPrefix(kPrefix),
                                    regulator::WithRegulateMode(regulator::Mode::kSlots)});
  const int callers = std::max(1, o.callers / o.instances);
  const int64_t end_ms = o.start_ms + o.seconds * 1000;
  // A fleet is measured from its second window, once its herd is spread.
  const int64_t measure_from =
      o.load == "herd" ? o.start_ms : (o.start_ms / 1000 / o.cycle + 2) * o.cycle * 1000;
  Counts counts;
  auto schedule = std::make_shared<Schedule>();
  if (o.load == "fleet") {
    for (int64_t id = o.instance; id < o.terminals; id += o.instances) schedule->Add(o.start_ms, id);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, o.start_ms - NowMs())));

  auto caller = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      int64_t now = NowMs();
      if (now >= end_ms) co_return;
      int64_t due = now;
      if (o.load == "fleet") {
        auto [id, at] = schedule->Take(now);
        if (id < 0) {
          timer.expires_after(std::chrono::milliseconds(std::clamp<int64_t>(at - now, 1, 50)));
          co_await timer.async_wait(asio::use_awaitable);
          continue;
        }
        due = at;
        const int64_t asked = now / 1000;
        const int64_t delay = co_await reg->Next();
        const int64_t replied_ms = NowMs();
        schedule->Add(replied_ms + regulator::SlotDelayAtReply(delay, asked, replied_ms / 1000) * 1000, id);
        if (replied_ms >= measure_from && replied_ms < end_ms) {
          counts.claims.fetch_add(1);
          if (delay == o.cycle) counts.kept.fetch_add(1);
          Max(counts.late_ms_max, now - due);
          if (now - due > 1000) counts.late_over_1s.fetch_add(1);
        }
        continue;
      }
      const int64_t delay = co_await reg->Next();
      if (NowMs() < end_ms) {
        counts.claims.fetch_add(1);
        if (delay == o.cycle) counts.kept.fetch_add(1);
      }
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < callers; ++i) done.push_back(asio::co_spawn(io.Executor(), caller, asio::use_future));
  for (auto& d : done) d.get();
  const double span_s = static_cast<double>(end_ms - std::max(measure_from, o.start_ms)) / 1000.0;
  std::printf(
      "instance=%d claims=%lld kept=%lld span_s=%.3f late_ms_max=%lld late_over_1s=%lld\n", o.instance,
      static_cast<long long>(counts.claims.load()), static_cast<long long>(counts.kept.load()), span_s,
      static_cast<long long>(counts.late_ms_max.load()), static_cast<long long>(counts.late_over_1s.load()));
  return 0;
}

// ---- the parent: servers, children, figures ----

std::string Field(const std::string& text, const std::string& key) {
  auto at = text.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  auto end = text.find_first_of(" ,\r\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

double Num(const std::string& s) { return s.empty() ? 0 : std::stod(s); }

struct ServerFigures {
  double script_us = 0;  // evalsha + eval
  double script_calls = 0;
  double cpu_s = 0;  // used_cpu_user + used_cpu_sys
};

ServerFigures Read(int port) {
  ServerFigures f;
  std::string stats = support::RedisCli(port, {"INFO", "commandstats"});
  for (const char* c : {"cmdstat_evalsha:", "cmdstat_eval:"}) {
    auto at = stats.find(c);
    if (at == std::string::npos) continue;
    std::string line = stats.substr(at, stats.find('\n', at) - at);
    f.script_us += Num(Field(line, "usec"));
    f.script_calls += Num(Field(line, "calls"));
  }
  std::string cpu = support::RedisCli(port, {"INFO", "cpu"});
  for (const char* c : {"used_cpu_user:", "used_cpu_sys:"}) {
    auto at = cpu.find(c);
    if (at != std::string::npos) f.cpu_s += Num(cpu.substr(at + std::strlen(c), cpu.find('\n', at) - at));
  }
  return f;
}

// Heartbeats counted in the slots mode's window statistics held by the server at port.
int64_t WindowClaims(int port) {
  std::istringstream keys(
      support::RedisCli(port, {"--scan", "--pattern", std::string(kPrefix) + "*RedisRegulatorSlots*|*"}));
  int64_t sum = 0;
  for (std::string k; std::getline(keys, k);) {
    if (k.empty()) continue;
    sum += static_cast<int64_t>(Num(Field("all=" + support::RedisCli(port, {"HGET", k, "all"}), "all")));
  }
  return sum;
}

int RunParent(const Options& o, const char* self) {
  std::unique_ptr<support::RedisServer> single;
  std::unique_ptr<support::RedisCluster> cluster;
  std::vector<int> masters;
  std::string hosts;
  if (o.redis == "cluster") {
    cluster = std::make_unique<support::RedisCluster>();
    masters = cluster->MasterPorts();
    hosts = cluster->Hosts();
  } else {
    single = std::make_unique<support::RedisServer>();
    masters = {single->Port()};
    hosts = single->Address();
  }
  std::vector<ServerFigures> before;
  for (int port : masters) {
    support::RedisCli(port, {"CONFIG", "RESETSTAT"});
    before.push_back(Read(port));
  }
  const int64_t start_ms = NowMs() + 1500 + (o.load == "fleet" ? 200 * o.instances : 0);
  std::vector<FILE*> children;
  for (int i = 0; i < o.instances; ++i) {
    std::string cmd = fmt::format(
        "'{}' --hosts {} --instance {} --instances {} --callers {} --load {} --seconds {} --cycle {} "
        "--terminals {} --threads {} --start-ms {}",
        self, hosts, i, o.instances, o.callers, o.load, o.seconds, o.cycle, o.terminals, o.threads, start_ms);
    children.push_back(::popen(cmd.c_str(), "r"));
  }
  int64_t claims = 0, kept = 0, late_max = 0, late_over = 0;
  double span = 0;
  for (FILE* f : children) {
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    if (::pclose(f) != 0 || out.empty()) {
      std::fprintf(stderr, "an instance failed: %s\n", out.c_str());
      return 1;
    }
    claims += static_cast<int64_t>(Num(Field(out, "claims")));
    kept += static_cast<int64_t>(Num(Field(out, "kept")));
    late_max = std::max(late_max, static_cast<int64_t>(Num(Field(out, "late_ms_max"))));
    late_over += static_cast<int64_t>(Num(Field(out, "late_over_1s")));
    span = std::max(span, Num(Field(out, "span_s")));
  }
  ServerFigures total;
  std::vector<double> us_share;
  std::vector<int64_t> held;
  for (size_t i = 0; i < masters.size(); ++i) {
    ServerFigures now = Read(masters[i]);
    ServerFigures d{now.script_us - before[i].script_us, now.script_calls - before[i].script_calls,
                    now.cpu_s - before[i].cpu_s};
    total.script_us += d.script_us;
    total.script_calls += d.script_calls;
    total.cpu_s += d.cpu_s;
    us_share.push_back(d.script_us);
    held.push_back(WindowClaims(masters[i]));
  }
  if (std::getenv("CLAIMS_COMMANDSTATS")) {
    for (int port : masters)
      std::printf("master %d:\n%s", port, support::RedisCli(port, {"INFO", "commandstats"}).c_str());
  }
  int64_t held_sum = 0;
  for (int64_t h : held) held_sum += h;
  std::string claims_share, us_shares;
  for (size_t i = 0; i < masters.size(); ++i) {
    claims_share +=
        fmt::format("{}{:.2f}", i ? "," : "", held_sum ? static_cast<double>(held[i]) / held_sum : 0.0);
    us_shares +=
        fmt::format("{}{:.2f}", i ? "," : "", total.script_us > 0 ? us_share[i] / total.script_us : 0.0);
  }
  // The scripts counted cover the whole run (a fleet's first window included): per claim over all
  // claims the windows recorded.
  const double all_claims = static_cast<double>(std::max<int64_t>(held_sum, 1));
  std::printf(
      "claims: load=%s redis=%s instances=%d callers=%d cycle=%lld%s claims_per_s=%.0f "
      "server_us_per_claim=%.2f "
      "server_cpu_us_per_claim=%.2f claims_per_script=%.1f kept=%.3f masters=%zu claims_share=[%s] "
      "script_time_share=[%s]%s\n",
      o.load.c_str(), o.redis.c_str(), o.instances, o.callers, static_cast<long long>(o.cycle),
      o.load == "fleet" ? fmt::format(" terminals={}", o.terminals).c_str() : "",
      span > 0 ? static_cast<double>(claims) / span : 0.0, total.script_us / all_claims,
      total.cpu_s * 1e6 / all_claims, total.script_calls > 0 ? all_claims / total.script_calls : 0.0,
      claims ? static_cast<double>(kept) / static_cast<double>(claims) : 0.0, masters.size(),
      claims_share.c_str(), us_shares.c_str(),
      o.load == "fleet" ? fmt::format(" late_ms_max={} late_over_1s={}", late_max, late_over).c_str() : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.instance >= 0) return RunInstance(o);
  // The children run this same program (a shell's /proc/self/exe would be the shell).
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  return RunParent(o, self);
}
