// The heartbeat route driven over HTTP as a terminal would post it, against the fake platform, a
// private Redis and the test database: the reply's bytes, what the backends were sent, and what was
// kept in Redis.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/gateway.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The defaults are tied to literals in the tests below, so a changed value has to be changed there
// too. The padded CpuFramework comes back as "x86_64" in the status report, IP, MacAddress and
// milestone reappear in the stored record of the registration test, and the token 1700000000.5 is
// read as Unix seconds and reported as the last login.
json::object SysInfo(const std::string& username = "alice", const std::string& token = "1700000000.5") {
  return json::object{{"load", "0.5 0.4 0.3"},
                      {"CpuFramework", "  x86_64 "},
                      {"CpuUser", 12.5},
                      {"CpuIdle", 80.1},
                      {"MemTotal", 16384},
                      {"IP", "10.1.1.7"},
                      {"MacAddress", "aa:bb"},
                      {"Flush", 30},
                      {"milestone", "5.1.0"},
                      {"hardware_cpu", "Intel i5"},
                      {"username", username},
                      {"token", token},
                      {"file_monitor_version", "0"},
                      {"file_protect_version", "0"}};
}

// RegisterCode is wrapped in spaces on purpose: backend lookups must use the trimmed code, while
// the registration report keeps it as sent. Devsn gets the prefix "host-", so a test can tell
// which of the two fields a value came from. With nullopt the SysInfo key is left out, which the
// gateway treats differently from an empty object.
json::object Packet(const std::string& devsn, std::optional<json::object> sys) {
  json::object p{{"RegisterInfo", json::object{{"Serial", "S1"},
                                               {"RegisterCode", " " + devsn + " "},
                                               {"Devsn", "host-" + devsn},
                                               {"Model", "M"},
                                               {"Distro", "D"}}}};
  if (sys) p["SysInfo"] = *sys;
  return p;
}

// A body that is not JSON gives a JSON null instead of an exception here. The at() calls the tests
// make on the result then throw, so a malformed reply still fails the test.
json::value Reply(const HttpReply& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) return nullptr;
  return v;
}

// ---- the reply as a whole ----

TEST(Heartbeat, KnownTerminalGetsEveryPartOfItsReplyByteForByte) {
  Gateway gw;
  // The script is a run of JSON objects joined by commas with no brackets around them, so an entry
  // followed by another must end in a comma. An entry names its method and gives either a response
  // or, as in later tests, an error code with a message or a delay.
  gw.Script(
      std::string(R"({"method":")") + M("QueryUserInformation") +
      R"(","response":{"UserFullName":"Zhang <San>","UserGroupId":"g1"}},)"
      R"({"method":")" +
      M("QueryClientInformation") +
      R"(","response":{"HostAreaName":"east","HostEnabledStatus":"1"}},)"
      R"({"method":")" +
      M("QueryClientInfo") +
      R"(","response":{"config":{"localUserEnabled":true,"trustedSites":"a.example","region":"r1",)"
      R"("softwareUpdateTime":"2026-01-01 00:00:00","regionId":"7","agentJsonVersion":"v3"},)"
      R"("threshold":{"cpu":{"low":0.5,"medium":0.7,"high":0.9},"times":3,"switches":{"cpu_status":"on"}},)"
      R"("register":{"registerCode":"t1"},"vantorNtpAddress":"ntp.example"}},)"
      R"({"method":")" +
      M("QueryClientBacklogCommand") +
      R"(","response":{"doit":{"doAction":"upgrade","key":"k1","parameter":"{\"b\":1,\"a\":\"x&y\"}"},)"
      R"("policyVersion":"pv9","jsonMessages":["{\"z\":1,\"m\":\"hi\"}","not json"],)"
      R"("jsonPolicies":["{\"p\":1.5}"]}},)"
      R"({"method":")" +
      M("QueryClientUpdateInformation") +
      R"(","response":{"processUpdateList":["a","b"],"cleanProcess":true,"dockerUpdateList":["d1"]}})");
  HttpReply r = gw.Post(json::serialize(Packet("t1", SysInfo())));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(
      r.body,
      R"({"Doit":"upgrade","Data":{"a":"x\u0026y","b":1},"Key":"k1","VantorNtpAddress":"ntp.example",)"
      R"("configs":{"localUserEnabled":"enabled","trustedSites":"a.example","region":"r1","regionId":"7",)"
      R"("policyversion":"pv9","softwareUpdated":"2026-01-01 00:00:00","flushInterval":30,"validTokens":[],)"
      R"("agentJsonVersion":"v3","usbApprovalPermission":0},)"
      R"("Threshold":{"cpu":{"low":0.5,"medium":0.7,"high":0.9},"times":3,)"
      R"("switches":{"cpu_status":"on","mem_status":"","disk_status":"","exchange_status":""}},)"
      R"("UpdateList":{"Dockers":["d1"],"Processes":[]},"Messages":[{"m":"hi","z":1}],)"
      R"("FullPolicies":[{"p":1.5}],)"
      R"("extended_info":{"user_full_name":"Zhang \u003cSan\u003e","user_enabled_status":"",)"
      R"("user_zel_unique_id":"","user_employed":"","user_employed_time":"","user_area_name":"",)"
      R"("user_area_id":"","user_origin":"","user_tel":"","user_job_id":"","user_email":"",)"
      R"("user_group_name":"","user_group_id":"g1","host_area_name":"east","host_area_id":"",)"
      R"("host_group_name":"","host_group_id":"","host_zel_registry_status":"","host_enabled_status":"1"}})");

  // The lookups asked about the trimmed devsn and the user.
  auto user = gw.Calls(M("QueryUserInformation"));
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(json::serialize(user[0].request), R"({"Username":"alice"})");
  EXPECT_EQ(gw.Calls(M("QueryClientInfo"))[0].request.at("clientID"), "t1");

  // The status sample went to the monitor service.
  auto status = gw.Calls(Mon("ReportClientStatusInformation"));
  ASSERT_EQ(status.size(), 1u);
  const auto& s = status[0].request.as_object();
  EXPECT_EQ(s.at("clientID"), "t1");
  EXPECT_EQ(s.at("hostname"), "host-t1");
  EXPECT_NE(s.at("uuid"), "0");
  const auto& meta = s.at("clientStatus").at("meta").as_object();
  EXPECT_EQ(meta.at("framework"), "x86_64");
  EXPECT_EQ(meta.at("username"), "alice");
  EXPECT_EQ(json::serialize(meta.at("hardwareInfo")), R"({"hardware_cpu":"Intel i5"})");
  // 12.5 has an exact binary form, so plain equality is enough and no tolerance is needed.
  EXPECT_EQ(s.at("clientStatus").at("cpu").at("user").as_double(), 12.5);

  // The registration differs from the stored one, so it is reported (not as a new client).
  auto reg = gw.Calls(M("ReportClientInfo"));
  ASSERT_EQ(reg.size(), 1u);
  const auto& ro = reg[0].request.as_object();
  // The key has to be absent, not false; the test for an unknown terminal expects it present and
  // true.
  EXPECT_FALSE(ro.contains("isNewClient"));
  EXPECT_EQ(ro.at("loginUsername"), "alice");
  // The report carries the code with the spaces the terminal sent, unlike the clientID above,
  // which is trimmed.
  EXPECT_EQ(ro.at("register").at("registerCode"), " t1 ");
  EXPECT_EQ(ro.at("register").at("localUserStatus"), "enabled");
  // The login time is the token taken as Unix seconds: 1700000000 is 22:13:20 UTC on 14 November
  // 2023, and the .5 becomes 500 milliseconds.
  EXPECT_EQ(ro.at("register").at("lastLogin"), "2023-11-14T22:13:20.500Z");
  // Version 1 passes the client address it saw.
  EXPECT_EQ(ro.at("register").at("eip"), "127.0.0.1");
}

TEST(Heartbeat, UnknownTerminalAndBackendFailures) {
  Gateway gw;
  // No registration known, and the register lookup fails outright.
  gw.Script(std::string(R"({"method":")") + M("QueryClientInfo") + R"(","code":14,"message":"down"},)" +
            R"({"method":")" + M("QueryClientBacklogCommand") + R"(","code":13,"message":"boom"})");
  (void)gw.RedisCli("HSET processes _all_ a,b,,c");
  // This heartbeat goes to a path with the terminal's code in it and passes through two proxies by
  // its header. The spaces around the addresses are there to be trimmed.
  HttpReply r = gw.Post(json::serialize(Packet("n1", SysInfo())), "/monit/server/n1",
                        {{"X-Forwarded-For", " 10.0.0.7 , 10.0.0.1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = Reply(r);
  EXPECT_EQ(v.at("VantorNtpAddress"), "");
  // Parts whose lookup failed are left out of the reply altogether, so a terminal sees no key
  // instead of an empty value. The policy version is the exception: it stays in configs as an
  // empty string.
  EXPECT_FALSE(v.as_object().contains("Threshold"));
  EXPECT_FALSE(v.as_object().contains("Doit"));
  const auto& c = v.at("configs").as_object();
  EXPECT_FALSE(c.contains("region"));
  EXPECT_FALSE(c.contains("localUserEnabled"));
  EXPECT_EQ(c.at("policyversion"), "");
  // A new terminal gets the default process list, split as stored.
  EXPECT_EQ(json::serialize(v.at("UpdateList")), R"({"Processes":["a","b","","c"]})");

  auto reg = gw.Calls(M("ReportClientInfo"));
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].request.at("isNewClient"), true);
  EXPECT_EQ(reg[0].request.at("register").at("eip"), "10.0.0.7");
  // Terminals the platform does not know get their process lists looked up.
  std::string err = gw.Output();
  EXPECT_NE(err.find("invoke TerminalManagementService.GetMonitorProcessList..."), std::string::npos);
  EXPECT_NE(err.find("found new client n1"), std::string::npos);
  // The scripted code 13 is gRPC's INTERNAL, which the log shows by name. The failure ends up in
  // the log while the terminal still gets its 200.
  EXPECT_NE(err.find("query client n1 backlog command fail: rpc error: code = Internal desc = boom"),
            std::string::npos)
      << err;
  // Every heartbeat that reaches the second phase is counted.
  EXPECT_TRUE(support::WaitUntil([&] { return gw.RedisCli("HGET hostsOnline n1") == "1\n"; }, 2s,
                                 "the heartbeat counted", 20ms))
      << gw.RedisCli("HGET hostsOnline n1");
}

TEST(Heartbeat, DeletedUserEndsEarlyWithoutReports) {
  Gateway gw;
  // A backlog message is scripted as well, so that its absence from the reply proves the early
  // end; without it Messages would be missing anyway.
  gw.Script(std::string(R"({"method":")") + M("QueryUserInformation") +
            R"(","response":{"UserIsDeleted":1,"UserEmail":"a@x"}},)" + R"({"method":")" +
            M("QueryClientBacklogCommand") + R"(","response":{"jsonMessages":["{\"a\":1}"]}})");
  HttpReply r = gw.Post(json::serialize(Packet("d1", SysInfo())));
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = Reply(r);
  EXPECT_EQ(v.at("configs").at("user_status"), 1);
  EXPECT_EQ(v.at("configs").at("flushInterval"), 30);
  // On this early path the token list is null, whereas a full reply without tokens has an empty
  // array.
  EXPECT_TRUE(v.at("configs").at("validTokens").is_null());
  EXPECT_EQ(v.at("extended_info").at("user_email"), "a@x");
  EXPECT_FALSE(v.as_object().contains("Messages"));
  // Not a wait for anything: the time in which reports, if any were made, would reach the backend.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(gw.fake().Calls(M("ReportClientInfo")).empty());
  EXPECT_TRUE(gw.fake().Calls(Mon("ReportClientStatusInformation")).empty());
  // The backlog is not even asked for, so the deleted user is noticed before that lookup starts.
  EXPECT_TRUE(gw.fake().Calls(M("QueryClientBacklogCommand")).empty());
}

TEST(Heartbeat, SysInfoEmptyOrMissing) {
  Gateway gw;
  // An empty SysInfo: a status sample of zeros, no login token, and the (empty) token back.
  HttpReply r = gw.Post(json::serialize(Packet("e1", json::object{})));
  ASSERT_EQ(r.status, 200) << r.body;
  // The list holds one empty string, the missing token echoed back, and so differs from the empty
  // list expected below when SysInfo is absent.
  EXPECT_EQ(json::serialize(Reply(r).at("configs").at("validTokens")), R"([""])");
  auto status = gw.Calls(Mon("ReportClientStatusInformation"));
  ASSERT_EQ(status.size(), 1u);
  // SysInfo is empty here, so the hostname can come only from Devsn in RegisterInfo.
  EXPECT_EQ(status[0].request.at("clientStatus").at("meta").at("hostname"), "host-e1");

  // No SysInfo: no status sample, no tokens.
  gw.fake().ClearCalls();
  // The calls of e1 were cleared just before this post; otherwise its status sample would still be
  // on record and break the absence check below.
  r = gw.Post(json::serialize(Packet("e2", std::nullopt)));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::serialize(Reply(r).at("configs").at("validTokens")), "[]");
  // The registration is reported even without SysInfo. Asking for it first keeps the next check
  // from passing merely because the heartbeat had not reported anything yet.
  ASSERT_EQ(gw.Calls(M("ReportClientInfo")).size(), 1u);
  EXPECT_TRUE(gw.fake().Calls(Mon("ReportClientStatusInformation")).empty());
  EXPECT_NE(gw.Output().find("IP: unknown loginUser:"), std::string::npos);
}

TEST(Heartbeat, RefusedRequests) {
  Gateway gw;
  struct Case {
    const char* name;
    std::string body;
    std::string reply;  // empty: only the status is checked
  };
  // The cases fail at different stages: the form has no data field, the register code is blank
  // once trimmed, a number arrives as text, or the JSON does not parse.
  const Case cases[] = {
      {"no data field", "other=1", ""},
      {"empty register code", "data=" + FormEncode(R"({"RegisterInfo":{"RegisterCode":"  "}})"),
       "register code required: bad request"},
      {"Flush as text",
       "data=" + FormEncode(R"({"RegisterInfo":{"RegisterCode":"x"},"SysInfo":{"Flush":"30"}})"), ""},
      {"not JSON", "data=" + FormEncode("{oops"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PostRaw takes the whole form body, "data=" included, which is what lets the first case leave
    // the field out.
    HttpReply r = gw.PostRaw(c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // There are two shapes of refusal. The one with a known text must match exactly and carry no
    // x-content-type-options header; for the others only the plain text type and the closing
    // newline are fixed, not the wording.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
      EXPECT_EQ(r.headers.count("x-content-type-options"), 0u);
    } else {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.body.back(), '\n');
    }
  }
  // Nothing reached the backends for a refused heartbeat.
  EXPECT_TRUE(gw.fake().Calls(M("QueryClientInfo")).empty());
}

TEST(Heartbeat, LoginTokensKeepTheNewestPerUser) {
  Gateway gw("UserLoginLimit: 2\nLocalUserName: localadmin\n");
  // Posts one heartbeat as bob from the given terminal and returns the reply's validTokens as
  // text, so that order and quoting are compared too.
  auto post = [&](const std::string& devsn, const std::string& token) {
    HttpReply r = gw.Post(json::serialize(Packet(devsn, SysInfo("bob", token))));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::serialize(Reply(r).at("configs").at("validTokens"));
  };
  post("A", "100");
  post("B", "200");
  post("C", "300");
  // Three tokens are stored although the limit is 2, so the third post has not removed the oldest.
  // A member is the token, a colon and the register code with its spaces, hence "100: A " before
  // the newline redis-cli adds.
  EXPECT_EQ(gw.RedisCli("ZRANGE userLoginToken:bob 0 -1"), "100: A \n200: B \n300: C \n");
  // Posting C's token again adds no fourth entry, since a sorted set holds a member once. The
  // reply lists the two newest, newest first, and the check below shows that 100 is gone from
  // Redis by then.
  EXPECT_EQ(post("C", "300"), R"(["300","200"])");
  EXPECT_EQ(gw.RedisCli("ZRANGE userLoginToken:bob 0 -1"), "200: B \n300: C \n");

  // The local account, in any letter case, records nothing and gets its own token back.
  HttpReply r = gw.Post(json::serialize(Packet("L", SysInfo("LocalAdmin", "1700000000.25"))));
  EXPECT_EQ(json::serialize(Reply(r).at("configs").at("validTokens")), R"(["1700000000.25"])");
  EXPECT_EQ(gw.RedisCli("EXISTS userLoginToken:LocalAdmin"), "0\n");
  // A token of letters records nothing either.
  r = gw.Post(json::serialize(Packet("Z", SysInfo("carol", "abc"))));
  // Unlike the local account, this user does not get the token back: "abc" is not a number, so the
  // list is empty.
  EXPECT_EQ(json::serialize(Reply(r).at("configs").at("validTokens")), "[]");
  EXPECT_EQ(gw.RedisCli("EXISTS userLoginToken:carol"), "0\n");
}

TEST(Heartbeat, RedisHeldSettingsAndRedisDown) {
  Gateway gw;
  (void)gw.RedisCli("SET AllowVncAuto yes");
  (void)gw.RedisCli("HSET usb_approval permission True");
  HttpReply r = gw.Post(json::serialize(Packet("r1", SysInfo())));
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = Reply(r);
  EXPECT_EQ(v.at("configs").at("AllowVncAuto"), "yes");
  // The stored text "True" is turned into the number 1 in the reply.
  EXPECT_EQ(v.at("configs").at("usbApprovalPermission"), 1);
  (void)gw.RedisCli("HSET usb_approval permission true");
  v = Reply(gw.Post(json::serialize(Packet("r1", SysInfo()))));
  // The match is case-sensitive, so "true" means no permission. It also shows that the previous
  // heartbeat's answer is not reused for the same terminal.
  EXPECT_EQ(v.at("configs").at("usbApprovalPermission"), 0);

  // Redis down never fails a heartbeat.
  gw.redis().Stop();
  r = gw.Post(json::serialize(Packet("r1", SysInfo())));
  ASSERT_EQ(r.status, 200) << r.body;
  v = Reply(r);
  // With Redis gone the optional setting disappears from configs, while the permission below falls
  // back to 0 and keeps its key.
  EXPECT_FALSE(v.at("configs").as_object().contains("AllowVncAuto"));
  EXPECT_EQ(v.at("configs").at("usbApprovalPermission"), 0);
}

TEST(Heartbeat, ReportsOfMessagesCommandsAndAlarms) {
  Gateway gw;
  struct Case {
    const char* name;
    const char* command_status;  // JSON of "CommandStatus"
    const char* want_status;     // the reported status, "" when nothing is reported
  };
  // A status may be a number or numeric text, and a fraction is cut off, so 2.9 counts as 2. 2
  // means success and 1 failure, the number 3 is reported as unknown, and values that are no
  // number lead to no report.
  const Case cases[] = {
      {"number 2", R"({"status":2,"key":"k"})", "Success"},
      {"text 2", R"({"status":"2","key":"k"})", "Success"},
      {"number 2.9", R"({"status":2.9,"key":"k"})", "Success"},
      {"number 1", R"({"status":1,"key":"k"})", "Failure"},
      {"number 3", R"({"status":3,"key":"k"})", "Unknown"},
      {"text x", R"({"status":"x","key":"k"})", ""},
      {"bool", R"({"status":true,"key":"k"})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.fake().ClearCalls();
    // A fresh code for each case, c1 to c7, lets the clientID check at the end of the loop tie the
    // report to this case's heartbeat.
    json::object p = Packet("c" + std::to_string(++n), SysInfo());
    p["CommandStatus"] = json::parse(c.command_status);
    ASSERT_EQ(gw.Post(json::serialize(p)).status, 200);
    ASSERT_EQ(gw.Calls(M("ReportClientInfo")).size(), 1u);  // the reports of this heartbeat have run
    // The count passed is the number of reports this case expects, 0 when the status is not to be
    // reported.
    auto calls = gw.Calls(M("ReportCommandRespond"), std::string(c.want_status).empty() ? 0 : 1);
    if (std::string(c.want_status).empty()) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    const auto& req = calls[0].request.as_object();
    // Unknown is the enumeration's zero and is not written in the message's JSON form.
    if (std::string(c.want_status) == "Unknown") {
      EXPECT_FALSE(req.contains("status"));
    } else {
      EXPECT_EQ(req.at("status"), c.want_status);
    }
    EXPECT_EQ(req.at("commandKey"), "k");
    EXPECT_EQ(req.at("clientID").as_string(), "c" + std::to_string(n));
  }

  // Message answers go to both the answer and the notification, with one request.
  gw.fake().ClearCalls();
  json::object p = Packet("m1", SysInfo());
  p["MessageResponse"] = json::parse(R"({"u1":{"type":"t","status":-1,"bug_id":7,"uuid":"ignored"}})");
  p["CheckResult"] = json::parse(R"([{"level":"high","message":"disk full"}])");
  p["ProcessInfo"] = json::parse(R"([{"Name":"p","AliveSeconds":1.2345,"CreateTime":1700000000.9876}])");
  ASSERT_EQ(gw.Post(json::serialize(p)).status, 200);
  auto answer = gw.Calls(M("ReportMessageRespond"));
  auto notify = gw.Calls(M("NotifyWebTpmTask"));
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(notify.size(), 1u);
  // The raw requests are compared, so the two calls must carry identical bytes and the checks on
  // the answer below hold for the notification too.
  EXPECT_EQ(answer[0].raw, notify[0].raw);
  const auto& u1 = answer[0].request.at("messageResponds").at("u1");
  EXPECT_EQ(u1.at("status"), "Failure");
  EXPECT_EQ(u1.at("rawStatus"), -1);
  // The uuid is the key of the entry in MessageResponse; the "ignored" inside the entry does not
  // replace it.
  EXPECT_EQ(u1.at("uuid"), "u1");
  // Fields without a place of their own go into extends as text, so the number 7 becomes "7". The
  // type, status and uuid are not repeated there.
  EXPECT_EQ(json::serialize(u1.at("extends")), R"({"bug_id":"7"})");
  auto alarm = gw.Calls(Mon("ReportClientAlarm"));
  ASSERT_EQ(alarm.size(), 1u);
  EXPECT_EQ(json::serialize(alarm[0].request.at("alarmList")),
            R"({"list":[{"level":"high","message":"disk full"}]})");
  auto status = gw.Calls(Mon("ReportClientStatusInformation"));
  ASSERT_EQ(status.size(), 1u);
  const auto& proc = status[0].request.at("clientStatus").at("process").at("process").at(0);
  // Times are cut to milliseconds, not rounded: 1.2345 gives 1.234s, and the .9876 of the creation
  // time gives .987 where rounding would give .988.
  EXPECT_EQ(proc.at("runtime"), "1.234s");
  EXPECT_EQ(proc.at("created"), "2023-11-14T22:13:20.987Z");
}

TEST(Heartbeat, HangingBackendLeavesItsPartEmptyWithinTheDeadline) {
  // The backlog answer is delayed by 5000 ms against a timeout of 1500 ms, so that lookup has to
  // be given up while the other two answer at once.
  Gateway gw("Timeout: 1500\n");
  gw.Script(std::string(R"({"method":")") + M("QueryUserInformation") +
            R"(","response":{"UserFullName":"on time"}},)" + R"({"method":")" +
            M("QueryClientBacklogCommand") +
            R"(","delay_ms":5000,"response":{"doit":{"doAction":"late"}}},)" + R"({"method":")" +
            M("QueryClientUpdateInformation") + R"(","response":{"processUpdateList":["p1"]}})");
  const auto begin = std::chrono::steady_clock::now();
  HttpReply r = gw.Post(json::serialize(Packet("h1", SysInfo())), "/v2/monit/server/h1");
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = Reply(r);
  EXPECT_FALSE(v.as_object().contains("Doit")) << r.body;
  EXPECT_EQ(v.at("extended_info").at("user_full_name"), "on time") << r.body;
  // No cleanProcess is scripted here, so the listed process reaches the terminal, unlike in the
  // byte-for-byte test.
  EXPECT_EQ(json::serialize(v.at("UpdateList")), R"({"Processes":["p1"]})") << r.body;
  // The bound equals the scripted delay: a reply that had waited for the backlog could not come
  // sooner. It leaves a slow machine ample room above the 1.5 seconds.
  EXPECT_LT(took, 5s);
  EXPECT_NE(gw.Output().find("query client h1 backlog command fail: rpc error: code = DeadlineExceeded"),
            std::string::npos);
  // Version 2 passes no client address.
  auto reg = gw.Calls(M("ReportClientInfo"));
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_FALSE(reg[0].request.at("register").as_object().contains("eip"));
}

TEST(Heartbeat, RegulatorGivesTheSharedCycle) {
  for (const char* driver : {"memory", "redis"}) {
    SCOPED_TRACE(driver);
    // The operators' cycle key, set before the gateway starts, is followed by either driver.
    Gateway gw(std::string("HeartbeatRegulate:\n  Enable: true\n  Driver: ") + driver + "\n",
               [](Gateway& g) { (void)g.RedisCli("SET ClientHeartbeatCycleTimeSeconds 7"); });
    HttpReply r = gw.Post(json::serialize(Packet("g1", SysInfo())));
    ASSERT_EQ(r.status, 200) << r.body;
    // The shared cycle wins over the terminal's own value, since the packet sends Flush 30 and the
    // reply says 7.
    EXPECT_EQ(Reply(r).at("configs").at("flushInterval"), 7) << r.body;
  }
  // Off: the default cycle, whatever the key says.
  Gateway off("HeartbeatRegulate:\n  DefaultCycle: 45\n",
              [](Gateway& g) { (void)g.RedisCli("SET ClientHeartbeatCycleTimeSeconds 7"); });
  // The reply is 45, which is neither the 7 held in Redis nor the 30 the terminal sent as Flush.
  EXPECT_EQ(Reply(off.Post(json::serialize(Packet("g2", SysInfo())))).at("configs").at("flushInterval"), 45);
}

TEST(Heartbeat, RegistrationIsReportedOnlyWhenItChanged) {
  // The record the gateway builds for Packet("k1", SysInfo()) posted to version 1 from 127.0.0.1.
  const std::string same =
      R"("serialNo":"S1","registerCode":" k1 ","devsn":"host-k1","model":"M","distro":"D","framework":"x86_64",)"
      R"("ipaddress":"10.1.1.7","macAddress":"aa:bb","clientVersion":"5.1.0","lastLoginUsername":"alice",)"
      R"("lastLogin":"2023-11-14T22:13:20.500Z","eip":"127.0.0.1")";
  // The stored text is the inside of the register object; the braces are added where the script is
  // built.
  struct Case {
    const char* name;
    std::string stored;
    bool reported;
  };
  // The edited records are cut from the identical one so that a key does not occur twice: the old
  // eip or lastLogin is removed and the new one put in front. They show that sn is left out of the
  // comparison, while a changed address or a login time one nanosecond later counts as a change.
  const Case cases[] = {
      {"identical", same, false},
      {"only sn differs", same + R"(,"sn":"other")", false},
      {"eip differs", R"("eip":"10.9.9.9",)" + same.substr(0, same.rfind(",\"eip\"")), true},
      {"lastLogin differs in nanoseconds",
       R"("lastLogin":"2023-11-14T22:13:20.500000001Z",)" + same.substr(0, same.find(",\"lastLogin\"")) +
           same.substr(same.rfind(",\"eip\"")),
       true},
  };
  Gateway gw;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.fake().ClearCalls();
    gw.Script(std::string(R"({"method":")") + M("QueryClientInfo") + R"(","response":{"register":{)" +
              c.stored + "}}}");
    ASSERT_EQ(gw.Post(json::serialize(Packet("k1", SysInfo()))).status, 200);
    // The status sample goes out whether or not the registration changed, so waiting for it shows
    // that the heartbeat got as far as reporting.
    ASSERT_EQ(gw.Calls(Mon("ReportClientStatusInformation")).size(), 1u);
    // Not a wait for anything: the time in which a report that must not come would arrive.
    if (!c.reported) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gw.Calls(M("ReportClientInfo"), c.reported ? 1 : 0).size(), c.reported ? 1u : 0u);
  }
}

TEST(Heartbeat, ExitDomainOrderFollowsTheStoredToken) {
  {
    // Off: no token is looked up, so not even the "no token" marker appears.
    Gateway gw;
    ASSERT_EQ(gw.Post(json::serialize(Packet("x0", SysInfo()))).status, 200);
    EXPECT_EQ(gw.RedisCli("EXISTS terminalExitDomainToken:x0"), "0\n");
  }
  // A failed ASSERT leaves the test at once and skips the cleanup at its end, so rows from such a
  // run are removed here first.
  Sql("DELETE FROM terminal_exitdomain_token WHERE devsn IN ('x1','x2')");
  // Expiry is set relative to the database's own clock: x1 is valid for another day, x2 ran out a
  // day ago, and x3, used below, gets no row.
  Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) VALUES "
      "('x1', 'tok-1', DATE_ADD(NOW(), INTERVAL 1 DAY)), ('x2', 'tok-2', DATE_SUB(NOW(), INTERVAL 1 DAY))");
  Gateway gw("EnableExitDomainByServer: true\n");
  // A valid token becomes the order, first among the messages.
  json::value v = Reply(gw.Post(json::serialize(Packet("x1", SysInfo()))));
  ASSERT_TRUE(v.as_object().contains("Messages")) << json::serialize(v);
  const auto& order = v.at("Messages").at(0);
  EXPECT_EQ(order.at("type"), "Action");
  EXPECT_EQ(order.at("after"), "unenroll_server");
  EXPECT_EQ(order.at("uuid"), "x1");
  EXPECT_EQ(order.at("token"), "tok-1");
  // An expired token gives none; a terminal without a row gives none and is remembered as such.
  EXPECT_FALSE(Reply(gw.Post(json::serialize(Packet("x2", SysInfo())))).as_object().contains("Messages"));
  EXPECT_FALSE(Reply(gw.Post(json::serialize(Packet("x3", SysInfo())))).as_object().contains("Messages"));
  // The marker in Redis records that the database has no token for x3. With the feature off, at
  // the top of this test, the key was not written at all.
  EXPECT_EQ(gw.RedisCli("GET terminalExitDomainToken:x3"), "default:TerminalExitDomainTokenNotExist\n");
  Sql("DELETE FROM terminal_exitdomain_token WHERE devsn IN ('x1','x2')");
}

}  // namespace
}  // namespace tav::e2e
