// Load shedding of a busy gateway: with a CPU threshold far below what the process uses, a burst of
// slow requests beyond what the gateway has shown it carries is answered 503 and counted, in the "pro"
// mode only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scrape.h"
#include "support/gateway.h"

namespace tav::e2e {
namespace {

using namespace std::chrono_literals;

struct BurstResult {
  int ok = 0;
  int unavailable = 0;  // 503
  double shed = 0;      // the shed counter's rise
  double timeouts = 0;  // the time-out counter's rise
  std::string output;
};

// A steady phase of quick requests (what the gateway carries), then a burst of slow ones from many
// clients at once.
BurstResult Burst(const std::string& mode) {
  const int metrics_port = FreePort();
  Gateway gw("Mode: " + mode + "\nCpuThreshold: 1\nMetrics:\n  Enable: true\n  ListenOn: 127.0.0.1:" +
             std::to_string(metrics_port) + "\n");
  gw.Script(std::string(R"({"method":")") + M("QueryTavType") + R"(","response":{"tavType":"t"},"delay_ms":300})");
  const std::string before = Scrape(metrics_port);
  auto loop = [&gw](int threads, std::chrono::milliseconds length, const char* target, std::atomic<int>& ok,
                    std::atomic<int>& unavailable) {
    std::vector<std::thread> pool;
    const auto until = std::chrono::steady_clock::now() + length;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, target, until] {
        while (std::chrono::steady_clock::now() < until) {
          const int status = gw.Request("GET", target).status;
          if (status == 200) ++ok;
          if (status == 503) {
            ++unavailable;
            std::this_thread::sleep_for(20ms);  // not a wait: a refused client backs off a little
          }
        }
      });
    }
    for (auto& t : pool) t.join();
  };
  std::atomic<int> ok{0}, unavailable{0}, quick_ok{0}, quick_unavailable{0};
  loop(4, 1200ms, "/health", quick_ok, quick_unavailable);
  loop(48, 2500ms, "/tavtype", ok, unavailable);
  const std::string after = Scrape(metrics_port);
  const std::string shed = "tav_http_requests_refused_total{reason=\"shed\"}";
  const std::string timeout = "tav_http_requests_refused_total{reason=\"timeout\"}";
  return BurstResult{ok.load(), unavailable.load() + quick_unavailable.load(), Sample(after, shed) - Sample(before, shed),
             Sample(after, timeout) - Sample(before, timeout), gw.Output()};
}

TEST(Shedding, ABusyGatewayShedsWhatExceedsItsCapacityInProMode) {
  BurstResult r = Burst("pro");
  EXPECT_GT(r.ok, 0);
  EXPECT_GT(r.shed, 0);
  EXPECT_EQ(r.unavailable, r.shed + r.timeouts);
  EXPECT_NE(r.output.find("dropreq, cpu: "), std::string::npos);
}

TEST(Shedding, NothingIsShedOutsideProMode) {
  BurstResult r = Burst("dev");
  EXPECT_GT(r.ok, 0);
  EXPECT_EQ(r.shed, 0);
  EXPECT_EQ(r.unavailable, r.timeouts);
  EXPECT_EQ(r.output.find("dropreq"), std::string::npos);
}

}  // namespace
}  // namespace tav::e2e
