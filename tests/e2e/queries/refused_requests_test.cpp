// Malformed, wrong-typed and oversized requests on the query, login and local-user routes, on both
// versions: each is answered with the common error reply and never reaches the platform, and the
// gateway keeps serving. (Bodies beyond the server's MaxBytes are refused by the server itself, before
// any route.)
#include <gtest/gtest.h>

#include <string>

#include "support/gateway.h"

namespace tav::e2e {
namespace {

const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};
const std::map<std::string, std::string> kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

TEST(RefusedRequests, MalformedAndWrongTypedRequestsGetTheCommonErrorReply) {
  Gateway gw;
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string reply;  // the whole body
  };
  const Case cases[] = {
      {"POST", "/login/enabled", "", kForm, "field \"devsn\" is not set\n"},
      {"POST", "/login/enabled", "devsn=PC-1", kForm, "field \"username\" is not set\n"},
      {"POST", "/login/enabled", "devsn=PC-1&username=", kForm, "field \"username\" is not set\n"},
      {"POST", "/login/enabled", R"({"devsn":"PC-1","username":"u"})", kJson, "field \"devsn\" is not set\n"},
      {"POST", "/localuser", "devsn=PC-1", kForm, "field \"localuser\" is not set\n"},
      {"POST", "/localuser?localuser=on", "", kForm, "field \"devsn\" is not set\n"},
      {"POST", "/contactconnect", "{oops", kJson, ""},
      {"POST", "/contactconnect", "[1,2]", kJson, "json: cannot unmarshal array into the request record\n"},
      {"POST", "/contactconnect", R"({"user":5,"verification_code":"1"})", kJson,
       "type mismatch for field \"user\"\n"},
      {"POST", "/passwordreset", R"({"user":"u","verification_code":["1"],"new_password":"n"})", kJson,
       "type mismatch for field \"verification_code\"\n"},
      {"POST", "/contactconnectrequest", "user=u", kForm, "field \"user\" is not set\n"},
      {"POST", "/passwordrestrequest", "", kJson, "field \"user\" is not set\n"},
  };
  for (const Case& c : cases) {
    for (const std::string prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + c.target + " " + c.body);
      HttpReply r = gw.Request(c.method, prefix + c.target, c.body, c.headers);
      EXPECT_EQ(r.status, 400);
      if (!c.reply.empty()) {
        EXPECT_EQ(r.body, c.reply);
      }
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
      ASSERT_FALSE(r.body.empty());
      EXPECT_EQ(r.body.back(), '\n');
    }
  }
  // Malformed form encoding and a malformed path never reach a logic either.
  HttpReply bad_form = gw.Request("POST", "/localuser", "devsn=%zz&localuser=on", kForm);
  EXPECT_EQ(bad_form.status, 400);
  EXPECT_TRUE(bad_form.body.starts_with("invalid form encoding: ")) << bad_form.body;
  for (const char* target : {"/agentjson/%zz", "/v2/policies/%zz", "/policyversion/a%", "/getuserinfo/%"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(gw.Request("GET", target).status, 400);
  }
  EXPECT_TRUE(gw.fake().Calls().empty());
  EXPECT_EQ(gw.Request("GET", "/health").status, 200);
}

TEST(RefusedRequests, OversizedBodies) {
  // Bodies up to 16 MiB reach the routes; a JSON body is read only up to 8 MiB.
  Gateway gw("MaxBytes: 16777216\n");
  const std::string json_body = R"({"user":")" + std::string(9 << 20, 'u') + R"(","verification_code":"1"})";
  for (const char* path :
       {"/contactconnect", "/contactconnectrequest", "/passwordreset", "/passwordrestrequest"}) {
    for (const std::string prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + path);
      HttpReply r = gw.Request("POST", prefix + path, json_body, kJson);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "http: request body too large\n");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  EXPECT_TRUE(gw.fake().Calls().empty());
  EXPECT_EQ(gw.Request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace tav::e2e
