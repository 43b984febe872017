// A database whose tables the heartbeat reads are locked: the heartbeats still answer in time
// (without their part from the database), and the gateway never holds more connections on the
// server than its configured maximum, although every statement it sends is cut off at its deadline.
// A private MariaDB, since the lock would stall every other test reading those tables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway.h"
#include "support/mariadb_server.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string Packet(const std::string& devsn) {
  json::object reg{{"RegisterCode", devsn}, {"Devsn", "host-" + devsn}};
  return json::serialize(json::object{{"RegisterInfo", reg}});
}

int Number(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(LockedDatabase, HeartbeatsAnswerAndTheGatewayKeepsToItsMaximumOfConnections) {
  support::MariaDbServer db;
  db.Sql("INSERT INTO monitor_config (param_type, param_value) VALUES ('processes', 'locked-proc')");
  const std::string shared_port = Env("TAV_TEST_MYSQL_PORT", "13306");
  ::setenv("TAV_TEST_MYSQL_PORT", std::to_string(db.Port()).c_str(), 1);
  // The lines under database-config go on its block; the request time-out is two seconds.
  Gateway gw("  maximum: 5\nTimeout: 2000\n");
  ::setenv("TAV_TEST_MYSQL_PORT", shared_port.c_str(), 1);
  // The terminals are new to the platform (the fake knows no registration): each heartbeat reads
  // the process lists from the database.
  HttpReply whole = gw.Post(Packet("ld-0"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_NE(whole.body.find("locked-proc"), std::string::npos) << whole.body;

  auto gateway_connections = [&db] {
    return Number(db.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'tav'"));
  };
  std::thread lock([&db] {
    db.Sql("LOCK TABLES monitor_config WRITE, process_protect_config WRITE; SELECT SLEEP(6); UNLOCK TABLES");
  });
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        return Number(db.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                             "'SELECT SLEEP%'")) == 1;
      },
      10s, "the tables to be locked"));

  std::atomic<bool> locked{true};
  std::atomic<int> most{0};
  std::thread watcher([&] {
    while (locked) {
      const int n = gateway_connections();
      if (n > most) most = n;
    }
  });
  // Twelve heartbeats at once, and again as soon as they are answered, while the lock stands.
  int answered = 0, sent = 0;
  std::string failure;
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<HttpReply> replies(12);
    std::vector<std::thread> posts;
    for (int i = 0; i < 12; ++i) {
      posts.emplace_back(
          [&, i] { replies[i] = gw.Post(Packet("ld-" + std::to_string(wave) + "-" + std::to_string(i))); });
    }
    for (auto& p : posts) p.join();
    for (const auto& r : replies) {
      ++sent;
      if (r.status == 200 && r.body.find("locked-proc") == std::string::npos) {
        ++answered;
      } else if (failure.empty()) {
        failure = std::to_string(r.status) + " " + r.body;
      }
    }
  }
  lock.join();
  locked = false;
  watcher.join();
  EXPECT_EQ(answered, sent) << "first other answer: " << failure;
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 5) << "connections of the gateway on the server at most";

  // With the tables free again the replies are whole again.
  EXPECT_TRUE(support::WaitUntil(
      [&] { return gw.Post(Packet("ld-after")).body.find("locked-proc") != std::string::npos; }, 10s,
      "whole replies again"));
}

}  // namespace
}  // namespace tav::e2e
