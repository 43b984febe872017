// Verbose: every request is logged with its status, method, path (never its query), peer, user agent
// and time; without it no such line is written.
#include <gtest/gtest.h>

#include <thread>

#include "support/gateway.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

using namespace std::chrono_literals;

// Waits a little for the line to reach the output.
::testing::AssertionResult OutputHas(Gateway& gw, const std::string& text) {
  return support::WaitUntil([&] { return gw.Output().find(text) != std::string::npos; }, 2s,
                            "\"" + text + "\" in the gateway's output");
}

TEST(RequestLog, VerboseLogsEveryRequestWithoutItsQuery) {
  Gateway gw("Verbose: true\n");
  ASSERT_EQ(gw.Request("GET", "/health?token=secret", "", {{"User-Agent", "agent/7"}}).status, 200);
  EXPECT_EQ(gw.Request("GET", "/nowhere").status, 404);
  EXPECT_TRUE(OutputHas(gw, "[HTTP] 200 - GET /health - 127.0.0.1:")) << gw.Output();
  EXPECT_TRUE(OutputHas(gw, " - agent/7")) << gw.Output();
  EXPECT_TRUE(OutputHas(gw, "[HTTP] 404 - GET /nowhere - 127.0.0.1:")) << gw.Output();
  EXPECT_EQ(gw.Output().find("secret"), std::string::npos);
}

TEST(RequestLog, WithoutVerboseNoRequestIsLogged) {
  Gateway gw;
  ASSERT_EQ(gw.Request("GET", "/health").status, 200);
  // Not a wait for anything: the time in which a request line, if one were written, would reach the
  // output.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw.Output().find("[HTTP]"), std::string::npos) << gw.Output();
}

}  // namespace
}  // namespace tav::e2e
