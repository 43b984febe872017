// The log-in permission on both versions, against the fake platform and a private Redis: the limit
// in "terminalLoginNum" against the user's terminals; a refusal is 403 with its own text, every
// other failure (a backend's "rate limited" included) the common error reply.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "log_lines.h"
#include "support/gateway.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;

const std::map<std::string, std::string> kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
const std::string kRefusal = "user login client limited";

std::string ListRule(const std::vector<std::string>& ids) {
  json::array list;
  for (const auto& id : ids) list.emplace_back(id);
  return json::serialize(json::object{{"method", M("QueryUserLoginClientList")},
                                      {"response", json::object{{"clientIds", list}}}});
}

void SetLimit(Gateway& gw, const std::optional<std::string>& stored) {
  if (stored) {
    support::RedisCli(gw.redis().Port(), {"SET", "terminalLoginNum", *stored});
  } else {
    support::RedisCli(gw.redis().Port(), {"DEL", "terminalLoginNum"});
  }
}

TEST(LoginEnable, TheLimitAgainstTheUsersTerminals) {
  Gateway gw;
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // "terminalLoginNum"; nullopt: absent
    std::vector<std::string> logged_in;
    std::string devsn;
    bool refused;
    bool asks_platform;
    std::string info;  // the info line written, if any
  };
  const Case cases[] = {
      {"absent", std::nullopt, {"A", "B", "C"}, "PC-X", false, false, ""},
      {"not a number", "many", {"A", "B", "C"}, "PC-X", false, false, ""},
      {"negative", "-1", {"A", "B", "C"}, "PC-X", false, false, ""},
      {"blank around digits", " 2", {"A", "B", "C"}, "PC-X", false, false, ""},
      {"decimal", "2.0", {"A", "B", "C"}, "PC-X", false, false, ""},
      {"hex", "0x2", {"A", "B", "C"}, "PC-X", false, false, ""},
      {"beyond 64 bits", "9223372036854775808", {"A", "B", "C"}, "PC-X", false, false, ""},
      {"empty", "", {"A", "B", "C"}, "PC-X", false, false, ""},
      {"zero refuses everybody", "0", {}, "PC-X", true, true, ""},
      {"minus zero is zero", "-0", {}, "PC-X", true, true, ""},
      {"below the limit", "2", {"A"}, "PC-X", false, true, "user zhang now 1 clients and less than limit 2"},
      {"at the limit, not in the list",
       "2",
       {"A", "B"},
       "PC-X",
       true,
       true,
       "user zhang has limited 2 clients and now client PC-X is not in list, forbidden"},
      {"at the limit, in the list",
       "2",
       {"A", "PC-X"},
       "PC-X",
       false,
       true,
       "user zhang has limit 2 clients but now client PC-X in list"},
      {"over the limit, in the list",
       "2",
       {"A", "B", "PC-X"},
       "PC-X",
       false,
       true,
       "user zhang has limit 3 clients but now client PC-X in list"},
      {"the list's letter case counts",
       "2",
       {"A", "pc-x"},
       "PC-X",
       true,
       true,
       "user zhang has limited 2 clients and now client PC-X is not in list, forbidden"},
      {"a plus sign",
       "+2",
       {"A", "B"},
       "PC-X",
       true,
       true,
       "user zhang has limited 2 clients and now client PC-X is not in list, forbidden"},
      {"the largest limit",
       "9223372036854775807",
       {"A", "B"},
       "PC-X",
       false,
       true,
       "user zhang now 2 clients and less than limit 9223372036854775807"},
  };
  size_t calls = 0;
  for (const Case& c : cases) {
    SetLimit(gw, c.stored);
    gw.Script(ListRule(c.logged_in));
    for (const std::string prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + " " + c.name);
      HttpReply r =
          gw.Request("POST", prefix + "/login/enabled", "devsn=" + c.devsn + "&username=zhang", kForm);
      if (c.refused) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, kRefusal);
        EXPECT_EQ(r.headers.count("x-content-type-options"), 0u);
      } else {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "OK");
      }
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      if (c.asks_platform) ++calls;
      EXPECT_EQ(gw.fake().Calls(M("QueryUserLoginClientList")).size(), calls);
    }
    if (!c.info.empty()) {
      EXPECT_TRUE(Logged(gw, "info", c.info)) << c.name;
    }
  }
  // The user's name is all the platform is asked with: no start-time filter.
  auto asked = gw.Calls(M("QueryUserLoginClientList"));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().request, (json::object{{"username", "zhang"}}));
  // The limit of 0 refuses without an info line of its own.
  for (const auto& line : LogContents(gw, "info")) EXPECT_FALSE(line.starts_with("user zhang has limited 0"));
}

TEST(LoginEnable, BackendFailuresAreNotRefusalsEvenWhenTheyTalkOfLimits) {
  Gateway gw;
  struct Case {
    int code;
    std::string message;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {8, "rate limited", 429, "rpc error: code = ResourceExhausted desc = rate limited\n"},
      {7, "user login client limited", 403,
       "rpc error: code = PermissionDenied desc = user login client limited\n"},
      {14, "unavailable", 503, "rpc error: code = Unavailable desc = unavailable\n"},
  };
  for (const char* stored : {"2", "0"}) {  // with 0 the list is still fetched first
    SetLimit(gw, std::string(stored));
    for (const Case& c : cases) {
      gw.Script(json::serialize(
          json::object{{"method", M("QueryUserLoginClientList")}, {"code", c.code}, {"message", c.message}}));
      for (const std::string prefix : {"", "/v2"}) {
        SCOPED_TRACE(prefix + " limit " + stored + " " + c.message);
        HttpReply r = gw.Request("POST", prefix + "/login/enabled", "devsn=PC-1&username=zhang", kForm);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
      }
    }
  }
}

TEST(LoginEnable, RedisDownMeansNoLimit) {
  Gateway gw;
  SetLimit(gw, "1");
  gw.Script(ListRule({"A"}));
  EXPECT_EQ(gw.Request("POST", "/login/enabled", "devsn=PC-1&username=zhang", kForm).status, 403);
  gw.redis().Stop();
  for (const char* path : {"/login/enabled", "/v2/login/enabled"}) {
    SCOPED_TRACE(path);
    HttpReply r = gw.Request("POST", path, "devsn=PC-1&username=zhang", kForm);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
  }
  EXPECT_EQ(gw.fake().Calls(M("QueryUserLoginClientList")).size(), 1u);
  // The limit takes effect again once Redis is back and the gateway's next dial, after the pause that
  // follows the refused ones, reaches it.
  gw.redis().Start();
  SetLimit(gw, "1");
  EXPECT_TRUE(support::WaitUntil(
      [&] { return gw.Request("POST", "/login/enabled", "devsn=PC-1&username=zhang", kForm).status == 403; },
      std::chrono::seconds(5), "the limit to take effect again"));
}

}  // namespace
}  // namespace tav::e2e
