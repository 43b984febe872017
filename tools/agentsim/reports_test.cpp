/*
 * Checks built requests by parsing their bodies back, then the mapping between kinds and names,
 * then a week drawn from the schedule. Nothing is sent. The generators have fixed seeds, and
 * checks on random values look at types or wide bounds rather than exact figures.
 */
#include "reports.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>
#include <map>

namespace tav::agentsim {
namespace {

boost::json::object Json(const std::string& body) {
  // With an error code, malformed text does not throw here: the expectation fails and prints the
  // body, and the empty object returned makes a later at() throw in the test.
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  return v.is_object() ? v.as_object() : boost::json::object{};
}

// Every report carries what its route requires, with the JSON types the route's records declare.
TEST(ReportsTest, EachReportCarriesItsRequiredFields) {
  PacketOptions popts;
  ReportOptions ropts;
  // More than the 12 named applications, so the inventory also contains generated lib-package
  // names.
  ropts.software_count = 30;
  std::mt19937_64 rng(7);
  // This is 2024-05-01 08:00:00 UTC, which makes the online log's day 2024-04-30.
  const int64_t now = 1714550400;
  // Terminal 42 and sequence number 3 throughout; rng is captured by reference, so its draws
  // continue from call to call.
  auto build = [&](ReportKind kind, bool second = false) {
    return BuildReport({kind, second}, popts, ropts, 42, 3, now, rng);
  };

  auto login = build(ReportKind::kLoginOut);
  EXPECT_EQ(login.method, "PUT");
  EXPECT_EQ(login.target, "/monit/loginout/sim-42");
  auto l = Json(login.body);
  EXPECT_EQ(l.at("type"), "login");
  for (const char* k : {"devsn", "username", "hostname", "ip", "event_time"})
    EXPECT_TRUE(l.at(k).is_string()) << k;
  // The event time reads as Unix seconds around now.
  EXPECT_NEAR(std::stod(std::string(l.at("event_time").as_string())), static_cast<double>(now), 1.0);
  EXPECT_EQ(Json(build(ReportKind::kLoginOut, true).body).at("type"), "logout");

  auto plug = Json(build(ReportKind::kPlugInOut).body);
  EXPECT_EQ(plug.at("type"), "usb_storage_plug_in");
  for (const char* k : {"devsn", "vid", "pid", "make", "model", "devpath"})
    EXPECT_TRUE(plug.at(k).is_string()) << k;
  EXPECT_EQ(Json(build(ReportKind::kPlugInOut, true).body).at("type"), "usb_storage_pull_out");

  auto note = build(ReportKind::kNotification);
  EXPECT_EQ(note.ok_body, R"("OK")");
  // Holds only if the status is written without quotes.
  EXPECT_TRUE(Json(note.body).at("status").is_int64());

  auto upgrade = build(ReportKind::kUpgrade);
  EXPECT_EQ(upgrade.target, "/monit/putupgrade/sim-42");
  EXPECT_TRUE(upgrade.body.empty());
  EXPECT_TRUE(upgrade.content_type.empty());

  auto all = Json(build(ReportKind::kSoftwareAll).body);
  EXPECT_EQ(all.at("devsn"), "sim-42");
  EXPECT_TRUE(all.at("UpdateTime").is_string());
  ASSERT_EQ(all.at("data").as_array().size(), 30u);
  for (const auto& app : all.at("data").as_array()) {
    EXPECT_TRUE(app.at("app_name").is_string());
    EXPECT_TRUE(app.at("app_version").is_string());
    EXPECT_TRUE(app.at("install_status").is_bool());
    EXPECT_TRUE(app.at("app_installation_time").is_string());
  }
  auto update = Json(build(ReportKind::kSoftwareUpdate).body);
  EXPECT_GE(update.at("data").as_array().size(), 1u);
  EXPECT_TRUE(update.at("data").as_array()[0].at("install_status").is_bool());

  auto logs = build(ReportKind::kOnlineLogs);
  EXPECT_EQ(logs.target, "/reportonlinelogs/sim-42");
  auto o = Json(logs.body);
  EXPECT_EQ(o.at("date"), "2024-04-30");  // the day before
  for (const auto& u : o.at("usage").as_array()) {
    EXPECT_TRUE(u.at("time_spent").is_number());
    for (const auto& rec : u.at("records").as_array()) {
      const std::string in(rec.at("login_time").as_string());
      EXPECT_EQ(in.size(), 25u) << in;  // 2024-04-30T09:00:00+08:00
      // A third session starts at 16:59:58 at the latest, after two of 12599 seconds and two gaps
      // of 1800, so no log-in leaves the date.
      EXPECT_EQ(in.substr(0, 11), "2024-04-30T");
      EXPECT_TRUE(rec.at("logout_time").is_string());
    }
  }

  auto net = build(ReportKind::kNetworkInfo);
  EXPECT_EQ(net.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(net.ok_body, R"({"status":0})");
  // The result refers to the text in net.body, so net must outlive q.
  auto q = boost::urls::parse_query(net.body);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ((*q->begin()).key, "data");
  // Called for the expectation inside it: the decoded form value must itself be valid JSON.
  Json((*q->begin()).value.decode());

  // Version 2 everywhere but the network document, which has no version-2 route.
  ReportOptions v2 = ropts;
  v2.v2 = true;
  EXPECT_EQ(BuildReport({ReportKind::kSoftwareAll}, popts, v2, 1, 0, now, rng).target, "/v2/software/all");
  EXPECT_EQ(BuildReport({ReportKind::kNetworkInfo}, popts, v2, 1, 0, now, rng).target,
            "/reportnetworkinfo/sim-1");
}

TEST(ReportsTest, NamesRoundTrip) {
  // The round trip needs all names to be distinct, since parsing returns the first match.
  for (ReportKind kind : AllReportKinds()) EXPECT_EQ(ParseReportKind(Name(kind)), kind);
  EXPECT_FALSE(ParseReportKind("heartbeat"));
}

// A week of one terminal: the start-up reports once, sessions that alternate log-in and log-out, USB
// sticks plugged in and pulled out in turn, a daily online log, and the rarer reports now and then.
TEST(ReportsTest, AWeekOfOneTerminal) {
  std::map<std::string, int> count;
  // The standard fixes the output of mt19937_64 but not of its distributions, so the drawn times
  // can differ between standard libraries; hence the wide bounds below.
  ReportSchedule schedule(99);
  bool logged_in = false, plugged = false;
  double last = 0;
  for (;;) {
    auto [at, e] = schedule.Next();
    // The schedule has no end, so this is the only way out of the loop.
    if (at > 7 * 24 * 3600) break;
    EXPECT_GE(at, last);
    last = at;
    if (e.kind == ReportKind::kLoginOut) {
      // logged_in still holds the state before this event, so a log-out is expected exactly when
      // it is true.
      EXPECT_EQ(e.second, logged_in) << "log-in and log-out alternate";
      logged_in = !logged_in;
    }
    if (e.kind == ReportKind::kPlugInOut) {
      EXPECT_EQ(e.second, plugged) << "plug-in and pull-out alternate";
      plugged = !plugged;
    }
    // Second halves are counted apart: "loginout" holds log-ins only, and log-outs go to
    // "loginout-2".
    ++count[std::string(Name(e.kind)) + (e.second ? "-2" : "")];
  }
  EXPECT_EQ(count["software-all"], 1);
  EXPECT_EQ(count["networkinfo"], 1);
  // The first comes seconds after the start and the others at exact days from it, so the eighth
  // falls just outside the week.
  EXPECT_EQ(count["onlinelogs"], 7);
  // Means of 4 h sessions and 3 h between sticks: dozens in a week, never hundreds.
  EXPECT_GT(count["loginout"], 15);
  // Session and pause average 4.25 h together, so about 40 log-ins are expected in 168 h.
  EXPECT_LT(count["loginout"], 80);
  EXPECT_GT(count["pluginout"], 20);
  // A plug-in recurs every 3 h 20 min on average, about 50 times in the week.
  EXPECT_LT(count["pluginout"], 100);
  EXPECT_GT(count["software-update"], 5);
  EXPECT_LT(count["software-update"], 50);
  EXPECT_GT(count["notification"], 5);
  EXPECT_LT(count["notification"], 60);
}

}  // namespace
}  // namespace tav::agentsim
