// The policies a terminal has not launched yet, on both versions: every element that is a JSON
// object reaches the terminal as the platform's own text (64-bit identifiers and member order
// untouched), every other element is logged and left out, and "Count" counts what is sent.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "log_lines.h"
#include "support/gateway.h"

namespace tav::e2e {
namespace {

namespace json = boost::json;

std::string PoliciesRule(const std::vector<std::string>& policies) {
  json::array list;
  for (const auto& p : policies) list.emplace_back(p);
  json::object rule{{"method", M("QueryClientPoliciesAndNotLaunch")},
                    {"response", json::object{{"jsonPolicies", list}}}};
  return json::serialize(rule);
}

TEST(Policies, ObjectsPassThroughAsSentAndTheRestIsDropped) {
  Gateway gw;
  // 2^53 + 1 and the largest 64-bit values: a double would round them.
  const std::string big = R"({"policyId":9007199254740993,"z":1,"a":{"id":18446744073709551615}})";
  const std::string spaced = " {\"name\" : \"usb <block> & log\",\"on\":true} ";
  const std::string nested = R"({"rules":[{"id":-9223372036854775808,"ratio":0.10}],"empty":{}})";
  struct Case {
    const char* name;
    std::vector<std::string> policies;
    std::string reply;
    std::vector<std::string> dropped;  // elements that must be logged as unusable
  };
  const Case cases[] = {
      {"none", {}, R"({"Count":0,"FullPolicies":[]})", {}},
      {"objects unchanged",
       {big, spaced, nested},
       R"({"Count":3,"FullPolicies":[)" + big + "," + spaced + "," + nested + "]}",
       {}},
      {"second not JSON",
       {R"({"n":1})", "{oops", R"({"n":3})"},
       R"({"Count":2,"FullPolicies":[{"n":1},{"n":3}]})",
       {"{oops"}},
      {"not objects",
       {"null", "[1,2]", "12", R"("text")", "true", R"({"ok":1})"},
       R"({"Count":1,"FullPolicies":[{"ok":1}]})",
       {"null", "[1,2]", "12", R"("text")", "true"}},
      {"empty and trailing text",
       {"", R"({"a":1} x)", R"({"a":1}{"b":2})"},
       R"({"Count":0,"FullPolicies":[]})",
       {"", R"({"a":1} x)", R"({"a":1}{"b":2})"}},
  };
  for (const Case& c : cases) {
    gw.Script(PoliciesRule(c.policies));
    for (const std::string prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + " " + c.name);
      HttpReply r = gw.Request("GET", prefix + "/policies/PC-9");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
      EXPECT_EQ(r.body, c.reply);
      // Whatever is sent is one JSON document.
      boost::system::error_code ec;
      json::parse(r.body, ec);
      EXPECT_FALSE(ec) << r.body;
    }
    for (const auto& d : c.dropped) {
      EXPECT_TRUE(LoggedStarting(gw, "error", "unmarshal client PC-9 backlog policy " + d + " fail: "))
          << c.name << ": " << d;
    }
  }
  auto calls = gw.Calls(M("QueryClientPoliciesAndNotLaunch"), 2 * std::size(cases));
  ASSERT_EQ(calls.size(), 2 * std::size(cases));
  EXPECT_EQ(calls[0].request, (json::object{{"clientID", "PC-9"}}));
}

TEST(Policies, BackendFailureGetsTheCommonErrorReply) {
  Gateway gw;
  json::object rule{{"method", M("QueryClientPoliciesAndNotLaunch")}, {"code", 14}, {"message", "down"}};
  gw.Script(json::serialize(rule));
  for (const char* path : {"/policies/PC-9", "/v2/policies/PC-9"}) {
    SCOPED_TRACE(path);
    HttpReply r = gw.Request("GET", path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "rpc error: code = Unavailable desc = down\n");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace tav::e2e
