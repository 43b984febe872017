// A termination signal while heartbeats are in flight: every one of them is answered, and every report
// they handed over still reaches the platform before the process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

std::string Heartbeat(const std::string& devsn) {
  boost::json::object sys{{"username", "alice"}, {"IP", "10.0.0.1"}, {"CpuUser", 1.5}};
  boost::json::object reg{{"RegisterCode", devsn}, {"Devsn", "host-" + devsn}};
  return boost::json::serialize(boost::json::object{{"RegisterInfo", reg}, {"SysInfo", sys}});
}

TEST(GracefulStop, EveryHeartbeatInFlightIsAnsweredAndHasItsReportsAtThePlatform) {
  Gateway gw("ShutdownWaitTime: 5s\n");
  // Slow lookups hold the heartbeats in flight when the signal comes (well inside the backend's share
  // of the request's time), so that their reports are handed over during the drain; slow reports are
  // still running when the drain is over.
  gw.Script(std::string(R"({"method":")") + M("QueryClientInfo") + R"(","delay_ms":1000,"response":{}},)" +
            R"({"method":")" + Mon("ReportClientStatusInformation") + R"(","delay_ms":300,"response":{}})");
  constexpr int kTerminals = 16;
  std::vector<HttpReply> replies(kTerminals);
  std::vector<std::thread> posts;
  for (int i = 0; i < kTerminals; ++i) {
    posts.emplace_back([&, i] { replies[i] = gw.Post(Heartbeat("gs-" + std::to_string(i))); });
  }
  // The signal comes once every heartbeat is at the backend, waiting for its lookup.
  auto looked_up = [&] {
    std::set<std::string> devsns;
    for (const auto& call : gw.fake().Calls(M("QueryClientInfo"))) devsns.insert(call.devsn);
    return devsns.size() == static_cast<size_t>(kTerminals);
  };
  const bool all_in_flight = support::WaitUntil(looked_up, std::chrono::seconds(10), "every heartbeat's lookup");
  gw.proc().Signal(SIGTERM);
  for (auto& t : posts) t.join();
  ASSERT_TRUE(all_in_flight);
  Exit exit = gw.proc().Wait(std::chrono::seconds(15));
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0) << gw.Output();

  std::set<std::string> reported;
  for (const auto& call : gw.fake().Calls(Mon("ReportClientStatusInformation"))) reported.insert(call.devsn);
  for (int i = 0; i < kTerminals; ++i) {
    const std::string devsn = "gs-" + std::to_string(i);
    EXPECT_EQ(replies[i].status, 200) << devsn << " was not answered";
    EXPECT_TRUE(reported.count(devsn)) << devsn << "'s status was lost";
  }
  EXPECT_EQ(gw.Output().find("manager is closed"), std::string::npos);
}

}  // namespace
}  // namespace tav::e2e
