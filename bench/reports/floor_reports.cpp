// The floor of a report route: the one backend call the gateway makes for a report, issued directly
// from coroutines with the gateway's own gRPC client, without HTTP, JSON or logging. Each call's
// request is built afresh, as the gateway builds it: for loginout a ReportClientEvent carrying a
// UserLoginEvent packed as Any under a fresh identifier and timestamp; for software-all a
// ReportAllSoftwareInfo with the inventory agentsim sends (--software-count applications).
//
//   floor_reports --management HOST:PORT --kind loginout|software-all [--terminals N] [--concurrency C]
//                 [--duration S] [--threads T] [--software-count N]
//
// Prints one line: "floor rps=... p50_ms=... p99_ms=... cpu_us_per_req=... requests=... errors=...",
// the CPU time being this process's own (user + system) over the run.
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/program_options.hpp>
#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "packet.h"
#include "rpc/management.h"
#include "stats.h"

namespace asio = boost::asio;
namespace po = boost::program_options;
namespace mpb = orvel::service::tav::management;
using Clock = std::chrono::steady_clock;

namespace {

// The initial values double as the command-line defaults, because main passes each field back as
// its own default_value. management has none and must be given.
struct Settings {
  std::string management;
  std::string kind = "loginout";
  uint64_t terminals = 1000;
  int concurrency = 64;
  double duration = 20;
  int threads = 2;
  std::string transport = "native";
  int software_count = 200;
};

// RUSAGE_SELF covers all threads of the process, so the difference of two readings includes the
// io_context threads as well as the caller's.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Splits one nanosecond count into whole seconds and the rest: 1,500,000,000 ns becomes seconds 1
// and nanos 500,000,000.
void Stamp(google::protobuf::Timestamp* ts, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ts->set_seconds(ns / 1000000000);
  ts->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

// One instance is shared by all workers, which run on several io_context threads; hence the atomic
// counters. Workers hold a plain pointer to it, so it has to outlive their running.
class Floor {
 public:
  Floor(Settings s, std::shared_ptr<tav::rpc::Management> m) : s_(std::move(s)), mgmt_(std::move(m)) {}

  std::atomic<uint64_t> done{0}, errors{0}, next_id{1};
  std::atomic<int> workers{0};
  tav::agentsim::LatencyRecorder latency;

  // The terminal number fixes the identity and the parity of seq picks the event: even is a login,
  // odd a logout. Terminal 300 is user-0 on host-300, with 1 and 44 as the last two octets of its
  // address.
  asio::awaitable<bool> LoginOut(uint64_t terminal, uint64_t seq) {
    mpb::UserLoginEvent e;
    e.set_username(fmt::format("user-{}", terminal % 50));
    e.set_hostname(fmt::format("host-{}", terminal));
    e.set_ipaddress(fmt::format("10.0.{}.{}", (terminal >> 8) & 0xff, terminal & 0xff));
    e.set_eventtime("2024-05-01 09:00:00");
    mpb::ReportClientEventRequest req;
    req.set_clientid(tav::agentsim::Devsn(terminal));
    req.set_eventid(static_cast<int64_t>(next_id++));
    if (seq % 2 == 0) {
      req.add_events()->PackFrom(e);
    } else {
      mpb::UserLogoutEvent out;
      out.set_username(e.username());
      out.set_hostname(e.hostname());
      out.set_ipaddress(e.ipaddress());
      out.set_eventtime(e.eventtime());
      req.add_events()->PackFrom(out);
    }
    Stamp(req.mutable_timestamp(), std::chrono::system_clock::now());
    const tav::rpc::CallContext call(Clock::now() + std::chrono::seconds(10));
    // Any failure becomes false, so the run counts errors without their causes. The request and
    // the call context live in this coroutine's frame until the reply arrives.
    co_return (co_await mgmt_->ReportClientEvent(call, req)).has_value();
  }

  // The inventory is rebuilt for every call, so its cost is part of the measured latency and CPU
  // time. A count of zero sends no entries.
  asio::awaitable<bool> SoftwareAll(uint64_t terminal) {
    mpb::ReportAllSoftwareInfoRequest req;
    for (int i = 0; i < s_.software_count; ++i) {
      auto* e = req.add_entries();
      // Names and versions depend only on the index, so every terminal reports the same list.
      // Entry 20 is lib-package-20 with version 3.7.6.
      e->set_name(i < 12 ? fmt::format("app-{}", i) : fmt::format("lib-package-{}", i));
      e->set_version(fmt::format("{}.{}.{}", 1 + i % 9, i % 13, i % 7));
    }
    req.set_updatetime("2024-05-01 08:00:00");
    req.set_updatebyclient(tav::agentsim::Devsn(terminal));
    const tav::rpc::CallContext call(Clock::now() + std::chrono::seconds(10));
    co_return (co_await mgmt_->ReportAllSoftwareInfo(call, req)).has_value();
  }

  // Makes one call at a time, so the number of workers caps the calls in flight. The end is
  // checked only between calls: one begun just before it still runs to completion and is counted.
  asio::awaitable<void> Worker(Clock::time_point end, std::atomic<uint64_t>& next) {
    ++workers;
    while (Clock::now() < end) {
      // The shared counter walks through all terminals before repeating one. With 1000 terminals,
      // k = 2345 is terminal 345 in round 2, a login; its round 1 was a logout.
      const uint64_t k = next++;
      const auto t0 = Clock::now();
      const bool ok = s_.kind == "loginout" ? co_await LoginOut(k % s_.terminals, k / s_.terminals)
                                            : co_await SoftwareAll(k % s_.terminals);
      // Failed calls are recorded too, and the time includes building the request.
      latency.Add(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
      if (!ok) ++errors;
      // Counts failures as well, so the printed rps and requests cover every finished call.
      ++done;
    }
    --workers;
  }

 private:
  Settings s_;
  std::shared_ptr<tav::rpc::Management> mgmt_;
};

}  // namespace

// Exits with 2 for bad arguments and 1 when the client can't be made. Failed calls show only in
// the errors figure and leave the exit code at 0.
int main(int argc, char** argv) {
  Settings s;
  po::options_description desc("floor_reports: the backend call of a report route without the gateway");
  auto add = desc.add_options();
  add("help,h", "this text");
  add("management", po::value(&s.management)->required(), "management service host:port");
  add("kind", po::value(&s.kind)->default_value(s.kind), "loginout or software-all");
  add("terminals", po::value(&s.terminals)->default_value(s.terminals), "terminals sim-0 .. sim-N-1");
  add("concurrency", po::value(&s.concurrency)->default_value(s.concurrency), "calls in flight");
  add("duration", po::value(&s.duration)->default_value(s.duration), "seconds");
  add("threads", po::value(&s.threads)->default_value(s.threads), "io_context threads");
  add("transport", po::value(&s.transport)->default_value(s.transport),
      "the gRPC client's transport: native or library");
  add("software-count", po::value(&s.software_count)->default_value(s.software_count),
      "applications in a full inventory");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    // Tested before notify, which enforces the required --management; otherwise --help alone would
    // end in an error.
    if (vm.count("help")) {
      std::cout << desc;
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "floor_reports: " << e.what() << "\n" << desc;
    return 2;
  }
  // Worker treats every kind other than loginout as software-all, so a misspelt one has to be
  // stopped here.
  if (s.kind != "loginout" && s.kind != "software-all") {
    std::cerr << "floor_reports: --kind is loginout or software-all\n";
    return 2;
  }

  // The io_context runs before the client is made: the native transport connects on its threads.
  asio::io_context ioc;
  // Without the guard, run() would return at once on the threads below, as no work is queued yet.
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, s.threads); ++i) threads.emplace_back([&] { ioc.run(); });
  tav::rpc::RpcClientConf conf;
  conf.Endpoints = {s.management};
  conf.Transport = s.transport;
  auto mgmt = tav::rpc::MakeManagement(conf, ioc.get_executor());
  if (!mgmt) {
    std::cerr << "floor_reports: " << mgmt.error().Text() << "\n";
    // The guard is still held, so joining without stop() would wait forever.
    ioc.stop();
    for (auto& t : threads) t.join();
    return 1;
  }

  Floor floor(s, *mgmt);
  // Read after the client is made, which keeps its set-up out of the CPU figure.
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.duration));
  std::atomic<uint64_t> next{0};
  for (int i = 0; i < s.concurrency; ++i) {
    // This lambda is no coroutine itself: it only returns Worker's awaitable, whose frame keeps
    // its own copy of end and a reference to next.
    auto worker = [&floor, end, &next]() { return floor.Worker(end, next); };
    asio::co_spawn(ioc, worker, asio::detached);
  }
  std::this_thread::sleep_until(end);
  // Longer than the 10 s given to each call, so calls begun just before the end can still finish
  // or time out.
  const auto give_up = end + std::chrono::seconds(15);
  while (floor.workers > 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken after the last workers finish, so the rate includes the tail: a 20 s run with 0.3 s of
  // tail is divided by 20.3.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  const auto lat = floor.latency.Summarize();
  // Latencies are recorded in microseconds, hence the division by 1000. With no finished call the
  // CPU figure is printed as 0 instead of dividing by zero.
  fmt::print(
      "floor rps={:.1f} p50_ms={:.2f} p99_ms={:.2f} cpu_us_per_req={:.1f} requests={} errors={} "
      "seconds={:.1f}\n",
      static_cast<double>(floor.done) / secs, lat.p50 / 1000.0, lat.p99 / 1000.0,
      floor.done ? cpu * 1e6 / static_cast<double>(floor.done) : 0.0, floor.done.load(), floor.errors.load(),
      secs);
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
