// A termination signal while heartbeats are in flight: they are answered, and every report an
// answered heartbeat handed over still reaches the platform before the process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway.h"

namespace tav::e2e {
namespace {

std::string Heartbeat(const std::string& devsn) {
  boost::json::object sys{{"username", "alice"}, {"IP", "10.0.0.1"}, {"CpuUser", 1.5}};
  boost::json::object reg{{"RegisterCode", devsn}, {"Devsn", "host-" + devsn}};
  return boost::json::serialize(boost::json::object{{"RegisterInfo", reg}, {"SysInfo", sys}});
}

TEST(GracefulStop, EveryAnsweredHeartbeatHasItsReportsAtThePlatform) {
  Gateway gw("ShutdownWaitTime: 5s\n");
  // Slow lookups keep the heartbeats in flight when the signal comes, so that their reports are
  // handed over during the drain; slow reports are still running when the drain is over.
  gw.Script(std::string(R"({"method":")") + M("QueryClientInfo") + R"(","delay_ms":400,"response":{}},)" +
            R"({"method":")" + Mon("ReportClientStatusInformation") + R"(","delay_ms":300,"response":{}})");
  constexpr int kTerminals = 16;
  std::vector<HttpReply> replies(kTerminals);
  std::vector<std::thread> posts;
  for (int i = 0; i < kTerminals; ++i) {
    posts.emplace_back([&, i] { replies[i] = gw.Post(Heartbeat("gs-" + std::to_string(i))); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  gw.proc().Signal(SIGTERM);
  for (auto& t : posts) t.join();
  Exit exit = gw.proc().Wait(std::chrono::seconds(15));
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0) << gw.Output();

  std::set<std::string> reported;
  for (const auto& call : gw.fake().Calls(Mon("ReportClientStatusInformation"))) reported.insert(call.devsn);
  int answered = 0;
  for (int i = 0; i < kTerminals; ++i) {
    if (replies[i].status != 200) continue;
    ++answered;
    EXPECT_TRUE(reported.count("gs-" + std::to_string(i)))
        << "gs-" << i << " answered but its status was lost";
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(gw.Output().find("manager is closed"), std::string::npos);
}

}  // namespace
}  // namespace tav::e2e
