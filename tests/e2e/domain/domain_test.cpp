// The domain routes driven as the platform drives them, against the fake identity service and
// management service, a private Redis and the test database: the server-driven exit with every
// refusal and failure, the notices, the hostname update and the terminal removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "support/tcp_proxy.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

// The bounds are small so that the failure cases can pass them cheaply: a reply delayed by 3000 ms
// exceeds the 500 ms, and a token of 2000 bytes exceeds the 1024.
constexpr const char* kZel = "ZelApi:\n  Address: {fake_http}\n  Timeout: 500ms\n  MaxResponseBytes: 1024\n";

// The terminals are registered once for the suite, while their tokens are cleared before each
// test. A test that changes terminal_host therefore has to undo it or set the value it starts
// from. Every devsn stored in the database begins with "dm-", which is what the cleanup matches.
class Domain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Cleaning comes first because a run that was cut short leaves its rows behind, and the
    // inserts would then meet them.
    Clean();
    Sql("INSERT INTO terminal_host (id, devsn, zel_fqdn) VALUES ('dm-id-a', 'dm-a', 'a.corp'), "
        "('dm-id-b', 'dm-b', 'b.corp'), ('dm-id-c', 'dm-c', 'c.corp'), ('dm-id-d', 'dm-d', NULL), "
        "('dm-id-h', 'dm-h', 'h.corp'), ('dm-id-g', 'dm-g', 'g.corp')");
  }
  static void TearDownTestSuite() { Clean(); }
  static void Clean() {
    Sql("DELETE FROM terminal_host WHERE devsn LIKE 'dm-%'");
    Sql("DELETE FROM terminal_exitdomain_token WHERE devsn LIKE 'dm-%'");
  }
  void SetUp() override { Sql("DELETE FROM terminal_exitdomain_token WHERE devsn LIKE 'dm-%'"); }
};

// A gateway that reaches the database through the relay; the test's own statements go straight to it.
std::unique_ptr<Gateway> GatewayThrough(const support::TcpProxy& db, const std::string& extra) {
  // The environment belongs to the whole process, so the relay's port may stand in it only while
  // the Gateway is constructed. The destructor of restore puts the former port back when the
  // function returns, and also when the construction throws.
  const std::string port = Env("TAV_TEST_MYSQL_PORT", "13306");
  struct Restore {
    std::string port;
    ~Restore() { setenv("TAV_TEST_MYSQL_PORT", port.c_str(), 1); }
  } restore{port};
  setenv("TAV_TEST_MYSQL_PORT", std::to_string(db.Port()).c_str(), 1);
  return std::make_unique<Gateway>(extra);
}

// Builds the rule that scripts the fake's token reply. The body goes in as a JSON string, not as
// an object, so that a text which is no JSON at all, such as "<html>", can be answered too.
std::string TokenRule(const std::string& body, int status = 200, int delay_ms = 0) {
  return std::string(R"({"method":")") + kTokenPath + R"(","response":)" +
         json::serialize(json::value(body)) + R"(,"http_status":)" + std::to_string(status) +
         R"(,"delay_ms":)" + std::to_string(delay_ms) + "}";
}

// ---- server-driven exit ----

TEST_F(Domain, ExitRequestsRefusedBeforeAnythingIsAskedOrStored) {
  Gateway gw(kZel);
  const std::string future = ShanghaiRfc3339(86400);
  const std::string bad = CommonReply(300002, "bad request parameter", "请求参数错误");
  // There are two kinds of refusal. A body of the right shape with an unacceptable value answers
  // 200 and a code inside the JSON reply; a missing, null or mistyped field answers 400 with a
  // line of text. One unknown terminal refuses the whole group, even with known ones before and
  // after it.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"empty list", ExitOrder({}, future), 200, bad},
      {"empty expiry", ExitOrder({"dm-a"}, ""), 200, bad},
      {"expiry without a time", ExitOrder({"dm-a"}, "2030-01-01"), 200, bad},
      {"expiry in another form", ExitOrder({"dm-a"}, "2030-01-01 10:00:00"), 200, bad},
      {"expiry a minute ago", ExitOrder({"dm-a"}, ShanghaiRfc3339(-60)), 200, bad},
      {"unknown terminal in the group", ExitOrder({"dm-a", "dm-404", "dm-b"}, future), 200,
       CommonReply(300003, "terminal not exist", "终端不存在")},
      {"devsns missing", R"({"expire_time":")" + future + R"("})", 400, "field \"devsns\" is not set\n"},
      {"devsns null", R"({"devsns":null,"expire_time":")" + future + R"("})", 400,
       "field \"devsns\" is not set\n"},
      {"devsns not a list", R"({"devsns":"dm-a","expire_time":")" + future + R"("})", 400,
       "type mismatch for field \"devsns\"\n"},
      {"expiry a number", R"({"devsns":["dm-a"],"expire_time":1})", 400,
       "type mismatch for field \"expire_time\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = PlatformRequest(gw, "POST", "/terminal/exitdomain/server", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Looked at once after all the cases: a single call or row from any of them would fail the test.
  EXPECT_TRUE(gw.fake().Calls(kTokenPath).empty());
  EXPECT_EQ(Sql("SELECT count(*) FROM terminal_exitdomain_token WHERE devsn LIKE 'dm-%'"), "0\n");
}

TEST_F(Domain, IdentityServiceFailuresStoreNothing) {
  Gateway gw(kZel);
  const std::string failed = CommonReply(300006, "apply exit domain token failed", "申请退域令牌失败");
  // A reply that would succeed by itself. The error-status and delay cases reuse it, so only the
  // status or the delay can be what makes them fail.
  const std::string issued = R"({"ret":300000,"msg":"ok","data":{"token":"t-1"}})";
  // The "not issued" reply carries a token all the same, so the ret value has to decide, not the
  // presence of a token. The next case is the reverse: the ret of success with an empty token,
  // which must fail as well.
  struct Case {
    const char* name;
    std::string rule;
  } cases[] = {
      {"error status", TokenRule(issued, 500)},
      {"not issued", TokenRule(R"({"ret":300001,"msg":"no","data":{"token":"t-1"}})")},
      {"issued without a token", TokenRule(R"({"ret":300000,"data":{"token":""}})")},
      {"not JSON", TokenRule("<html>")},
      {"no answer in time", TokenRule(issued, 200, 3000)},
      {"answer past the cap",
       TokenRule(R"({"ret":300000,"data":{"token":")" + std::string(2000, 't') + "\"}}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the count below is this case's own. Exactly one call also
    // shows that a failed request is not repeated.
    gw.fake().ClearCalls();
    gw.Script(c.rule);
    HttpReply r = PlatformRequest(gw, "POST", "/terminal/exitdomain/server",
                                  ExitOrder({"dm-a"}, ShanghaiRfc3339(3600)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, failed);
    EXPECT_EQ(gw.Calls(kTokenPath).size(), 1u);
  }
  EXPECT_EQ(TokenRows("dm-a"), "");
}

// A terminal with a valid token, one without, one whose expired token the sweep has not removed yet
// (and whose "no token" marker a racing lookup left behind), and a devsn given twice: afterwards each
// has exactly one row with the new token, and each one's next heartbeat carries the order.
TEST_F(Domain, MixedGroupEndsWithOneNewTokenPerTerminalAndEveryHeartbeatCarriesIt) {
  // dm-b is left out and starts without a token. The lifetimes are set a full day either side of
  // now, so which row is valid cannot change while the test runs.
  Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) VALUES "
      "('dm-a', 'old-valid', DATE_ADD(NOW(), INTERVAL 1 DAY)), ('dm-c', 'old-expired', DATE_SUB(NOW(), "
      "INTERVAL 1 DAY))");
  // The exit order itself is accepted without this switch, as the tests that use kZel alone show;
  // it is added here, where heartbeats are read as well.
  Gateway gw(std::string(kZel) + "EnableExitDomainByServer: true\n");
  // Posts a heartbeat for one terminal and returns the parsed reply, or a JSON null if it does not
  // parse. That is why the loop below checks for an object before it looks inside.
  const auto heartbeat = [&gw](const std::string& devsn) {
    HttpReply r =
        gw.Post(json::serialize(json::object{{"RegisterInfo", json::object{{"RegisterCode", devsn}}}}));
    EXPECT_EQ(r.status, 200) << r.body;
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    return ec ? json::value() : v;
  };
  // No token yet: the heartbeat records so, and the marker stands in the way of a plain lookup.
  EXPECT_FALSE(heartbeat("dm-b").as_object().contains("Messages"));
  EXPECT_EQ(gw.RedisCli("GET terminalExitDomainToken:dm-b"), "default:TerminalExitDomainTokenNotExist\n");
  // Put in by hand to stand for the racing lookup. It lives for 600 seconds, so it cannot simply
  // have expired by dm-c's heartbeat: the order must get past the marker.
  gw.RedisCli("SET terminalExitDomainToken:dm-c default:TerminalExitDomainTokenNotExist EX 600");

  gw.Script(TokenRule(R"({"ret":300000,"msg":"ok","data":{"token":"tok-new"}})"));
  const std::string expire = ShanghaiRfc3339(86400);
  HttpReply r = PlatformRequest(gw, "POST", "/terminal/exitdomain/server",
                                ExitOrder({"dm-a", "dm-b", "dm-c", "dm-a"}, expire));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kSuccess);

  auto calls = gw.Calls(kTokenPath);
  // One call serves the whole group; the identity service is not asked once per terminal.
  ASSERT_EQ(calls.size(), 1u);
  // The list goes out as the platform gave it, with the repeated dm-a and in the same order, and
  // so does the expiry with its offset. The repetition is settled only when the tokens are stored.
  EXPECT_EQ(calls[0].raw,
            R"({"activateCodes":["dm-a","dm-b","dm-c","dm-a"],"expiredTime":")" + expire + "\"}");
  const std::string wall = ShanghaiText(86400);
  for (const std::string devsn : {"dm-a", "dm-b", "dm-c"}) {
    SCOPED_TRACE(devsn);
    // The comparison is with the whole output, so a second row for the repeated dm-a, or an old
    // one left beside the new, would fail it. The expiry is kept as local time without its offset:
    // 2030-01-02T10:00:00+08:00 reads 2030-01-02 10:00:00.
    EXPECT_EQ(TokenRows(devsn), "tok-new\t" + wall + "\n");
    json::value v = heartbeat(devsn);
    // Stops here if there is no order, because the lookups below would throw on a reply without
    // Messages.
    ASSERT_TRUE(v.is_object() && v.as_object().contains("Messages")) << json::serialize(v);
    const auto& order = v.at("Messages").at(0);
    EXPECT_EQ(order.at("after"), "unenroll_server");
    EXPECT_EQ(order.at("uuid"), json::value(devsn));
    EXPECT_EQ(order.at("token"), "tok-new");
    EXPECT_EQ(order.at("expire_time"), json::value(wall));
  }
}

// A token write that fails part-way fails the request with its reply, and stops at the terminal
// whose row failed: the terminals before it keep their new token, those after it keep what they had.
TEST_F(Domain, TokenWriteFailurePartWayKeepsTheTerminalsBeforeIt) {
  // The terminal must be registered, or the group would be refused as holding an unknown terminal
  // before any token is written.
  Sql("INSERT INTO terminal_host (id, devsn) VALUES ('dm-id-refuse', 'dm-b-refuse')");
  Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) VALUES "
      "('dm-c', 'old', DATE_ADD(NOW(), INTERVAL 1 DAY))");
  // The database refuses dm-b-refuse's row (a NULL devsn), and with it any statement that holds it.
  // One statement, without a ";" that the client would split at.
  Sql("CREATE TRIGGER IF NOT EXISTS tav_test_refuse_e2e BEFORE INSERT ON terminal_exitdomain_token FOR EACH "
      "ROW SET NEW.devsn = IF(NEW.devsn = 'dm-b-refuse', NULL, NEW.devsn)");
  Gateway gw(kZel);
  gw.Script(TokenRule(R"({"ret":300000,"msg":"ok","data":{"token":"tok-new"}})"));
  // The order of the list matters: dm-a comes before the refused terminal and dm-c after it, one
  // for each side of the failure.
  HttpReply r = PlatformRequest(gw, "POST", "/terminal/exitdomain/server",
                                ExitOrder({"dm-a", "dm-b-refuse", "dm-c"}, ShanghaiRfc3339(3600)));
  // The trigger and the extra terminal go before the checks, so that they are gone for the later
  // tests however the checks turn out.
  Sql("DROP TRIGGER IF EXISTS tav_test_refuse_e2e");
  Sql("DELETE FROM terminal_host WHERE devsn = 'dm-b-refuse'");
  EXPECT_EQ(r.status, 200);
  // A failed write has the code 300001, unlike a failed lookup, which answers 300007 in the next
  // test.
  EXPECT_EQ(r.body, CommonReply(300001, "server internal error", "服务内部错误"));
  EXPECT_THAT(TokenRows("dm-a"), HasSubstr("tok-new"));
  EXPECT_EQ(TokenRows("dm-b-refuse"), "");
  EXPECT_THAT(TokenRows("dm-c"), HasSubstr("old"));
  EXPECT_NE(gw.Output().find("invoke TokenManagementService.CreateToken failed"), std::string::npos);
}

// A lookup that fails in the database fails the request with its code, and nothing is written for
// that terminal or those after it.
TEST_F(Domain, DatabaseFailureOfTheTokenLookupStoresNothing) {
  support::TcpProxy db(Env("TAV_TEST_MYSQL_HOST", "127.0.0.1"),
                       std::stoi(Env("TAV_TEST_MYSQL_PORT", "13306")));
  Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) VALUES "
      "('dm-a', 'old', DATE_ADD(NOW(), INTERVAL 1 DAY))");
  auto through = GatewayThrough(db, kZel);
  Gateway& gw = *through;
  // Only the token lookup is cut. The check that the terminals exist still reaches the database,
  // so the failure can be put down to the lookup.
  db.CutOn("SELECT DISTINCT devsn FROM terminal_exitdomain_token");
  HttpReply r = PlatformRequest(gw, "POST", "/terminal/exitdomain/server",
                                ExitOrder({"dm-a", "dm-b"}, ShanghaiRfc3339(3600)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, CommonReply(300007, "database operator failed", "数据库操作失败"));
  // The expiry was computed by the database's clock, so it is read back instead of being worked
  // out here. The answer of Sql ends with a newline, which completes the expected row.
  EXPECT_EQ(TokenRows("dm-a"), "old\t" + Sql("SELECT DATE_FORMAT(expire_time, '%Y-%m-%d %H:%i:%s') FROM "
                                             "terminal_exitdomain_token WHERE devsn = 'dm-a'"));
  EXPECT_EQ(TokenRows("dm-b"), "");

  // With the database back the same order goes through.
  db.CutOn("");
  // Sent to the same gateway, which has to recover from the lost connection without a restart.
  r = PlatformRequest(gw, "POST", "/terminal/exitdomain/server",
                      ExitOrder({"dm-a", "dm-b"}, ShanghaiRfc3339(3600)));
  EXPECT_EQ(r.body, kSuccess);
  // No rule was scripted in this test, so this is the token the fake gives by default.
  EXPECT_THAT(TokenRows("dm-b"), HasSubstr("fake-exit-domain-token"));
}

// A group larger than a statement may carry placeholders for (65535) is looked up and stored a
// slice at a time, and every terminal gets its token.
TEST_F(Domain, GroupBeyondThePlaceholderLimitIsStoredWhole) {
  // This is 465 more than one statement can carry, so at least two slices are needed even with one
  // placeholder per terminal.
  constexpr int kGroup = 66000;
  // The seq_1_to_N tables are MariaDB's built-in sequences: seq_1_to_66000 yields the numbers 1 to
  // 66000, so a single statement registers the group.
  Sql("INSERT INTO terminal_host (id, devsn) SELECT CONCAT('dm-big-id-', seq), CONCAT('dm-big-', seq) FROM "
      "seq_1_to_" +
      std::to_string(kGroup));
  // Half of them hold an expired token already.
  Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) SELECT CONCAT('dm-big-', seq), "
      "'old', "
      "DATE_SUB(NOW(), INTERVAL 1 DAY) FROM seq_1_to_" +
      std::to_string(kGroup / 2));
  // Bounds wide enough for a loaded test machine: how long such a group takes is measured elsewhere.
  Gateway gw(std::string(kZel) + "EnableExitDomainByServer: true\nTimeout: 120000\nMaxBytes: 4194304\n");
  // An entry takes at most 15 bytes in the JSON list, as "dm-big-66000" with its quotes and comma
  // does, so the order stays just under 1 MB and well within the MaxBytes set above.
  std::vector<std::string> group;
  for (int i = 1; i <= kGroup; ++i) group.push_back("dm-big-" + std::to_string(i));
  HttpReply r =
      PlatformRequest(gw, "POST", "/terminal/exitdomain/server", ExitOrder(group, ShanghaiRfc3339(3600)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kSuccess);
  // Equal counts of rows and of distinct devsns mean one row per terminal. The smallest and the
  // largest token being the same means that every row has it, so none of the 33000 old ones is
  // left.
  EXPECT_EQ(
      Sql("SELECT count(*), count(DISTINCT devsn), min(token), max(token) FROM terminal_exitdomain_token "
          "WHERE devsn LIKE 'dm-big-%'"),
      std::to_string(kGroup) + "\t" + std::to_string(kGroup) +
          "\tfake-exit-domain-token\tfake-exit-domain-token\n");
  // Only the terminals need removing here; their tokens go with the next SetUp or the suite's
  // final cleanup.
  Sql("DELETE FROM terminal_host WHERE devsn LIKE 'dm-big-%'");
}

// ---- notices ----

TEST_F(Domain, NoticesWithdrawTheToken) {
  support::TcpProxy db(Env("TAV_TEST_MYSQL_HOST", "127.0.0.1"),
                       std::stoi(Env("TAV_TEST_MYSQL_PORT", "13306")));
  auto through = GatewayThrough(db, "");
  Gateway& gw = *through;
  // Joining and leaving a domain have the same effect on the token. The row is inserted anew on
  // each pass, since the notice before it removed it.
  for (const char* path : {"/terminal/adddomain/notify", "/terminal/exitdomain/notify"}) {
    SCOPED_TRACE(path);
    Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) VALUES "
        "('dm-a', 't', DATE_ADD(NOW(), INTERVAL 1 DAY))");
    HttpReply r = PlatformRequest(gw, "POST", path, Notice("dm-a"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kSuccess);
    EXPECT_EQ(TokenRows("dm-a"), "");
    // A terminal without a token is a success too.
    EXPECT_EQ(PlatformRequest(gw, "POST", path, Notice("dm-b")).body, kSuccess);
  }
  // Malformed notices get the common error reply.
  json::value missing_devsn = json::parse(Notice("dm-a"));
  // Each malformed notice is a valid one with a single change, so the reply can only be about that
  // change. It names the field by its full path, as in device.devsn.
  missing_devsn.at("device").as_object().erase("devsn");
  json::value missing_from = json::parse(Notice("dm-a"));
  missing_from.as_object().erase("from");
  json::value wrong_list = json::parse(Notice("dm-a"));
  wrong_list.at("from").as_object()["x-forwarded-for"] = "10.0.0.9";
  struct Case {
    json::value body;
    std::string reply;
  } cases[] = {
      {missing_devsn, "field \"device.devsn\" is not set\n"},
      {missing_from, "field \"from\" is not set\n"},
      {wrong_list, "type mismatch for field \"from.x-forwarded-for\"\n"},
  };
  for (const auto& c : cases) {
    HttpReply r = PlatformRequest(gw, "POST", "/terminal/adddomain/notify", json::serialize(c.body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
  }

  // With the database gone the notice still answers 200, with the database failure's code.
  db.SetDown(true);
  HttpReply r = PlatformRequest(gw, "POST", "/terminal/exitdomain/notify", Notice("dm-a"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, CommonReply(300007, "database operator failed", "数据库操作失败"));
}

// ---- hostname ----

TEST_F(Domain, HostnameUpdate) {
  // SetUp resets only the tokens, so the name is put back here and the test starts from h.corp
  // whatever ran before.
  Sql("UPDATE terminal_host SET zel_fqdn = 'h.corp' WHERE devsn = 'dm-h'");
  Gateway gw;
  const auto rename = [&gw](const std::string& devsn, const std::string& name) {
    return PlatformRequest(gw, "PUT", "/terminal/hostname",
                           json::serialize(json::object{{"devsn", devsn}, {"hostname", name}}));
  };
  HttpReply ok = rename("dm-h", "h2.corp");
  EXPECT_EQ(ok.status, 200);
  // A successful rename answers an empty object, not the code and message that the notices and the
  // exit order answer.
  EXPECT_EQ(ok.body, "{}");
  EXPECT_EQ(Sql("SELECT zel_fqdn FROM terminal_host WHERE devsn = 'dm-h'"), "h2.corp\n");
  // The new name is also written to Redis under the terminal's devsn, beside the row in the
  // database.
  EXPECT_THAT(gw.RedisCli("GET dm-h:HostName"), HasSubstr(R"("hostname":"h2.corp")"));

  // The first case depends on the rename above having gone through, and the second on dm-g holding
  // g.corp since the suite began. Both get the same reply: a name in use is refused whoever has
  // it.
  struct Case {
    const char* name;
    std::string devsn, hostname, reply;
  } cases[] = {
      {"the name it has", "dm-h", "h2.corp", "terminal already exist\n"},
      {"another terminal's name", "dm-h", "g.corp", "terminal already exist\n"},
      {"blank", "dm-h", " \t ", "bad request parameter\n"},
      {"empty", "dm-h", "", "bad request parameter\n"},
      {"control character", "dm-h", "h3\n.corp", "bad request parameter\n"},
      {"DEL character", "dm-h", "h3\x7f.corp", "bad request parameter\n"},
      {"longer than 255 bytes", "dm-h", std::string(256, 'n'), "bad request parameter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = rename(c.devsn, c.hostname);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
  // None of the refused names may have reached the row.
  EXPECT_EQ(Sql("SELECT zel_fqdn FROM terminal_host WHERE devsn = 'dm-h'"), "h2.corp\n");
  // The longest name allowed: 255 bytes pass, while the 256 of the last case are refused.
  EXPECT_EQ(rename("dm-h", std::string(255, 'n')).body, "{}");

  // An unknown terminal: the same reply, and its name is cached for the hour all the same.
  HttpReply ghost = rename("dm-ghost", "ghost.corp");
  EXPECT_EQ(ghost.status, 200);
  EXPECT_EQ(ghost.body, "{}");
  EXPECT_THAT(gw.RedisCli("GET dm-ghost:HostName"), HasSubstr(R"("hostname":"ghost.corp")"));
  // Redis counts down from 3600, so the bound leaves 100 seconds for a slow machine and still
  // rules out a much shorter lifetime.
  EXPECT_GT(std::stoi(gw.RedisCli("TTL dm-ghost:HostName")), 3500);
  EXPECT_EQ(PlatformRequest(gw, "PUT", "/terminal/hostname", R"({"devsn":"dm-h"})").body,
            "field \"hostname\" is not set\n");
}

// ---- removal ----

TEST_F(Domain, RemovalDeletesTheRegistrationThenTheCounter) {
  Gateway gw;
  // Sets the counters directly, 7 and 3, so that a counter left alone can be told from one that
  // was removed or set again.
  gw.RedisCli("HSET hostsOnline dm-r1 7 dm-r2 3");
  // The rule names dm-r1, so only its removal is refused and dm-r2 gets the fake's ordinary
  // answer. Code 5 is gRPC's NotFound, which the gateway turns into a 404.
  gw.Script(R"({"method":")" + M("RemoveClientInfo") +
            R"(","devsn":"dm-r1","code":5,"message":"no such client"})");
  HttpReply refused = gw.Request("DELETE", "/exitdomain/dm-r1");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "rpc error: code = NotFound desc = no such client\n");
  // The registration is removed first, so when that is refused the counter must still be there
  // with its old value.
  EXPECT_EQ(gw.RedisCli("HGET hostsOnline dm-r1"), "7\n");

  // Both paths lead to the same removal. The second request finds the counter of dm-r2 already
  // gone and still answers OK, so a removal can be repeated.
  for (const std::string path : {"/exitdomain/dm-r2", "/v2/exitdomain/dm-r2"}) {
    HttpReply ok = gw.Request("DELETE", path);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "OK");
  }
  EXPECT_EQ(gw.RedisCli("HEXISTS hostsOnline dm-r2"), "0\n");
  EXPECT_EQ(gw.RedisCli("HGET hostsOnline dm-r1"), "7\n");
  auto calls = gw.Calls(M("RemoveClientInfo"), 3);
  // One call was refused and two succeeded, in that order, so index 1 below is the first removal
  // of dm-r2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(json::serialize(calls[1].request), R"({"clientID":"dm-r2"})");
}

// ---- hostile requests ----

TEST_F(Domain, MalformedAndHostileBodiesGetTheCommonErrorReply) {
  // The limit lies between the bodies: the largest one meant for the parser is about 30000 bytes
  // and gets its 400, while the 70000 spaces pass 65536 and get 413.
  Gateway gw(std::string(kZel) + "MaxBytes: 65536\n");
  // Each body is sent to each route. The case with objects in place of texts therefore holds the
  // fields of all four routes at once, every one with a wrong type.
  const std::vector<std::pair<std::string, std::string>> routes = {{"POST", "/terminal/adddomain/notify"},
                                                                   {"POST", "/terminal/exitdomain/notify"},
                                                                   {"POST", "/terminal/exitdomain/server"},
                                                                   {"PUT", "/terminal/hostname"}};
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"no body", "", 400},
      {"not JSON", "{\"devsns\":[", 400},
      {"a list", "[]", 400},
      {"a string", "\"x\"", 400},
      {"nested deeper than the parser allows", std::string(5000, '[') + std::string(5000, ']'), 400},
      {"invalid UTF-8", "{\"devsn\":\"\xc3\x28\"}", 400},
      {"objects where texts belong", R"({"device":{"devsn":{}},"devsns":[{}],"devsn":[],"hostname":{}})",
       400},
      {"huge list of numbers", "{\"devsns\":[" + std::string(30000, '1') + "]}", 400},
      {"past the body limit", std::string(70000, ' '), 413},
  };
  for (const auto& [method, path] : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.name);
      HttpReply r = PlatformRequest(gw, method, path, c.body);
      EXPECT_EQ(r.status, c.status);
      // The type is compared for the 400 replies alone; of the 413 only the status is checked.
      if (c.status == 400) {
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      }
    }
  }
  // Without a devsn the path matches no removal, so nothing is deleted.
  EXPECT_EQ(gw.Request("DELETE", "/exitdomain/").status, 404);
  EXPECT_TRUE(gw.fake().Calls(kTokenPath).empty());
  // After all these bodies the same gateway must still be running and answering.
  EXPECT_EQ(gw.Request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace tav::e2e
