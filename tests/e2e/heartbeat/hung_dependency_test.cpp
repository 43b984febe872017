// A dependency that hangs instead of failing (Redis or the database stopped where it stands: the
// kernel still accepts connections and takes requests, no answer comes) costs a heartbeat only its
// share of the request's time: the terminal gets the same reply as with the dependency down, not
// 503 "Request Timeout", and once the dependency answers again the replies are whole again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <regex>
#include <string>

#include "support/gateway.h"
#include "support/tcp_proxy.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;

// Every optional step of the heartbeat on, so that each of them meets the hung dependency.
constexpr const char* kEverything =
    "UserLoginLimit: 3\n"
    "EnableExitDomainByServer: true\n"
    "EnablePushUserMessage: true\n"
    "InvokeFilesMonitor: true\n"
    "InvokeFilesProtect: true\n";

std::string Packet(const std::string& devsn) {
  json::object sys{{"username", "hung-user"},   {"IP", "10.0.0.9"},
                   {"token", "1700000000.25"},  {"CpuUser", 3.5},
                   {"file_monitor_version", "0"}, {"file_protect_version", "0"}};
  json::object reg{{"RegisterCode", devsn}, {"Devsn", "host-" + devsn}};
  return json::serialize(json::object{{"RegisterInfo", reg}, {"SysInfo", sys}});
}

// The reply with its messages' times (the second it was made) blanked, for comparing replies made
// at different moments.
std::string Timeless(const std::string& body) {
  static const std::regex kTime(R"re("time":"[^"]*")re");
  return std::regex_replace(body, kTime, R"("time":"")");
}

TEST(HungDependency, HungRedisGivesTheReplyOfADeadRedis) {
  Gateway gw(kEverything);
  auto seed = [&gw] {
    (void)gw.RedisCli("SET AllowVncAuto yes");
    (void)gw.RedisCli("HSET usb_approval permission True");
    (void)gw.RedisCli("HSET fileMonitor version fm-2 filenames '[\"/etc/hosts\"]'");
  };
  seed();
  HttpReply whole = gw.Post(Packet("hr1"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_NE(whole.body.find("\"AllowVncAuto\":\"yes\""), std::string::npos) << whole.body;

  gw.redis().Stop();
  HttpReply dead = gw.Post(Packet("hr1"));
  ASSERT_EQ(dead.status, 200) << dead.body;

  gw.redis().Start();
  seed();
  gw.redis().Pause();
  HttpReply hung = gw.Post(Packet("hr1"));
  // A second one meets the hang too (nothing about the first one's failure is remembered).
  HttpReply hung_again = gw.Post(Packet("hr1"));
  gw.redis().Resume();
  EXPECT_EQ(hung.status, 200) << hung.body;
  EXPECT_EQ(Timeless(hung.body), Timeless(dead.body));
  EXPECT_EQ(Timeless(hung_again.body), Timeless(dead.body));

  HttpReply healed = gw.Post(Packet("hr1"));
  ASSERT_EQ(healed.status, 200) << healed.body;
  EXPECT_EQ(Timeless(healed.body), Timeless(whole.body));
}

// Points the gateway's database at a relay that can play a dead or a hung server.
class DatabaseBehindRelay {
 public:
  DatabaseBehindRelay()
      : relay_(Env("TAV_TEST_MYSQL_HOST", "127.0.0.1"), std::stoi(Env("TAV_TEST_MYSQL_PORT", "13306"))),
        port_(Env("TAV_TEST_MYSQL_PORT", "13306")) {
    ::setenv("TAV_TEST_MYSQL_PORT", std::to_string(relay_.Port()).c_str(), 1);
  }
  // Once the gateway has its configuration, the tests' own statements go to the server directly.
  void Restore() { ::setenv("TAV_TEST_MYSQL_PORT", port_.c_str(), 1); }
  ~DatabaseBehindRelay() { Restore(); }
  support::TcpProxy& relay() { return relay_; }

 private:
  support::TcpProxy relay_;
  std::string port_;
};

TEST(HungDependency, HungDatabaseGivesTheReplyOfADeadDatabase) {
  DatabaseBehindRelay db;
  Gateway gw(kEverything);
  db.Restore();
  // The terminal is new to the platform (the fake knows no registration), so its heartbeat reads the
  // process lists from the database.
  HttpReply whole = gw.Post(Packet("hd1"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  const int connections = db.relay().Accepted();

  db.relay().SetDown(true);
  HttpReply dead = gw.Post(Packet("hd1"));
  ASSERT_EQ(dead.status, 200) << dead.body;

  db.relay().SetDown(false);
  db.relay().Freeze();
  HttpReply hung = gw.Post(Packet("hd1"));
  HttpReply hung_again = gw.Post(Packet("hd1"));
  db.relay().Thaw();
  EXPECT_EQ(hung.status, 200) << hung.body;
  EXPECT_EQ(Timeless(hung.body), Timeless(dead.body));
  EXPECT_EQ(Timeless(hung_again.body), Timeless(dead.body));

  // The sessions lost to the dead and the hung server are replaced by new ones.
  HttpReply healed = gw.Post(Packet("hd1"));
  EXPECT_EQ(healed.status, 200) << healed.body;
  EXPECT_GT(db.relay().Accepted(), connections);
}

}  // namespace
}  // namespace tav::e2e
