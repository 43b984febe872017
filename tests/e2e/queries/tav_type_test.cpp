// The product-type query on both versions, against the fake platform: the management service's
// text comes back byte for byte as a raw-text reply, and its failures as the common error reply.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "support/gateway.h"

namespace tav::e2e {
namespace {

std::string TavTypeRule(const std::string& text) {
  return std::string(R"({"method":")") + M("QueryTavType") + R"(","response":{"tavType":)" +
         boost::json::serialize(boost::json::value(text)) + "}}";
}

TEST(TavType, TheTextComesBackUnchangedOnBothVersions) {
  Gateway gw;
  struct Case {
    std::string text;
    std::string content_type;  // inferred from the bytes: the route sets none
  };
  const Case cases[] = {
      {"standard", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"专业版 édition", "text/plain; charset=utf-8"},
      {R"({"type":"pro","n":12345678901234567890})", "text/plain; charset=utf-8"},
      {"<html><b>pro</b></html>", "text/html; charset=utf-8"},
      {"  spaced\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    gw.Script(TavTypeRule(c.text));
    for (const char* path : {"/tavtype", "/v2/tavtype"}) {
      SCOPED_TRACE(std::string(path) + " " + c.text);
      HttpReply r = gw.Request("GET", path);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.text);
      EXPECT_EQ(r.headers["content-type"], c.content_type);
    }
  }
  // One call per request, with the empty request.
  auto calls = gw.Calls(M("QueryTavType"), 2 * std::size(cases));
  ASSERT_EQ(calls.size(), 2 * std::size(cases));
}

TEST(TavType, BackendFailuresGetTheCommonErrorReply) {
  Gateway gw;
  struct Case {
    int code;
    int status;
    std::string name;
  };
  const Case cases[] = {
      {5, 404, "NotFound"}, {14, 503, "Unavailable"}, {13, 500, "Internal"}, {3, 400, "InvalidArgument"}};
  for (const Case& c : cases) {
    gw.Script(std::string(R"({"method":")") + M("QueryTavType") + R"(","code":)" + std::to_string(c.code) +
              R"(,"message":"no type"})");
    for (const char* path : {"/tavtype", "/v2/tavtype"}) {
      SCOPED_TRACE(std::string(path) + " " + c.name);
      HttpReply r = gw.Request("GET", path);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, "rpc error: code = " + c.name + " desc = no type\n");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    }
  }
}

TEST(TavType, VersionTwoIsRefusedWithoutAuthorizationAndAsksNothing) {
  Gateway gw("ZelApi:\n  EnableV2ApiAuthorization: true\n  Address: {fake_http}\n");
  gw.Script(TavTypeRule("pro"));
  HttpReply refused = gw.Request("GET", "/v2/tavtype");
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(gw.fake().Calls(M("QueryTavType")).empty());

  HttpReply allowed = gw.Request("GET", "/v2/tavtype", "", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "pro");
  // Version 1 asks no identity service.
  EXPECT_EQ(gw.Request("GET", "/tavtype").body, "pro");
}

}  // namespace
}  // namespace tav::e2e
