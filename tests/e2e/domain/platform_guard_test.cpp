// Who may call the platform routes: the connection's own address against the allowed networks, and
// the shared bearer token, each alone and both together; and, with neither set, open routes and a
// warning at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain_fixture.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;

// Owns the database rows whose devsn starts with pg-. They are cleared before a test as well as
// after it, so rows left by a run that died midway cannot disturb the insert or the checks.
class PlatformGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    Sql("DELETE FROM terminal_exitdomain_token WHERE devsn LIKE 'pg-%'");
    Sql("DELETE FROM terminal_host WHERE devsn LIKE 'pg-%'");
    Sql("INSERT INTO terminal_host (id, devsn, zel_fqdn) VALUES ('pg-id-1', 'pg-1', 'pg-1.corp')");
  }
  void TearDown() override {
    Sql("DELETE FROM terminal_exitdomain_token WHERE devsn LIKE 'pg-%'");
    Sql("DELETE FROM terminal_host WHERE devsn LIKE 'pg-%'");
  }
};

// One caller as Check plays it: the name labels failures, the headers go out with all four
// platform requests, and allowed picks which set of expectations applies.
struct Attempt {
  const char* name;
  std::map<std::string, std::string> headers;
  bool allowed;
};

// Every platform route answers each attempt: refused ones with 403 and the failed-authentication
// reply before any work is done, allowed ones as the route answers.
void Check(Gateway& gw, const std::vector<Attempt>& attempts) {
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    // The token row is put back for each attempt, because an allowed attempt ends with it gone
    // while a refused one must find it untouched.
    Sql("DELETE FROM terminal_exitdomain_token WHERE devsn = 'pg-1'");
    Sql("INSERT INTO terminal_exitdomain_token (devsn, token, expire_time) VALUES "
        "('pg-1', 'kept', DATE_ADD(NOW(), INTERVAL 1 DAY))");
    // Forgets calls made for earlier attempts, so the check that no token was asked for covers
    // this attempt alone.
    gw.fake().ClearCalls();
    // The order of the four requests matters to the allowed case: the exit order issues a token
    // and the join notice, sent last, withdraws it. With those two swapped, a token row would be
    // left at the end.
    HttpReply notice = PlatformRequest(gw, "POST", "/terminal/exitdomain/notify", Notice("pg-1"), a.headers);
    HttpReply exit = PlatformRequest(gw, "POST", "/terminal/exitdomain/server",
                                     ExitOrder({"pg-1"}, ShanghaiRfc3339(3600)), a.headers);
    HttpReply rename = PlatformRequest(gw, "PUT", "/terminal/hostname",
                                       R"({"devsn":"pg-1","hostname":"pg-renamed.corp"})", a.headers);
    HttpReply add = PlatformRequest(gw, "POST", "/terminal/adddomain/notify", Notice("pg-1"), a.headers);
    for (HttpReply* r : {&notice, &exit, &rename, &add}) {
      if (a.allowed) {
        EXPECT_EQ(r->status, 200) << r->body;
      } else {
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, kAuthFailed);
        EXPECT_EQ(r->headers["content-type"], "application/json; charset=utf-8");
      }
    }
    if (!a.allowed) {
      // Compares the token and the tab after it, five characters in all, and so leaves the expiry
      // time that follows out of the check.
      EXPECT_EQ(TokenRows("pg-1").substr(0, 5), "kept\t");
      EXPECT_TRUE(gw.fake().Calls(kTokenPath).empty());
      EXPECT_EQ(Sql("SELECT zel_fqdn FROM terminal_host WHERE devsn = 'pg-1'"), "pg-1.corp\n");
    } else {
      EXPECT_EQ(notice.body, kSuccess);
      EXPECT_EQ(exit.body, kSuccess);
      EXPECT_EQ(rename.body, "{}");
      EXPECT_EQ(TokenRows("pg-1"), "");  // issued by the exit, withdrawn by the join notice
      // The rename took effect, so the name is put back; a refused attempt later in the list
      // expects to read pg-1.corp.
      Sql("UPDATE terminal_host SET zel_fqdn = 'pg-1.corp' WHERE devsn = 'pg-1'");
    }
  }
  // The terminal routes are not guarded.
  EXPECT_EQ(gw.Request("GET", "/health").status, 200);
}

TEST_F(PlatformGuard, AllowedNetworksAreCheckedAgainstTheConnectionNotItsHeaders) {
  {
    Gateway gw("ZelApi:\n  Address: {fake_http}\nPlatformApi:\n  AllowedNetworks: [10.0.0.0/8, \"::1\"]\n");
    Check(gw, {{"outside the networks", {}, false},
               {"claims an inside address in headers",
                {{"X-Forwarded-For", "10.1.2.3"}, {"X-Real-IP", "10.1.2.3"}},
                false}});
    EXPECT_TRUE(OutputHas(gw, "platform request POST /v2/api/terminal/exitdomain/notify from 127.0.0.1:"));
    EXPECT_TRUE(OutputHas(gw, "refused: not in an allowed network"));
  }
  Gateway gw(
      "ZelApi:\n  Address: {fake_http}\nPlatformApi:\n  AllowedNetworks: [192.0.2.0/24, 127.0.0.0/8]\n");
  Check(gw, {{"inside the networks", {}, true}});
  EXPECT_THAT(gw.Output(), ::testing::Not(HasSubstr("any caller may use the platform routes")));
}

TEST_F(PlatformGuard, BearerTokenMustMatch) {
  Gateway gw("ZelApi:\n  Address: {fake_http}\nPlatformApi:\n  BearerToken: s3cret-Token\n");
  // The scheme is matched without regard to case, and spaces around the token are dropped. The
  // token itself must match exactly: s3cret-token differs from the right one in a single letter's
  // case and is refused.
  Check(gw, {{"right token", {{"Authorization", "Bearer s3cret-Token"}}, true},
             {"scheme in other letter case", {{"Authorization", "bearer  s3cret-Token "}}, true},
             {"no token", {}, false},
             {"wrong token", {{"Authorization", "Bearer s3cret-token"}}, false},
             {"token cut short", {{"Authorization", "Bearer s3cret"}}, false},
             {"token with more", {{"Authorization", "Bearer s3cret-Token2"}}, false},
             {"other scheme", {{"Authorization", "Basic s3cret-Token"}}, false},
             {"token alone", {{"Authorization", "s3cret-Token"}}, false}});
  EXPECT_TRUE(OutputHas(gw, "refused: wrong bearer token"));
  // The attempts sent the real token, alone and inside longer values, so this also catches a log
  // line that echoes the Authorization header.
  EXPECT_THAT(gw.Output(), ::testing::Not(HasSubstr("s3cret-Token")));
}

TEST_F(PlatformGuard, BothSetBothMustHold) {
  {
    // An address without a prefix length is accepted as a network entry.
    Gateway gw(
        "ZelApi:\n  Address: {fake_http}\nPlatformApi:\n  AllowedNetworks: [127.0.0.1]\n  BearerToken: tk\n");
    Check(gw, {{"inside with the token", {{"Authorization", "Bearer tk"}}, true},
               {"inside without the token", {}, false}});
  }
  Gateway gw(
      "ZelApi:\n  Address: {fake_http}\nPlatformApi:\n  AllowedNetworks: [10.0.0.0/8]\n  BearerToken: tk\n");
  // The right token does not make up for an address outside the networks.
  Check(gw, {{"outside with the token", {{"Authorization", "Bearer tk"}}, false}});
}

TEST_F(PlatformGuard, NeitherSetLeavesTheRoutesOpenWithAWarning) {
  Gateway gw("ZelApi:\n  Address: {fake_http}\n");
  // The warning has to name the same four routes that Check calls, with their full paths.
  EXPECT_TRUE(OutputHas(gw,
                        "any caller may use the platform routes POST /v2/api/terminal/adddomain/notify, POST "
                        "/v2/api/terminal/exitdomain/notify, POST /v2/api/terminal/exitdomain/server, PUT "
                        "/v2/api/terminal/hostname"));
  Check(gw, {{"anyone", {}, true}});
}

}  // namespace
}  // namespace tav::e2e
