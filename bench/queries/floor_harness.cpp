// The floor of a raw-text query: the one management call that GET /agentjson/:registercode makes,
// issued straight from coroutines with the gateway's own gRPC client, without HTTP, binding, logic
// or reply. Its rate and CPU per call are what the route could reach if everything but the backend
// call were free.
//
//   query_floor_harness --management HOST:PORT [--concurrency C] [--duration S] [--threads T]
//                       [--terminals N]
//
// C coroutines each keep one QueryAgentJson call in flight (clientID "sim-<k mod N>") until the
// duration has passed. Prints one line: "floor rps=... p50_ms=... p99_ms=... cpu_us_per_call=...
// calls=... errors=... bytes=...", the CPU time being this process's own (user + system) over the run.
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
#include <thread>
#include <vector>

#include "rpc/management.h"
#include "stats.h"

namespace asio = boost::asio;
namespace po = boost::program_options;
namespace mpb = orvel::service::tav::management;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
  std::string management;
  int concurrency = 64;
  double duration = 10;
  int threads = 2;
  std::string transport = "native";
  uint64_t terminals = 1000;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Floor {
  Floor(Settings settings, std::shared_ptr<tav::rpc::Management> m)
      : s(std::move(settings)), mgmt(std::move(m)) {}

  Settings s;
  std::shared_ptr<tav::rpc::Management> mgmt;
  std::atomic<uint64_t> done{0}, errors{0}, bytes{0}, next{0};
  std::atomic<int> workers{0};
  tav::agentsim::LatencyRecorder latency;

  asio::awaitable<void> Worker(Clock::time_point end) {
    ++workers;
    while (Clock::now() < end) {
      const uint64_t k = next++;
      const auto t0 = Clock::now();
      // The request's deadline, as the gateway's route would carry it (its default Timeout).
      const tav::rpc::CallContext call(t0 + std::chrono::seconds(3));
      mpb::QueryAgentJsonRequest req;
      req.set_clientid(fmt::format("sim-{}", k % s.terminals));
      auto resp = co_await mgmt->QueryAgentJson(call, req);
      if (resp) {
        bytes += resp->agentjson().size();
      } else {
        ++errors;
      }
      ++done;
      latency.Add(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    }
    --workers;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  po::options_description desc(
      "query_floor_harness: the backend call of a raw-text query without the gateway");
  auto add = desc.add_options();
  add("help,h", "this text");
  add("management", po::value(&s.management)->required(), "management service host:port");
  add("concurrency", po::value(&s.concurrency)->default_value(s.concurrency), "calls in flight");
  add("duration", po::value(&s.duration)->default_value(s.duration), "seconds");
  add("threads", po::value(&s.threads)->default_value(s.threads), "io_context threads");
  add("transport", po::value(&s.transport)->default_value(s.transport),
      "the gRPC client's transport: native or library");
  add("terminals", po::value(&s.terminals)->default_value(s.terminals), "terminals sim-0 .. sim-N-1");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    if (vm.count("help")) {
      std::cout << desc;
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "query_floor_harness: " << e.what() << "\n" << desc;
    return 2;
  }

  // The io_context runs before the client is made: the native transport connects on its threads.
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, s.threads); ++i) threads.emplace_back([&] { ioc.run(); });
  tav::rpc::RpcClientConf conf;
  conf.Endpoints = {s.management};
  conf.Transport = s.transport;
  auto mgmt = tav::rpc::MakeManagement(conf, ioc.get_executor());
  if (!mgmt) {
    std::cerr << "query_floor_harness: " << mgmt.error().Text() << "\n";
    ioc.stop();
    for (auto& t : threads) t.join();
    return 1;
  }

  Floor floor(s, *mgmt);
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.duration));
  for (int i = 0; i < s.concurrency; ++i) {
    asio::co_spawn(
        ioc, [&floor, end] { return floor.Worker(end); }, asio::detached);
  }
  std::this_thread::sleep_until(end);
  const auto give_up = end + std::chrono::seconds(10);
  while (floor.workers > 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  const auto lat = floor.latency.Summarize();
  const uint64_t n = floor.done;
  fmt::print(
      "floor rps={:.1f} p50_ms={:.2f} p99_ms={:.2f} cpu_us_per_call={:.1f} calls={} errors={} bytes={}\n",
      static_cast<double>(n) / secs, lat.p50 / 1000.0, lat.p99 / 1000.0,
      n ? cpu * 1e6 / static_cast<double>(n) : 0.0, n, floor.errors.load(), n ? floor.bytes / n : 0);
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
