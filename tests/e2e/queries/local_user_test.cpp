// The local-user route on both versions: the terminal's words reach the platform unchanged; "OK"
// when the platform already had the record, 200 with an empty body when it did not, the common
// error reply when the call failed; each outcome with its log lines.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "log_lines.h"
#include "support/gateway.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;

TEST(LocalUser, TheThreeOutcomesOnBothVersions) {
  Gateway gw;
  const std::string status = "Enabled (admin) 本地 & <on>";
  struct Case {
    const char* name;
    std::string rule;
    int http_status;
    std::string body;
    std::string last_line;  // the info line that ends the call
  };
  const Case cases[] = {
      {"already exists",
       json::serialize(json::object{{"method", M("AddClientLocalUserStatus")},
                                    {"response", json::object{{"alreadyExists", true}}}}),
       200, "OK", "LocalUserPost success"},
      {"new record",
       json::serialize(json::object{{"method", M("AddClientLocalUserStatus")},
                                    {"response", json::object{{"alreadyExists", false}}}}),
       200, "", "LocalUserPost devsn: PC-1err: "},
      {"failed",
       json::serialize(
           json::object{{"method", M("AddClientLocalUserStatus")}, {"code", 14}, {"message", "down"}}),
       503, "rpc error: code = Unavailable desc = down\n",
       "LocalUserPost devsn: PC-1err: rpc error: code = Unavailable desc = down"},
  };
  size_t calls = 0;
  for (const Case& c : cases) {
    gw.Script(c.rule);
    for (const std::string prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + " " + c.name);
      HttpReply r = gw.Request("POST", prefix + "/localuser", "devsn=PC-1&localuser=" + FormEncode(status),
                               {{"Content-Type", "application/x-www-form-urlencoded"}});
      EXPECT_EQ(r.status, c.http_status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      auto sent = gw.Calls(M("AddClientLocalUserStatus"), ++calls);
      ASSERT_EQ(sent.size(), calls);
      EXPECT_EQ(sent.back().request, (json::object{{"clientID", "PC-1"}, {"status", status}}));
    }
    EXPECT_TRUE(Logged(gw, "info", c.last_line)) << c.name;
  }
  EXPECT_TRUE(Logged(gw, "info", "LocalUserPost devsn: PC-1localuserstatus: " + status));
}

TEST(LocalUser, TheStatusMayComeInTheQueryString) {
  Gateway gw;
  gw.Script(json::serialize(json::object{{"method", M("AddClientLocalUserStatus")},
                                         {"response", json::object{{"alreadyExists", true}}}}));
  HttpReply r = gw.Request("POST", "/v2/localuser?devsn=PC-2&localuser=disabled");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(gw.Calls(M("AddClientLocalUserStatus")).back().request,
            (json::object{{"clientID", "PC-2"}, {"status", "disabled"}}));
}

}  // namespace
}  // namespace tav::e2e
