// The inventory and usage routes against the fake platform: what the management and monitor services
// are sent (software lists, online logs with their time, duration and date conversions, network
// documents), the exact replies, the version-1 log lines of the software handlers, and the answers to
// backend failures.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "management.pb.h"
#include "monitor.pb.h"
#include "report_log.h"
#include "support/gateway.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;
namespace mpb = orvel::service::tav::management;
namespace monpb = orvel::service::tav::monitor;

// Seconds from the Unix epoch back to 0001-01-01 00:00:00 UTC: 719162 days of 86400 seconds. It is
// the expected value for session times that are missing or cannot be parsed.
constexpr int64_t kZeroSeconds = -62135596800;

// The second entry has install_status false, an empty installation time and no user_name, so it
// also shows what a list may leave blank and still be accepted.
const char* kSoftwareAll = R"({"devsn":"sim-2","UpdateTime":"2024-05-01 10:00:00","data":[
  {"app_name":"firefox","app_version":"115.0","install_status":true,"app_installation_time":"2024-01-01","user_name":"root"},
  {"app_name":"vim","app_version":"9.0","install_status":false,"app_installation_time":""}]})";

// Leaves out UpdateTime, which this route accepts and /software/all refuses, and leaves out
// user_name in the second entry.
const char* kSoftwareUpdate = R"({"devsn":"sim-2","data":[
  {"app_name":"firefox","app_version":"116.0","install_status":true,"app_installation_time":"2024-05-02 09:00:00","user_name":"alice"},
  {"app_name":"vim","app_version":"9.0","install_status":false,"app_installation_time":"2024-05-02 09:05:00"}]})";

// Inserts usage as raw JSON, so a caller must pass a complete array such as "[]". Serial number,
// host name and date are fixed, and the log lines expected below repeat them.
std::string OnlineLog(const std::string& usage) {
  return R"({"serial_number":"SN-2","hostname":"host-2","date":"2024-05-01","usage":)" + usage + "}";
}

// Checks which parts of each list reach the backend, and that entries keep their order.
TEST(InventoryReports, SoftwareListsAsSent) {
  Gateway gw;
  for (const char* prefix : {"", "/v2"}) {
    SCOPED_TRACE(prefix);
    // One clearing per round is enough: the two requests below end in different backend methods,
    // and OnlyCall is asked for each by name.
    gw.fake().ClearCalls();
    HttpReply all = gw.Request("POST", std::string(prefix) + "/software/all", kSoftwareAll, JsonHeaders());
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.body, "OK");
    EXPECT_EQ(all.headers["content-type"], "text/plain; charset=utf-8");
    auto a = OnlyCall<mpb::ReportAllSoftwareInfoRequest>(gw, M("ReportAllSoftwareInfo"));
    EXPECT_EQ(a.updatebyclient(), "sim-2");
    EXPECT_EQ(a.updatetime(), "2024-05-01 10:00:00");
    // Both entries are expected, so install_status false does not take an application out of the
    // full list.
    ASSERT_EQ(a.entries_size(), 2);
    EXPECT_EQ(a.entries(0).name(), "firefox");
    EXPECT_EQ(a.entries(0).version(), "115.0");
    EXPECT_EQ(a.entries(1).name(), "vim");
    EXPECT_EQ(a.entries(1).version(), "9.0");

    HttpReply upd =
        gw.Request("POST", std::string(prefix) + "/software/update", kSoftwareUpdate, JsonHeaders());
    EXPECT_EQ(upd.status, 200);
    EXPECT_EQ(upd.body, "OK");
    auto u = OnlyCall<mpb::ReportClientSoftwareInfoRequest>(gw, M("ReportClientSoftwareInfo"));
    EXPECT_EQ(u.clientid(), "sim-2");
    EXPECT_EQ(u.updatetime(), "");  // not given
    ASSERT_EQ(u.updateentries_size(), 2);
    EXPECT_EQ(u.updateentries(0).software().name(), "firefox");
    EXPECT_EQ(u.updateentries(0).software().version(), "116.0");
    EXPECT_TRUE(u.updateentries(0).installed());
    EXPECT_EQ(u.updateentries(0).installtimestamp(), "2024-05-02 09:00:00");
    EXPECT_EQ(u.updateentries(0).installuser(), "alice");
    // The update does carry the flag: an entry with install_status false is sent on with installed
    // set to false, not dropped.
    EXPECT_FALSE(u.updateentries(1).installed());
    EXPECT_EQ(u.updateentries(1).installuser(), "");
  }
  // A large inventory goes in one call.
  json::array many;
  // Each entry takes roughly 105 bytes, so the body is about half a megabyte, below the 1,100,000
  // bytes that refused_reports_test.cpp expects to be answered with 413. Much longer entries or a
  // higher count could turn this into a test of the size limit.
  for (int i = 0; i < 5000; ++i) {
    many.push_back(json::object{{"app_name", "pkg-" + std::to_string(i)},
                                {"app_version", "1." + std::to_string(i)},
                                {"install_status", true},
                                {"app_installation_time", "2024-01-01"}});
  }
  gw.fake().ClearCalls();
  HttpReply big = gw.Request(
      "POST", "/software/all",
      json::serialize(json::object{{"devsn", "sim-9"}, {"UpdateTime", "t"}, {"data", many}}), JsonHeaders());
  EXPECT_EQ(big.status, 200) << big.body;
  // OnlyCall fails the test if the list was split over several calls; the count and the last name
  // show that it was not cut short either.
  auto b = OnlyCall<mpb::ReportAllSoftwareInfoRequest>(gw, M("ReportAllSoftwareInfo"));
  ASSERT_EQ(b.entries_size(), 5000);
  EXPECT_EQ(b.entries(4999).name(), "pkg-4999");
}

// Sends version 1 first, then version 2, and compares the full set of lines, so an extra line from
// version 2 shows up as a longer list.
TEST(InventoryReports, SoftwareHandlersLogOnVersionOneOnly) {
  Gateway gw;
  ASSERT_EQ(gw.Request("POST", "/software/all", kSoftwareAll, JsonHeaders()).status, 200);
  ASSERT_EQ(gw.Request("POST", "/software/update", kSoftwareUpdate, JsonHeaders()).status, 200);
  // A refused request still logs the first line, but not the second.
  ASSERT_EQ(gw.Request("POST", "/software/all", R"({"devsn":"sim-3"})", JsonHeaders()).status, 400);
  ASSERT_EQ(gw.Request("POST", "/v2/software/all", kSoftwareAll, JsonHeaders()).status, 200);
  ASSERT_EQ(gw.Request("POST", "/v2/software/update", kSoftwareUpdate, JsonHeaders()).status, 200);
  // Waits for the line of the last request sent, so that the exact counts below are not taken
  // while lines are still being written.
  WaitLines(gw, "receive client sim-2 software update report", 2);

  // Joins level and content into one string, so a single comparison covers level, text, order and
  // number of lines.
  auto contents = [&](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : Lines(gw, text)) out.push_back(l.level + " " + l.content);
    return out;
  };
  using V = std::vector<std::string>;
  // Two lines, from the accepted and the refused version-1 request; the text ends in a blank. The
  // ClientId line below appears once, because the refused request never gets that far.
  EXPECT_EQ(contents("Begin to ReportSoftwareAllHandler"),
            (V{"info Begin to ReportSoftwareAllHandler ", "info Begin to ReportSoftwareAllHandler "}));
  EXPECT_EQ(contents("ReportSoftwareAllHandler req.ClientId"),
            (V{"info ReportSoftwareAllHandler req.ClientId: sim-2\n"}));
  EXPECT_EQ(contents("Begin to ReportSoftwareUpdateHandler"),
            (V{"info Begin to ReportSoftwareUpdateHandler "}));
  EXPECT_EQ(contents("ReportSoftwareUpdateHandler req.ClientId"),
            (V{"info ReportSoftwareUpdateHandler req.ClientId: sim-2\n"}));
  // The logic's own lines on both versions.
  EXPECT_EQ(contents("receive all software report"),
            (V{"info receive all software report by client sim-2 of update 2024-05-01 10:00:00",
               "info receive all software report by client sim-2 of update 2024-05-01 10:00:00"}));
  // The text stops after "of update " because kSoftwareUpdate gives no UpdateTime.
  EXPECT_EQ(contents("software update report"),
            (V{"info receive client sim-2 software update report of update ",
               "info receive client sim-2 software update report of update "}));
}

// Follows one report through the conversions of time zone, fraction, duration and date, then
// repeats the date and usage checks with their plainest input.
TEST(InventoryReports, OnlineLogConversions) {
  Gateway gw;
  // The times mix UTC and +08:00 on purpose, so an ignored offset would be off by eight hours:
  // 17:00:00.5+08:00 is 09:00:00.5 UTC, expected as 1714554000 s and 500000000 ns.
  const std::string body = OnlineLog(R"([
    {"user_id":"alice","time_spent":3600.0004,"records":[
      {"login_time":"2024-05-01T08:00:00Z","logout_time":"2024-05-01T17:00:00.5+08:00","login_reason":"boot","logout_reason":"shutdown"},
      {"login_time":"2024-05-01T18:00:00+08:00"}]},
    {"user_id":"bob","time_spent":1.5,"records":[]}])");
  for (const char* prefix : {"", "/v2"}) {
    SCOPED_TRACE(prefix);
    gw.fake().ClearCalls();
    // The path's devsn with blanks around it.
    HttpReply r =
        gw.Request("POST", std::string(prefix) + "/reportonlinelogs/%20sim-2%09", body, JsonHeaders());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
    auto m = OnlyCall<monpb::ReportClientOnlineLogRequest>(gw, Mon("ReportClientOnlineLog"));
    EXPECT_EQ(m.clientid(), "sim-2");
    EXPECT_EQ(m.hostname(), "host-2");
    // The dashes of the date become dots. The log lines checked further down keep the date as it
    // was received.
    EXPECT_EQ(m.reportat(), "2024.05.01");
    EXPECT_EQ(m.serialnumber(), "SN-2");
    ASSERT_EQ(m.entries_size(), 2);
    const auto& alice = m.entries(0);
    EXPECT_EQ(alice.username(), "alice");
    // 3600.0004 s is 0.4 ms more than an hour, and that rest is dropped: nanos is 0, not 400000.
    // Larger fractions survive, as the 1.5 s of the second user shows.
    EXPECT_EQ(alice.onlinedurationtotal().seconds(), 3600);
    EXPECT_EQ(alice.onlinedurationtotal().nanos(), 0);
    EXPECT_EQ(alice.recorddate(), "");
    ASSERT_EQ(alice.records_size(), 2);
    EXPECT_EQ(alice.records(0).loginat().seconds(), 1714550400);
    EXPECT_EQ(alice.records(0).logoutat().seconds(), 1714554000);
    EXPECT_EQ(alice.records(0).logoutat().nanos(), 500000000);
    EXPECT_EQ(alice.records(0).loginreason(), "boot");
    EXPECT_EQ(alice.records(0).logoutreason(), "shutdown");
    EXPECT_EQ(alice.records(1).loginat().seconds(), 1714557600);
    // A session without logout_time still gets a logout field, set to the zero instant. Checking
    // seconds alone would not show whether the field is present, and an absent one would read as
    // 0, not as kZeroSeconds.
    EXPECT_TRUE(alice.records(1).has_logoutat());
    EXPECT_EQ(alice.records(1).logoutat().seconds(), kZeroSeconds);
    const auto& bob = m.entries(1);
    EXPECT_EQ(bob.onlinedurationtotal().seconds(), 1);
    EXPECT_EQ(bob.onlinedurationtotal().nanos(), 500000000);
    // An empty records array is valid and the user is still sent; leaving the member out is
    // refused with 400.
    EXPECT_EQ(bob.records_size(), 0);
  }
  // The line names the terminal twice: trimmed after "begin to", and with its blank and tab as
  // received inside the request dump. The search text must keep both forms. One line is expected
  // per version.
  auto begin =
      WaitLines(gw, "begin to sim-2 online client host-2 at 2024-05-01 online time req:{ sim-2\t SN-2", 2);
  EXPECT_EQ(begin.size(), 2u);
  EXPECT_EQ(WaitLines(gw, "sim-2 online client host-2 at 2024-05-01 online time successed", 2).size(), 2u);

  // Dates without "-" go unchanged, an empty usage list is sent with no entries.
  gw.fake().ClearCalls();
  HttpReply r =
      gw.Request("POST", "/reportonlinelogs/sim-3",
                 R"({"serial_number":"","hostname":"h","date":"20240501","usage":[]})", JsonHeaders());
  EXPECT_EQ(r.status, 200) << r.body;
  auto m = OnlyCall<monpb::ReportClientOnlineLogRequest>(gw, Mon("ReportClientOnlineLog"));
  EXPECT_EQ(m.reportat(), "20240501");
  EXPECT_EQ(m.entries_size(), 0);
}

// A bad session time does not refuse the report, unlike a missing login_time or a time_spent out
// of range.
TEST(InventoryReports, UnparsableSessionTimesAreLoggedAndSentAsTheZeroInstant) {
  Gateway gw;
  // Each record pairs one bad time with one good one, first in the login and then in the logout,
  // to show that a failure in one field leaves its neighbour alone. Month 13 has the right shape
  // but is not a date.
  HttpReply r =
      gw.Request("POST", "/reportonlinelogs/sim-4", OnlineLog(R"([{"user_id":"carol","time_spent":60,
      "records":[{"login_time":"08:00 today","logout_time":"2024-05-01T09:00:00Z"},
                 {"login_time":"2024-05-01T10:00:00Z","logout_time":"2024-13-01T00:00:00Z"}]}])"),
                 JsonHeaders());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  auto m = OnlyCall<monpb::ReportClientOnlineLogRequest>(gw, Mon("ReportClientOnlineLog"));
  ASSERT_EQ(m.entries_size(), 1);
  ASSERT_EQ(m.entries(0).records_size(), 2);
  EXPECT_EQ(m.entries(0).records(0).loginat().seconds(), kZeroSeconds);
  EXPECT_EQ(m.entries(0).records(0).logoutat().seconds(), 1714554000);
  EXPECT_EQ(m.entries(0).records(1).loginat().seconds(), 1714557600);
  EXPECT_EQ(m.entries(0).records(1).logoutat().seconds(), kZeroSeconds);
  auto lines = WaitLines(gw, "is not an RFC 3339 time", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "error");
  // The lines come in the order of the records, and each names the client, the user, the field and
  // the rejected text.
  EXPECT_EQ(
      lines[0].content,
      R"(online log of client sim-4 user carol: login_time "08:00 today" is not an RFC 3339 time, sent as the zero instant)");
  EXPECT_EQ(
      lines[1].content,
      R"(online log of client sim-4 user carol: logout_time "2024-13-01T00:00:00Z" is not an RFC 3339 time, sent as the zero instant)");
}

// A protobuf Duration holds at most 315576000000 seconds either way, and the first two values lie
// one second beyond that on each side.
TEST(InventoryReports, TimeSpentBeyondADurationIsABadRequest) {
  Gateway gw;
  // Kept as strings so that the JSON holds exactly these digits. 9.3e15 s is 9.3e18 ms, just past
  // the largest signed 64-bit value of about 9.22e18, so a conversion that counted milliseconds in
  // 64 bits would overflow on it.
  for (const char* spent : {"315576000001", "-315576000001", "1e300", "9.3e15"}) {
    for (const char* prefix : {"", "/v2"}) {
      SCOPED_TRACE(std::string(prefix) + " " + spent);
      // The fault sits in the second user, after a valid one. The reply has to name usage[1], and
      // the first user must not be sent without the second.
      HttpReply r = gw.Request(
          "POST", std::string(prefix) + "/reportonlinelogs/sim-5",
          OnlineLog(R"([{"user_id":"u","time_spent":1,"records":[]},{"user_id":"v","time_spent":)" +
                    std::string(spent) + R"(,"records":[]}])"),
          JsonHeaders());
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body.rfind("usage[1]: value ", 0), 0u) << r.body;
      EXPECT_NE(r.body.find(R"(for field "time_spent" is out of the range of a duration)"), std::string::npos)
          << r.body;
    }
  }
  // The fake's calls are not cleared in the loop, so this one check covers all eight refused
  // requests.
  EXPECT_TRUE(gw.fake().Calls(Mon("ReportClientOnlineLog")).empty());
  // The largest total a duration holds still goes through.
  HttpReply ok =
      gw.Request("POST", "/reportonlinelogs/sim-5",
                 OnlineLog(R"([{"user_id":"u","time_spent":315576000000,"records":[]}])"), JsonHeaders());
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto m = OnlyCall<monpb::ReportClientOnlineLogRequest>(gw, Mon("ReportClientOnlineLog"));
  // The limit itself is allowed: 315576000000 passes while 315576000001 is refused.
  EXPECT_EQ(m.entries(0).onlinedurationtotal().seconds(), 315576000000);
}

// These routes answer 502 whatever the backend's code is. The event routes would turn the same
// codes 13, 3 and 14 into 500, 400 and 503.
TEST(InventoryReports, ReportRoutesAnswerBackendFailuresWith502) {
  Gateway gw;
  // One script text holds several answers, separated by commas and matched by method, so the three
  // routes can fail in different ways at the same time.
  gw.Script(std::string(R"({"method":")") + M("ReportAllSoftwareInfo") +
            R"(","code":13,"message":"inventory down"},{"method":")" + M("ReportClientSoftwareInfo") +
            R"(","code":3,"message":"remote error: 10400 - bad list"},{"method":")" +
            Mon("ReportClientOnlineLog") + R"(","code":14,"message":"monitor away"})");
  struct Case {
    std::string path;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"/software/all", kSoftwareAll, "rpc error: code = Internal desc = inventory down"},
      // A backend's status is not a remote error, whatever its message says.
      {"/software/update", kSoftwareUpdate,
       "rpc error: code = InvalidArgument desc = remote error: 10400 - bad list"},
      {"/reportonlinelogs/sim-2", OnlineLog("[]"), "rpc error: code = Unavailable desc = monitor away"},
  };
  for (const Case& c : cases) {
    for (const char* prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + c.path);
      HttpReply r = gw.Request("POST", prefix + c.path, c.body, JsonHeaders());
      EXPECT_EQ(r.status, 502);
      // The whole body is compared, so a newline at the end would fail here.
      EXPECT_EQ(r.body, c.reply);
      // count() is used because operator[] on the map would add an empty entry for an absent
      // header.
      EXPECT_EQ(r.headers.count("x-content-type-options"), 0u);
    }
  }
  // Only the online-log route writes this line, once per version.
  auto failed = WaitLines(gw, "online time failed: ", 2);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(
      failed[0].content,
      "sim-2 online client host-2 at 2024-05-01 online time failed: rpc error: code = Unavailable desc = "
      "monitor away");
}

// Once data is present the HTTP status stays 200 and the result is in the body: status 0 when the
// backend took the document, 1 when the call failed. Without data the route still answers 400.
TEST(InventoryReports, NetworkInformationIsAlways200) {
  Gateway gw;
  // Quotes, colons and brackets make this a test of form decoding as well: the backend must
  // receive the text byte for byte, not a reformatted document.
  const std::string doc = R"({"interfaces":[{"name":"eth0","ip":"10.0.0.2"}],"dns":["10.0.0.1"]})";
  const std::map<std::string, std::string> form{{"Content-Type", "application/x-www-form-urlencoded"}};
  HttpReply r = gw.Request("POST", "/reportnetworkinfo/sim-6", "data=" + FormEncode(doc), form);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":0})");
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  auto m = OnlyCall<monpb::ReportNetWorkInfoRequest>(gw, Mon("ReportNetWorkInfo"));
  EXPECT_EQ(m.network(), doc);
  EXPECT_EQ(m.clientid(), "sim-6");

  // From the query string as well.
  gw.fake().ClearCalls();
  // No body and no content type this time. The value is not JSON either, so the route must pass
  // the document on without parsing it.
  r = gw.Request("POST", "/reportnetworkinfo/sim-6?data=" + FormEncode("plain text"));
  EXPECT_EQ(r.body, R"({"status":0})");
  EXPECT_EQ(OnlyCall<monpb::ReportNetWorkInfoRequest>(gw, Mon("ReportNetWorkInfo")).network(), "plain text");

  gw.Script(std::string(R"({"method":")") + Mon("ReportNetWorkInfo") +
            R"(","code":13,"message":"disk full"})");
  r = gw.Request("POST", "/reportnetworkinfo/sim-6", "data=x", form);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":1})");
  auto lines = WaitLines(gw, "invoke MonitorRpc.ReportNetWorkInfo fail, client:sim-6");
  // Exactly one line: the two successful requests before it must not have written any.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].content,
            "invoke MonitorRpc.ReportNetWorkInfo fail, client:sim-6, err:rpc error: code = Internal desc = "
            "disk full");

  // Version 1 only.
  EXPECT_EQ(gw.Request("POST", "/v2/reportnetworkinfo/sim-6", "data=x", form).status, 404);
}

}  // namespace
}  // namespace tav::e2e
